#pragma once

// What a read of the page shows the assistant: the helper's snapshot with the values of secret
// fields left out, cut at a line with a note when it is longer than an answer may be.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/base/json.hpp"

namespace nrv {

// Stands where a secret field's value would be: that it holds something, never what.
inline constexpr std::string_view kSecretValueHidden = "(filled; hidden: a secret field)";

// The page's filled fields: [{value, type, autocomplete, id, name, placeholder, label, title,
// box}], looking through open shadow roots and same-origin frames.
std::string filled_fields_script();

// A function to call on a document or a shadow root (open or closed): the fields of that tree
// alone, filled or not, as filled_fields_script gives them, each with its box in its frame's
// view ([left, top, width, height]).
std::string root_fields_function();

// A function to call on a document or a shadow root, given {count, secret, time}: makes the
// fields at the indexes `secret` of root_fields_function's list transparent for `time`
// milliseconds, as veil_function does; {reflected, kept} as veil_function gives them (kept: all
// of them still were), or null when the root no longer holds `count` fields.
std::string root_veil_function();

// A function to call on any node: the node as a field, as filled_fields_script gives one,
// filled or not, with its box in its frame's view ([left, top, width, height]); null when the
// node is no field.
std::string node_field_function();

// Whether the secret-field test classes a field of those lists as secret, alone or as one box of
// a code or number split into boxes: one of which it classes so, or whose legend or label
// together names a secret.
bool secret_entry(const Json& entry);

// What a secret field's entry holds: its value, and for a box of a code split into boxes, the
// whole code.
std::vector<std::string> secret_entry_values(const Json& entry);

// The values held by the fields of that list that the secret-field test classes as secret.
std::vector<std::string> secret_field_values(const Json& fields);

// The snapshot with the value of every secret field replaced by kSecretValueHidden, and the
// lines under it (the value's own text, a list's options) left out. A field is secret when its
// role and name make it one, or when it holds one of `secret_values`.
std::string hide_secret_values(std::string_view snapshot,
                               const std::vector<std::string>& secret_values);

// The text whole when it has at most `limit` characters; else its lines up to the last one
// that fits with the note saying where it was cut, of how many, and how to reach what is past
// the cut.
std::string cut_page_text(std::string_view text, std::size_t limit);

// Stands in the line of a control a person cannot see, after its attributes.
inline constexpr std::string_view kHiddenMark = " (hidden from the person)";

// The page's controls that a person cannot see although the tree lists them: off the page to
// the left or above, of no size, invisible, under aria-hidden, or clipped away by a box of
// theirs: {hidden: [[left, top, width, height], ...]} as the browser places them in the window.
// Frame elements count among the controls (a read calls hidden all that a hidden frame holds);
// frames are not looked into, so a control hidden within a frame that shows is not found. The
// check goes by boxes because the helper's refs cannot be named in a script.
std::string hidden_controls_script();

// At most this many hidden controls (and one more, to tell that there are more) are looked up
// one by one by the program's own connection; a page with more is checked by boxes.
inline constexpr std::size_t kHiddenElementsLimit = 200;

// The same controls as hidden_controls_script finds, as the elements themselves, for the
// program's own connection to look up (at most kHiddenElementsLimit + 1 of them).
std::string hidden_elements_script();

// What the page's own scripts see of its controls, as one text: the scroll, then for each
// control its kind, the attributes and states a fill or click is checked by, whether it is
// hidden from the person, its box, and a hash of what it holds (its value and, when editable,
// its text). Two equal texts of one document mean that no control of
// it changed in any of those; null for a page of more than kPrintedControlsLimit controls or
// nested past the walk's depth, which is left to the checks one by one.
inline constexpr std::size_t kPrintedControlsLimit = 1000;
std::string controls_print_script();
// Both in one evaluation: {controls: <controls_print_script's text>, hidden: <the boxes
// hidden_controls_script finds>}.
std::string controls_and_hidden_script();

// Given a field's name, a script that finds the fields that name labels (as a search by label
// does: any of its labels or aria names holds the name, case and spacing aside) and, when some
// of them are hidden from the person and exactly one shows, gives a selector of that one:
// {shown: "html > body > ..."}; else {shown: null}.
std::string shown_field_script(std::string_view name);

// The ref a read's line gives out for its own element, in the attributes after its role and
// quoted name ("- button \"OK\" [ref=e4]"), and the index of the "]" that ends them: never a text
// of the name or the value that merely looks like one.
struct LineRef {
  std::string ref;
  std::size_t attributes_end = 0;
};
std::optional<LineRef> own_line_ref(std::string_view line);

// The refs a snapshot's lines give out ("e12"), in order.
std::vector<std::string> snapshot_refs(std::string_view snapshot);

// Whether the box that the helper gives for a ref ({x, y, width, height}) is a hidden control's:
// of no size, or one of the boxes hidden_controls_script found.
bool box_hidden(const Json& box, const Json& hidden_boxes);

// The snapshot with kHiddenMark in the line of each ref of `hidden`.
std::string mark_hidden(std::string_view snapshot, const std::vector<std::string>& hidden);

// The regions of the page that it draws rather than writes, which the page's tree cannot give:
// canvases and image maps a person sees, at least kDrawnRegionArea square pixels (a smaller one
// is an icon or an ornament): {regions: [{kind, name, x, y, width, height}]}, in page pixels.
inline constexpr int kDrawnRegionArea = 20000;
std::string drawn_regions_script();

// Whether the helper's snapshot holds nothing of the page.
bool snapshot_empty(std::string_view snapshot);

// The line that says what the page draws, from drawn_regions_script's answer: for a page whose
// tree is empty, that the page draws its content; else where it draws. Empty when it draws
// nothing, or the answer says nothing of it.
std::string drawn_note(const Json& found, bool page_empty);

}  // namespace nrv
