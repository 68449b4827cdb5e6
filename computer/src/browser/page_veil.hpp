#pragma once

// What the program does in the page, from its own world, so that a picture of the page shows
// nothing of its secret fields or of their copies: each field, and each element that draws a
// copy, is made transparent there for a short while, so that wherever the page moves it the
// picture shows none of it, and the change takes itself back after that while whatever becomes
// of the step or the program.

#include <chrono>
#include <string>

namespace nrv {

// How long a secret field stays transparent: past the picture, which the helper takes in well
// under a second after the program's look.
inline constexpr std::chrono::milliseconds kVeilTime{2000};
// How long the program waits for a frame to be painted with its fields transparent; a page in a
// tab that shows nothing paints no frame, and then the covers alone hide its fields.
inline constexpr std::chrono::milliseconds kPaintWait{1000};

// Script that defines, for a function's body, veil(el, time), which makes el transparent for
// that many milliseconds from then and gives whether it still was from an earlier veil, and
// reflects(el), which tells whether el or a box around it, in its own frame or a frame around it
// that its world can reach, shows a reflection of it.
std::string veil_script();

// A function to call on a secret field with the veil's time in milliseconds: makes it transparent
// for that long from then; gives {reflected, kept}: reflected is true when the field or a box
// around it, in its own frame or a frame around it that its world can reach, shows a reflection
// of it, kept when the field still was transparent from an earlier veil.
std::string veil_function();

// A function to call on a node that shows a copy of a secret (a text, or an element that draws
// an attribute) with the veil's time: makes the element that draws it transparent for that long
// from then, as veil_function does a field; gives {kept} as veil_function does.
std::string copy_veil_function();

// A function to call on an element: what its ::before, ::after and ::marker pseudo-elements draw,
// {attributes: [the names of the attributes they draw through content: attr(...)], texts: [their
// computed contents]}.
std::string drawn_attributes_function();

// A function to call on any element: {reflected: true} when it or a box around it shows a
// reflection of it.
std::string reflection_function();

// An expression that waits for the frame's next painted frame (or kPaintWait at most): true when
// one was painted.
std::string painted_frame_expression();

}  // namespace nrv
