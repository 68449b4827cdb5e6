#pragma once

// What a key pressed on a page reaches besides the control that has the focus: the form that
// Enter in an input sends, and the page's own key handlers when the focus lies on no control.
// Found through the program's own DevTools session on the page, in a script world of the
// program's own, which the page's scripts can neither see nor change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace nrv {

class BrowserSystem;

// What Enter in the focused input sends: its form, through the form's default button (named by
// the browser's own accessible name for it) or, for a form that has none, by itself (named by
// the form's accessible name, with the address it sends to).
struct FormSubmission {
  bool by_button = false;
  std::string name;
  std::optional<std::string> action;  // for a form sent without a button
  friend bool operator==(const FormSubmission&, const FormSubmission&) = default;
};

struct PageKeyFacts {
  // The focus lies on the document, its body or root, or an element of no interactive role (or
  // inside a frame, whose handlers are not looked at).
  bool focus_on_page = false;
  // Whether the page listens for keys where the focus lies (key handlers on the focused element,
  // its ancestors, the document or the window); nothing when they could not be listed.
  std::optional<bool> listens;
  // What Enter would send, when the focus is on an input of a form that Enter sends.
  std::optional<FormSubmission> submits;
  friend bool operator==(const PageKeyFacts&, const PageKeyFacts&) = default;
};

// Keys that only move the focus, the caret or the view, or close a menu: arrows, Page Up and
// Down, Home, End, Tab, Shift+Tab, Escape and the function keys, each alone.
bool is_move_only_key(std::string_view key);

// Whether a focused element of this role (as the focus probe names it) is a control that a key
// acts on as a person's would: a button, link, field, list, check box and the like.
bool is_control_role(std::string_view role);

// The facts of the page `target_id` (a tab's target id) of the browser on `port`, with the
// key handlers listed only when `listeners` is set; nothing when the page could not be asked.
boost::asio::awaitable<std::optional<PageKeyFacts>> page_key_facts(BrowserSystem& system,
                                                                   std::uint16_t port,
                                                                   const std::string& target_id,
                                                                   bool listeners);

}  // namespace nrv
