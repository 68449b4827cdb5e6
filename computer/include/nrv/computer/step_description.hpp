#pragma once

// What a desktop or browser step would act on: the element (role, name, field type), the page
// or the app and window, the key or the screen point. The approval guard judges this record and
// the target fingerprint is computed from it, so every field decides whether an approval still
// matches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/command.hpp"

namespace nrv {

class ComputerEngine;
class ElementRegistry;

enum class StepSurface : std::uint8_t { browser, desktop };

struct StepDescription {
  std::string action;  // "click", "type_text", "press_key", "hotkey"; the browser's own action
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> field_type;  // "fieldType"
  std::optional<std::string> autocomplete;
  std::optional<std::string> url;               // browser only
  std::optional<std::string> browser_document;  // browser only
  // The site whose "may not be safe" warning the browser shows instead of it: a step there goes
  // past the warning. Browser only.
  std::optional<std::string> browser_warning;
  // The origin of the frame the element lies in, when it lies in one (the page's own is `url`):
  // where a payment frame of another site sends what is typed or clicked. kUnknownFrame when the
  // browser could not tell. Browser only.
  std::optional<std::string> frame;
  // What Enter from the target presses, judged as a click on it. Browser: the name of the focused
  // input's form's default button, else (a form sent without one) the form's own name, with
  // `submits_to` then where the form sends it. Desktop: the default button of the dialog whose
  // text field has the focus. Absent where Enter presses nothing else.
  std::optional<std::string> submits;
  std::optional<std::string> submits_to;
  // The text of the option a select chooses. Browser only.
  std::optional<std::string> option;
  // The question of the dialog or alert the target lies in: its title and its text, never its
  // other controls, at most 300 characters (empty for a dialog that asks nothing in words); on
  // the browser surface any showing dialog's, modal or not. Absent outside a dialog, so that the
  // fingerprint of every other target stays as it was; an OK given under one question never passes
  // for another.
  std::optional<std::string> dialog;
  // The visible text of a clickable element without a role (a row, a card, a div that acts when
  // clicked), judged as a list's option is, by the words at its start. Absent for every other
  // target. Browser only.
  std::optional<std::string> text;
  // The name of the control a label's click acts on: a click on the label is one on it. Absent
  // for every other target. Browser only.
  std::optional<std::string> labels;
  // What describes a control whose name holds no letter or digit ("🗑", "×"): its accessible
  // description and its title. Absent for every other target. Browser only.
  std::optional<std::string> described;
  std::optional<std::string> app;
  std::optional<std::string> app_id;  // bundle identifier, else the app's name
  std::optional<std::string> window;  // the window's title
  std::optional<std::string> key;     // may be empty (a hotkey without key texts)
  std::optional<std::string> point;   // "x,y" of a step without an element
  StepSurface surface = StepSurface::desktop;
  bool element_known = false;
  // The fingerprint of the focused element the description was taken from. Not part of the
  // target fingerprint; the executor hands it to the engine so that the engine can check the
  // focus did not move before it types.
  std::optional<std::string> expected_focus;
  // What describes the target besides its name (a page's aria-describedby text): read by the
  // secret-field test, not part of the target fingerprint.
  std::optional<std::string> element_description;
  // The target is a page's editable region (contenteditable), whatever role it reads as; not
  // part of the target fingerprint.
  bool editable_region = false;
  // The focus lies on no control of the page (its document, or an element of no interactive
  // role) and the page listens for the key there, or could not say whether it does: what the
  // key does is the page's script's choice. Not part of the target fingerprint. Browser only.
  bool page_keys = false;
  // The dialog of `dialog` has a single button and its question asks nothing: that button only
  // closes it. Not part of the target fingerprint (the question is).
  bool dialog_notice = false;
  // What else names a focused field of a page besides its accessible name (its first label, its
  // placeholder, its name attribute and its title): read by the secret-field test only, not part
  // of the target fingerprint.
  std::optional<std::string> field_label;
  std::optional<std::string> field_placeholder;
  std::optional<std::string> field_identifier;
  std::optional<std::string> field_title;
  // What kind of app the window's desktop entry makes it: "terminal" or "settings" (a settings,
  // security or password app). Desktop only; not part of the target fingerprint.
  std::optional<std::string> app_category;
  // The role of the element a desktop step without a token reaches besides what the fields above
  // describe: the focused control of a key step, the element under a middle click's point (it
  // pastes the primary selection there). Read so that a terminal inside any app is known by its
  // role; absent when it could not be read. Not part of the target fingerprint.
  std::optional<std::string> receiver_role;

  friend bool operator==(const StepDescription&, const StepDescription&) = default;
};

// What a click, type_text, press_key or hotkey step would act on; nothing for every other tool.
// Asks the engine at most four times ("get_focused_element"; or, for a key step that does not
// type, "get_focus_roles" for its receiver's role, and for a middle click by point
// "get_element_at_point", then "list_windows" and "list_apps"), each with `deadline`; an engine
// call that fails or answers in an unexpected shape only leaves fields absent. The registry is read
// under its own lock, never across an engine call. The caller keeps `engine`, `elements` and `tool`
// alive until the coroutine finishes.
boost::asio::awaitable<std::optional<StepDescription>> describe_desktop_step(
    ComputerEngine& engine, const ElementRegistry& elements, const ToolCall& tool,
    CancellationToken deadline);

// Both the step's arguments and the window item have a numeric "pid", and the two are equal
// as 64-bit floating point numbers.
bool same_pid(const Json& arguments, const Json& window);

// How a window item ranks for a step that names a pid: whether it matches the step's
// "window_id" (true when the step names none) and its "z_index" as an integer (0 when it is
// missing, fractional, or beyond the signed 64-bit range).
std::pair<bool, std::int64_t> window_front_order(const Json& arguments, const Json& window);

}  // namespace nrv
