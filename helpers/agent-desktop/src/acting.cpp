#include "acting.hpp"

#include <atspi/atspi.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_answer.hpp"
#include "app_names.hpp"
#include "commands.hpp"
#include "element_focus.hpp"
#include "element_place.hpp"
#include "element_reads.hpp"
#include "element_target.hpp"
#include "glib_handles.hpp"
#include "key_table.hpp"
#include "modal_block.hpp"
#include "nrv/base/text.hpp"
#include "pointer_arguments.hpp"
#include "target_app.hpp"
#include "window_activation.hpp"
#include "x_input.hpp"

namespace nrv::desktop {

namespace {

// Roles whose activate action is Enter: a click focuses them instead, as a person's click would,
// and never submits their form.
bool is_text_entry(std::string_view role) {
  return role == "textbox" || role == "searchbox" || role == "password";
}

// How long a click waits for the state it changes (a check box's tick, a row's selection) to be
// told by its app before it answers the state as it reads then, and how often it looks.
constexpr std::chrono::milliseconds kClickStateWait{500};
constexpr std::chrono::milliseconds kClickStatePoll{20};

// Bringing an element into view by the wheel: how far up its ancestors a scrolling one is looked
// for, how many wheel steps each move takes, how long the app gets to move its view before the
// element is looked at again, and how many moves are made at most.
constexpr int kMostScrollAncestors = 32;
constexpr int kIntoViewWheelSteps = 3;
constexpr std::chrono::milliseconds kIntoViewPause{60};
constexpr int kMostIntoViewSteps = 60;
// The most siblings of an item without a box looked at for the first one that shows.
constexpr int kMostSiblingsLooked = 2'000;

// Whether the element shows a state that a click may change.
bool shows_a_state(const ElementNode& node) {
  static constexpr std::array<std::string_view, 5> kCheckRoles{
      "checkbox", "radio", "menuitemcheckbox", "menuitemradio", "switch"};
  return std::find(kCheckRoles.begin(), kCheckRoles.end(), node.role) != kCheckRoles.end() ||
         has_state(node.states, "checkable") || has_state(node.states, "checked") ||
         has_state(node.states, "pressed") || has_state(node.states, "expandable") ||
         has_state(node.states, "selectable");
}

// The answer of a click on an element, with the element's states once they changed (or as they
// read when the wait ran out), so that the answer can say what the click did.
Json clicked(Json out, const ElementTarget& target) {
  if (!shows_a_state(target.node)) {
    return out;
  }
  const auto until = Clock::now() + kClickStateWait;
  std::vector<std::string> states = target.node.states;
  while (true) {
    atspi_accessible_clear_cache(target.element.get());
    states = state_names(target.element.get());
    if (states != target.node.states || Clock::now() >= until) {
      break;
    }
    std::this_thread::sleep_for(kClickStatePoll);
  }
  // A click that opened a dialog may have stopped short of the change it asks for: the dialog
  // runs before its control changes (a setting that asks first). A state as it was before the
  // click says nothing of what the click did then, and is not given.
  if (states == target.node.states && out.contains("opened")) {
    return out;
  }
  out["role"] = target.node.role;
  out["name"] = target.node.name;
  out["states"] = states;
  return out;
}

std::expected<std::string, HelperError> session_of(const CommandLine& line) {
  const auto session = line.option("--session");
  if (!session) {
    return std::unexpected(helper_error("INVALID_ARGS", "Acting on a ref needs --session.",
                                        "Pass --session norvessa, as the read that gave the ref."));
  }
  return *session;
}

// The index of the first of `wanted` (in that order of preference) among the element's actions.
std::optional<int> action_index(AtspiAccessible* element,
                                std::initializer_list<std::string_view> wanted) {
  GObjectPtr<AtspiAction> action(atspi_accessible_get_action_iface(element));
  if (!action) {
    return std::nullopt;
  }
  ErrorSlot error;
  const gint count = atspi_action_get_n_actions(action.get(), error.out());
  std::vector<std::string> names;
  for (gint i = 0; !error && i < count; ++i) {
    GCharPtr name(atspi_action_get_action_name(action.get(), i, error.out()));
    names.push_back(name ? ascii_lower(name.get()) : std::string());
  }
  for (const auto want : wanted) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == want) {
        return static_cast<int>(i);
      }
    }
  }
  return std::nullopt;
}

// Whether an action's call failed because its app did not answer it in time (an app that runs
// a dialog's loop inside the call answers only once the dialog closes, if ever).
bool unanswered(const ErrorSlot& error) {
  const std::string_view message = error.message();
  return message.find("Did not receive a reply") != std::string_view::npos ||
         message.find("imeout") != std::string_view::npos ||
         message.find("timed out") != std::string_view::npos;
}

HelperError unconfirmed_error(const ElementTarget& target) {
  return helper_error(
      "ACTION_UNCONFIRMED",
      fmt::format("The element \"{}\" was asked to act, but its app did not confirm it in time: "
                  "it may have acted.",
                  target.node.name),
      "Look before doing it again: read the window with get_window_state, or list the windows "
      "with list_windows.");
}

std::expected<void, HelperError> do_action(const ElementTarget& target, int index) {
  GObjectPtr<AtspiAction> action(atspi_accessible_get_action_iface(target.element.get()));
  ErrorSlot error;
  if (!action || !atspi_action_do_action(action.get(), index, error.out()) || error) {
    if (error && unanswered(error)) {
      return std::unexpected(unconfirmed_error(target));
    }
    return std::unexpected(
        helper_error("ACTION_FAILED",
                     fmt::format("The element \"{}\" did not take the action: {}", target.node.name,
                                 error ? error.message() : "its app refused it."),
                     "Try again with delivery_mode \"foreground\", or read the window again with "
                     "get_window_state."));
  }
  return {};
}

HelperError no_click_action(const ElementTarget& target) {
  return helper_error(
      "NO_CLICK_ACTION",
      fmt::format("The element \"{}\" ({}) offers no click action.", target.node.name,
                  target.node.role),
      "Click it with delivery_mode \"foreground\", or click at its point with x and y.");
}

// Roles whose action may open a modal dialog (a menu item's "Save As…", a button's "Open…"). An
// app runs such a dialog's loop inside the accessibility call itself, and GTK's bridge then
// deadlocks on the next message the app gets: the app freezes for good. Such elements are
// clicked as a person clicks them, with real input where they show.
// A check box, radio, switch, check or radio menu item or link whose toggle opens a dialog ("are
// you sure?") runs it the same way: they are clicked so too.
bool may_open_dialog(std::string_view role) {
  static constexpr std::array<std::string_view, 8> kRoles{
      "button", "menuitem",         "checkbox",      "radio",
      "switch", "menuitemcheckbox", "menuitemradio", "link"};
  return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end();
}

// The answer with the window the click opened, when the app of `pid` shows one that is not among
// `before`: a dialog that the click brought up is named, so that the next step looks at it.
Json with_opened(Json out, XDesktop& desktop, std::int64_t pid,
                 const std::vector<std::uint64_t>& before) {
  if (pid < 0) {
    return out;
  }
  // An app asks to show its dialog before its loop answers the ping, and the window manager
  // lists the dialog once it has handled that.
  window_manager_caught_up(desktop, answer_wait());
  for (const std::uint64_t shown : windows_of(desktop, pid)) {
    if (std::find(before.begin(), before.end(), shown) == before.end()) {
      if (auto window = desktop.window(shown); window && window->visible) {
        out["opened"] = Json{{"id", window_id_text(window->id)}, {"title", window->title}};
        break;
      }
    }
  }
  return out;
}

// What became of the app after a click that may have opened a dialog, in the answer: its window
// closed, or it has not answered since. Nothing is asked of it over the accessibility bus.
Json settled(Json out, AppAnswer answer) {
  if (answer == AppAnswer::WindowGone) {
    out["window_closed"] = true;
  } else if (answer == AppAnswer::Silent) {
    out["app_answering"] = false;
  }
  return out;
}

// What became of the app after a real click. It is asked only once the click has reached it (a
// window manager may hold a click until it has focused the window): a toolkit reads its events in
// order, so its answer then comes after it handled the click, and a window the click closes has
// closed by then.
// A window that takes no ping (Java's) tells nothing of the click's end through the X server,
// and its app's accessibility bridge may answer before the app has handled the click. A button
// (a dialog's OK) is watched for a moment for its window to close; a control that no longer shows
// went with its window, which then gets the whole wait to be gone.
AppAnswer answer_to_click(XDesktop& desktop, const ElementTarget& target) {
  await_buttons_up(desktop, Clock::now() + answer_wait());
  const AppAnswer answer = ping_app(desktop, target.window.id, answer_wait());
  if (answer != AppAnswer::Unasked || target.node.role != "button") {
    return answer;
  }
  if (window_goes(desktop, target.window.id, unpinged_close_watch())) {
    return AppAnswer::WindowGone;
  }
  atspi_accessible_clear_cache(target.element.get());
  GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(target.element.get()));
  if (!states || atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) {
    return answer;
  }
  return window_goes(desktop, target.window.id, answer_wait()) ? AppAnswer::WindowGone : answer;
}

// A click with real input at the element's visible point, its window brought to the front first
// when another window covers it. An error when the element has no point that shows.
std::expected<ScreenPoint, HelperError> real_click(XDesktop& desktop, ElementTarget& target) {
  auto centre = visible_centre(desktop, target);
  if (!centre && centre.error().code == "ELEMENT_COVERED") {
    if (auto active = activate_window(desktop, target.window.id); !active) {
      return std::unexpected(active.error());
    }
    centre = visible_centre(desktop, target);
  }
  if (!centre) {
    return centre;
  }
  move_pointer(desktop, centre->x, centre->y);
  click_button(desktop, MouseButton::Left, 1);
  return centre;
}

// A click of an element that may open a dialog, without --headed: real input where it shows;
// its action only where it does not show (scrolled away, off the screen), after which the app is
// left alone until it shows a new window or answers that its loop runs.
CommandResult click_without_bridge(XDesktop& desktop, ElementTarget& target, const std::string& ref,
                                   std::optional<int> action) {
  std::optional<HelperError> unclicked;
  if (xtest_available(desktop)) {
    const std::int64_t pid = target.window.pid.value_or(-1);
    const std::vector<std::uint64_t> before = windows_of(desktop, pid);
    if (auto clicked_at = real_click(desktop, target)) {
      const AppAnswer answer = answer_to_click(desktop, target);
      Json out = settled(
          with_opened(
              Json{{"ref", ref}, {"method", "input"}, {"x", clicked_at->x}, {"y", clicked_at->y}},
              desktop, pid, before),
          answer);
      return answer == AppAnswer::Answered || answer == AppAnswer::Unasked
                 ? clicked(std::move(out), target)
                 : out;
    } else {
      unclicked = clicked_at.error();
    }
  }
  if (!action) {
    return std::unexpected(unclicked ? *unclicked : no_click_action(target));
  }
  const std::int64_t pid = target.window.pid.value_or(-1);
  const std::vector<std::uint64_t> before = windows_of(desktop, pid);
  auto done = do_action(target, *action);
  if (!done && done.error().code != "ACTION_UNCONFIRMED") {
    if (!desktop.window(target.window.id)) {
      return Json{{"ref", ref}, {"method", "action"}, {"window_closed", true}};
    }
    return std::unexpected(done.error());
  }
  const AppAnswer answer = settle_app(desktop, target.window.id, pid, before, answer_wait());
  if (!done) {
    return std::unexpected(done.error());
  }
  return settled(Json{{"ref", ref}, {"method", "action"}}, answer);
}

std::expected<void, HelperError> on_screen(XDesktop& desktop, const ScreenPoint& point) {
  Display* display = desktop.native();
  const int screen = DefaultScreen(display);
  if (point.x < 0 || point.y < 0 || point.x >= DisplayWidth(display, screen) ||
      point.y >= DisplayHeight(display, screen)) {
    return std::unexpected(helper_error(
        "INVALID_ARGS", fmt::format("The point {}, {} is off the screen.", point.x, point.y),
        "Give a point inside the screen."));
  }
  return {};
}

CommandResult act_on_element(const CommandLine& line) {
  const std::string& ref = line.positionals.front();
  auto session = session_of(line);
  if (!session) {
    return std::unexpected(session.error());
  }
  if (line.command == "double-click" && !line.headed) {
    return std::unexpected(helper_error("INVALID_ARGS",
                                        "A double click is real input, given only in the "
                                        "foreground.",
                                        "Double-click with delivery_mode \"foreground\"."));
  }
  const auto deadline = Clock::now() + budget_of(line);
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  if (line.headed) {
    if (auto input = xtest_available(*desktop); !input) {
      return std::unexpected(input.error());
    }
  }
  auto target = resolve_ref(*desktop, *session, ref, deadline);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (auto shows = refuse_hidden(*target, "clicked", deadline); !shows) {
    return std::unexpected(shows.error());
  }
  if (auto usable = refuse_disabled(*target, "clicked"); !usable) {
    return std::unexpected(usable.error());
  }
  if (target->window.popup.empty()) {
    if (auto reachable = refuse_under_modal(*desktop, target->window.id, "clicked"); !reachable) {
      return std::unexpected(reachable.error());
    }
  }
  if (line.headed) {
    // An open popup stands over every window and takes no focus: activating it is not asked.
    if (auto active = target->window.popup.empty() ? activate_window(*desktop, target->window.id)
                                                   : std::expected<void, HelperError>();
        !active) {
      return std::unexpected(active.error());
    }
    auto centre = visible_centre(*desktop, *target);
    if (!centre) {
      return std::unexpected(centre.error());
    }
    const std::int64_t pid = target->window.pid.value_or(-1);
    const std::vector<std::uint64_t> before = windows_of(*desktop, pid);
    move_pointer(*desktop, centre->x, centre->y);
    const MouseButton button =
        line.command == "right-click" ? MouseButton::Right : MouseButton::Left;
    click_button(*desktop, button, line.command == "double-click" ? 2 : 1);
    Json out{{"ref", ref}, {"method", "input"}, {"x", centre->x}, {"y", centre->y}};
    if (line.command == "click" && may_open_dialog(target->node.role)) {
      const AppAnswer answer = answer_to_click(*desktop, *target);
      out = settled(with_opened(std::move(out), *desktop, pid, before), answer);
      return answer == AppAnswer::Answered || answer == AppAnswer::Unasked
                 ? clicked(std::move(out), *target)
                 : out;
    }
    return line.command == "click" ? clicked(std::move(out), *target) : out;
  }
  if (line.command == "right-click") {
    const auto menu = action_index(target->element.get(), {"showmenu", "show-menu", "show menu",
                                                           "popup", "menu", "contextmenu"});
    if (!menu) {
      return std::unexpected(helper_error(
          "NO_MENU_ACTION",
          fmt::format("The element \"{}\" offers no menu action to right-click without real "
                      "input.",
                      target->node.name),
          "Right-click it with delivery_mode \"foreground\"."));
    }
    if (auto done = do_action(*target, *menu); !done) {
      return std::unexpected(done.error());
    }
    return Json{{"ref", ref}, {"method", "action"}};
  }
  if (is_text_entry(target->node.role)) {
    auto focused = bring_focus(*desktop, *target, ref);
    if (!focused) {
      return std::unexpected(focused.error());
    }
    return Json{{"ref", ref}, {"method", *focused == FocusMethod::Input ? "input" : "focus"}};
  }
  const auto click = action_index(target->element.get(), {"click", "press", "jump", "toggle"});
  if (may_open_dialog(target->node.role)) {
    return click_without_bridge(*desktop, *target, ref, click);
  }
  if (!click) {
    return std::unexpected(no_click_action(*target));
  }
  if (auto done = do_action(*target, *click); !done) {
    return std::unexpected(done.error());
  }
  return clicked(Json{{"ref", ref}, {"method", "action"}}, *target);
}

// Whether the element shows in its window's view, where input at its centre reaches it.
bool shows_in_view(XDesktop& desktop, ElementTarget& target) {
  return visible_centre(desktop, target).has_value();
}

// The element's nearest ancestor that scrolls what it holds (a scroll pane, a viewport, a list
// or a page), with its box on the screen: the wheel over it moves the element.
std::optional<Rect> scrolling_parent_box(AtspiAccessible* element) {
  AccessiblePtr at(static_cast<AtspiAccessible*>(g_object_ref(element)));
  for (int depth = 0; depth < kMostScrollAncestors; ++depth) {
    ErrorSlot error;
    AccessiblePtr parent(atspi_accessible_get_parent(at.get(), error.out()));
    if (!parent || error) {
      return std::nullopt;
    }
    const AtspiRole role = atspi_accessible_get_role(parent.get(), error.out());
    if (error || role == ATSPI_ROLE_APPLICATION || role == ATSPI_ROLE_FRAME) {
      return std::nullopt;
    }
    if (role == ATSPI_ROLE_SCROLL_PANE || role == ATSPI_ROLE_VIEWPORT ||
        role == ATSPI_ROLE_DOCUMENT_WEB) {
      const auto box = extents_of(parent.get());
      if (box && box->width > 0 && box->height > 0) {
        return box;
      }
    }
    at = std::move(parent);
  }
  return std::nullopt;
}

// Whether a box gives a place on the screen. GTK 3 answers the least int for x and y of a widget
// that its scrolling parent holds out of view: that says nothing of which way it lies.
bool has_place(const std::optional<Rect>& box) {
  return box && box->width > 0 && box->height > 0 && box->x != G_MININT && box->y != G_MININT;
}

// Whether an item comes before the first of its siblings that shows at a place on the screen: the
// view is to be moved up to it, else down. A scrolling parent may keep every child "showing".
bool before_the_shown(AtspiAccessible* element) {
  ErrorSlot error;
  AccessiblePtr parent(atspi_accessible_get_parent(element, error.out()));
  const gint index = atspi_accessible_get_index_in_parent(element, error.out());
  if (!parent || error || index < 0) {
    return false;
  }
  const gint count = atspi_accessible_get_child_count(parent.get(), error.out());
  for (gint i = 0; !error && i < std::min(count, kMostSiblingsLooked); ++i) {
    AccessiblePtr sibling(atspi_accessible_get_child_at_index(parent.get(), i, error.out()));
    if (sibling && !error && has_state(state_names(sibling.get()), "showing") &&
        has_place(extents_of(sibling.get()))) {
      return index < i;
    }
  }
  return false;
}

// X's wheel buttons: 4 up, 5 down, 6 left, 7 right; each one's opposite.
unsigned opposite_wheel(unsigned button) { return button % 2 == 0 ? button + 1 : button - 1; }

// Brings an element out of view into it: AT-SPI's scroll-to where its app offers it, else the
// wheel over its nearest scrolling ancestor, a few steps at a time toward the element, until it
// shows. False when it still does not; the wheel then takes the pane back where it was, so a
// failed attempt leaves the person's view as it found it.
bool scroll_into_view(XDesktop& desktop, ElementTarget& target, Clock::time_point deadline) {
  if (GObjectPtr<AtspiComponent> component(
          atspi_accessible_get_component_iface(target.element.get()));
      component) {
    ErrorSlot error;
    atspi_component_scroll_to(component.get(), ATSPI_SCROLL_ANYWHERE, error.out());
  }
  if (shows_in_view(desktop, target)) {
    return true;
  }
  const auto pane = scrolling_parent_box(target.element.get());
  if (!pane) {
    return false;
  }
  const PointerPosition before = pointer_position(desktop);
  move_pointer(desktop, pane->x + pane->width / 2, pane->y + pane->height / 2);
  std::vector<unsigned> wheeled;
  bool shown = false;
  for (int step = 0; step < kMostIntoViewSteps && Clock::now() < deadline; ++step) {
    const auto& box = target.node.bounds;
    unsigned button = 0;
    if (has_place(box)) {
      const long middle = box->y + box->height / 2;
      const long centre = box->x + box->width / 2;
      button = middle < pane->y                   ? 4
               : middle >= pane->y + pane->height ? 5
               : centre < pane->x                 ? 6
                                                  : 7;
    } else {
      // An item out of view with no place of its own: toward it from the items that show.
      button = before_the_shown(target.element.get()) ? 4 : 5;
    }
    wheel(desktop, button, kIntoViewWheelSteps);
    wheeled.push_back(button);
    std::this_thread::sleep_for(kIntoViewPause);
    if (shows_in_view(desktop, target)) {
      shown = true;
      break;
    }
  }
  if (!shown) {
    for (const unsigned button : wheeled) {
      wheel(desktop, opposite_wheel(button), kIntoViewWheelSteps);
    }
  }
  move_pointer(desktop, before.x, before.y);
  return shown;
}

CommandResult scroll_element(const CommandLine& line) {
  const std::string& ref = line.positionals.front();
  auto session = session_of(line);
  if (!session) {
    return std::unexpected(session.error());
  }
  auto steps = scroll_arguments(line);
  if (!steps) {
    return std::unexpected(steps.error());
  }
  const auto deadline = Clock::now() + budget_of(line);
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  if (auto input = xtest_available(*desktop); !input) {
    return std::unexpected(input.error());
  }
  auto target = resolve_ref(*desktop, *session, ref, deadline);
  if (!target) {
    return std::unexpected(target.error());
  }
  // Only what is scrolled away is brought into view: what is closed or behind another tab stays.
  if (auto shows = refuse_hidden(*target, "scrolled", deadline); !shows) {
    return std::unexpected(shows.error());
  }
  // An element out of view is brought into it: that is what scrolling to it asks.
  auto shown = visible_centre(*desktop, *target);
  if (!shown && shown.error().code != "NOT_IN_VIEW" && shown.error().code != "NOT_ON_SCREEN") {
    return std::unexpected(shown.error());
  }
  if (!shown) {
    if (!scroll_into_view(*desktop, *target, deadline)) {
      return std::unexpected(helper_error(
          "NOT_IN_VIEW",
          fmt::format("The element \"{}\" could not be scrolled into view: its app offers no "
                      "way to scroll to it and no scrolling pane holds it.",
                      target->node.name),
          "Scroll its window with a direction and amount, then read the window again."));
    }
    shown = visible_centre(*desktop, *target);
    if (!shown) {
      return std::unexpected(shown.error());
    }
    return Json{{"ref", ref}, {"into_view", true}, {"x", shown->x}, {"y", shown->y}};
  }
  const ScreenPoint* centre = &*shown;
  // The wheel needs the pointer over the element; it goes back where the person left it.
  const PointerPosition before = pointer_position(*desktop);
  move_pointer(*desktop, centre->x, centre->y);
  wheel(*desktop, steps->button, steps->steps);
  move_pointer(*desktop, before.x, before.y);
  return Json{{"ref", ref}, {"x", centre->x}, {"y", centre->y}, {"steps", steps->steps}};
}

// The desktop with real input's pointer moved to a point on the screen.
std::expected<XDesktop, HelperError> pointer_at(const ScreenPoint& point) {
  auto desktop = XDesktop::open();
  if (!desktop) {
    return desktop;
  }
  if (auto input = xtest_available(*desktop); !input) {
    return std::unexpected(input.error());
  }
  if (auto inside = on_screen(*desktop, point); !inside) {
    return std::unexpected(inside.error());
  }
  move_pointer(*desktop, point.x, point.y);
  return desktop;
}

// Whether the window meant for a click is the one that shows at its point: the named window,
// raised first, or a window of the named process. An error says what stands there instead.
std::expected<void, HelperError> click_reaches(const MouseClickArguments& arguments) {
  if (!arguments.window && !arguments.pid) {
    return {};
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  const ScreenPoint& point = arguments.point;
  if (arguments.window) {
    auto window = desktop->window(*arguments.window);
    if (!window) {
      return std::unexpected(window.error());
    }
    if (auto active = activate_window(*desktop, *arguments.window); !active) {
      return std::unexpected(helper_error(
          "WINDOW_NOT_IN_FRONT",
          fmt::format("Window {} couldn't be brought to the front, so nothing was clicked.",
                      window_id_text(*arguments.window)),
          "Bring the window to the front another way, or click by an element token."));
    }
    if (!window_shows_at(*desktop, *arguments.window, point.x, point.y)) {
      return std::unexpected(helper_error(
          "WINDOW_NOT_AT_POINT",
          fmt::format("Window {} doesn't show at {}, {} even in front, so nothing was clicked.",
                      window_id_text(*arguments.window), point.x, point.y),
          "Take a new picture of the window and click a point inside it."));
    }
  }
  if (arguments.pid) {
    bool shown = false;
    for (const WindowInfo& window : desktop->list_windows()) {
      if (window.pid == arguments.pid && window_shows_at(*desktop, window.id, point.x, point.y)) {
        shown = true;
        break;
      }
    }
    if (!shown) {
      return std::unexpected(helper_error(
          "WINDOW_NOT_AT_POINT",
          fmt::format("No window of process {} shows at {}, {} (another window covers it or the "
                      "point is outside it), so nothing was clicked.",
                      *arguments.pid, point.x, point.y),
          "Name the window with window_id, so that it is brought to the front, or take a new "
          "picture."));
    }
  }
  return {};
}

CommandResult mouse_click(const CommandLine& line) {
  auto arguments = mouse_click_arguments(line);
  if (!arguments) {
    return std::unexpected(arguments.error());
  }
  if (auto reaches = click_reaches(*arguments); !reaches) {
    return std::unexpected(reaches.error());
  }
  auto desktop = pointer_at(arguments->point);
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  click_button(*desktop, arguments->button, arguments->count);
  return Json{{"x", arguments->point.x}, {"y", arguments->point.y}};
}

CommandResult mouse_wheel(const CommandLine& line) {
  auto arguments = mouse_wheel_arguments(line);
  if (!arguments) {
    return std::unexpected(arguments.error());
  }
  auto desktop = pointer_at(arguments->point);
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  wheel(*desktop, arguments->vertical.button, arguments->vertical.steps);
  wheel(*desktop, arguments->horizontal.button, arguments->horizontal.steps);
  return Json{{"x", arguments->point.x}, {"y", arguments->point.y}};
}

CommandResult press(const CommandLine& line) {
  const std::string& keys = line.positionals.front();
  auto keysyms = parse_key_combination(keys);
  if (!keysyms) {
    return std::unexpected(keysyms.error());
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  if (auto input = xtest_available(*desktop); !input) {
    return std::unexpected(input.error());
  }
  auto window = keys_window(*desktop, line);
  if (!window) {
    return std::unexpected(window.error());
  }
  Json out{{"keys", keys}};
  if (*window) {
    if (auto reachable = refuse_under_modal(*desktop, (*window)->id, "pressed"); !reachable) {
      return std::unexpected(reachable.error());
    }
    if (auto active = activate_window(*desktop, (*window)->id); !active) {
      return std::unexpected(active.error());
    }
    out["window"] = window_id_text((*window)->id);
  }
  if (auto pressed = press_keysyms(*desktop, *keysyms); !pressed) {
    return std::unexpected(pressed.error());
  }
  return out;
}

}  // namespace

std::expected<std::optional<WindowInfo>, HelperError> keys_window(XDesktop& desktop,
                                                                  const CommandLine& line) {
  const auto window_id = line.option("--window-id");
  const auto app = line.option("--app");
  if (window_id && app) {
    return std::unexpected(helper_error(
        "INVALID_ARGS", fmt::format("{} takes --app or --window-id, not both.", line.command),
        "Name the window with one of them."));
  }
  if (window_id) {
    auto id = parse_window_id(*window_id);
    if (!id) {
      return std::unexpected(id.error());
    }
    auto window = desktop.window(*id);
    if (!window) {
      return std::unexpected(window.error());
    }
    watch_target_app(*window);
    return std::optional<WindowInfo>(std::move(*window));
  }
  if (app) {
    AppNamer namer;
    std::optional<WindowInfo> hidden;
    for (auto& window : desktop.list_windows()) {
      if (!names_app(namer.identify(window), *app)) {
        continue;
      }
      if (window.visible) {
        watch_target_app(window);
        return std::optional<WindowInfo>(std::move(window));
      }
      if (!hidden) {
        hidden = std::move(window);
      }
    }
    if (hidden) {
      watch_target_app(*hidden);
      return hidden;
    }
    return std::unexpected(helper_error("APP_NOT_FOUND",
                                        fmt::format("No window of the app \"{}\" is open, so "
                                                    "nothing was done.",
                                                    *app),
                                        "List the apps again and name one of them."));
  }
  return std::optional<WindowInfo>();
}

namespace {

bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool contains(const Rect& outer, const Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

std::expected<ScreenPoint, HelperError> visible_centre(XDesktop& desktop, ElementTarget& target) {
  target.node = read_element(target.element.get(), target.node.path);
  const auto& bounds = target.node.bounds;
  if (!bounds || bounds->width <= 0 || bounds->height <= 0) {
    return std::unexpected(helper_error(
        "NOT_ON_SCREEN",
        fmt::format("The element \"{}\" has no place on the screen.", target.node.name),
        "Scroll it into view, or read the window again with get_window_state."));
  }
  // An open menu of the element's own app stands over its window and takes input at its place:
  // a menu bar's menu shows its items there, outside the window too.
  if (auto in_popup = popup_place(desktop, target, *bounds)) {
    if (!*in_popup) {
      return std::unexpected(in_popup->error());
    }
    const Rect& box = **in_popup;
    return ScreenPoint{box.x + box.width / 2, box.y + box.height / 2};
  }
  const auto placed = element_place(target, *bounds);
  if (!placed) {
    return std::unexpected(placed.error());
  }
  const ScreenPoint said{bounds->x + bounds->width / 2, bounds->y + bounds->height / 2};
  const ScreenPoint centre{placed->x + placed->width / 2, placed->y + placed->height / 2};
  const Rect& view = target.window.client;
  const auto inside = [&view](const ScreenPoint& point) {
    return point.x >= view.x && point.y >= view.y && point.x < view.x + view.width &&
           point.y < view.y + view.height;
  };
  if (!inside(centre)) {
    // The toolkit puts it inside the window, its place within the toolkit's window outside:
    // Java reports an owned dialog at its place plus its owner's, its controls where they show.
    if (inside(said)) {
      return std::unexpected(unplaceable(target, *bounds));
    }
    return std::unexpected(helper_error(
        "NOT_IN_VIEW",
        fmt::format("The element \"{}\" lies outside its window's view, so nothing was done.",
                    target.node.name),
        "Scroll its window until it shows, then read the window again with get_window_state."));
  }
  // A window moved off the screen holds its elements there: input at their point would land at
  // the screen's edge instead.
  Display* display = desktop.native();
  const int screen = DefaultScreen(display);
  if (centre.x < 0 || centre.y < 0 || centre.x >= DisplayWidth(display, screen) ||
      centre.y >= DisplayHeight(display, screen)) {
    return std::unexpected(helper_error(
        "NOT_IN_VIEW",
        fmt::format("The element \"{}\" lies off the screen, so nothing was done.",
                    target.node.name),
        "Bring its window onto the screen, then read the window again with get_window_state."));
  }
  if (!window_shows_at(desktop, target.window.id, centre.x, centre.y)) {
    return std::unexpected(helper_error(
        "ELEMENT_COVERED",
        fmt::format("The element \"{}\" is not visible at its place on the screen: another window "
                    "covers it, so nothing was done.",
                    target.node.name),
        "Bring its window to the front and try again."));
  }
  // The item of a menu drawn inside its window (Java's) may report its box at the menu's title,
  // the menu's own box, which it then overlaps without lying inside it: input at its centre
  // would reach the menu bar, not the item.
  if (const auto menu = holding_menu_box(target.element.get());
      menu && overlap(*menu, *bounds) && !contains(*menu, *bounds)) {
    return std::unexpected(helper_error(
        "NOT_AT_ITS_PLACE",
        fmt::format("The element \"{}\" reports its place at its menu's title, where it does not "
                    "show, so a click there would reach something else: nothing was done.",
                    target.node.name),
        "Click it without delivery_mode \"foreground\", or at its point on a new picture with x "
        "and y."));
  }
  return centre;
}

bool is_acting_command(std::string_view command) {
  static constexpr std::array<std::string_view, 8> kCommands = {
      "click",  "right-click", "double-click", "mouse-click",
      "scroll", "mouse-wheel", "press",        "launch"};
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end();
}

CommandResult run_acting_command(const CommandLine& line) {
  if (line.command == "click" || line.command == "right-click" || line.command == "double-click") {
    return act_on_element(line);
  }
  if (line.command == "scroll") {
    return scroll_element(line);
  }
  if (line.command == "mouse-click") {
    return mouse_click(line);
  }
  if (line.command == "mouse-wheel") {
    return mouse_wheel(line);
  }
  if (line.command == "press") {
    return press(line);
  }
  return launch_app(line);
}

}  // namespace nrv::desktop
