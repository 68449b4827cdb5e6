#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "accessible_tree.hpp"
#include "acting.hpp"
#include "app_names.hpp"
#include "dialog_question.hpp"
#include "element_reads.hpp"
#include "glib_handles.hpp"
#include "input_commands.hpp"
#include "nrv/base/text.hpp"
#include "png_file.hpp"
#include "pointer_arguments.hpp"
#include "ref_store.hpp"
#include "target_app.hpp"
#include "window_activation.hpp"
#include "window_picture.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

namespace {

Json rect_json(const Rect& rect) {
  return Json{{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

Clock::time_point deadline_of(const CommandLine& line) {
  auto budget = budget_of(line);
  if (const auto given = line.option("--timeout-ms")) {
    if (const auto ms = parse_bounded("--timeout-ms", *given, 1, 600'000)) {
      budget = std::min(budget, std::chrono::milliseconds(*ms));
    }
  }
  return Clock::now() + budget;
}

std::expected<void, HelperError> check_timeout_option(const CommandLine& line) {
  if (const auto given = line.option("--timeout-ms")) {
    if (auto ms = parse_bounded("--timeout-ms", *given, 1, 600'000); !ms) {
      return std::unexpected(ms.error());
    }
  }
  return {};
}

Json not_granted(std::string message) {
  return Json{{"accessibility", Json{{"state", "denied"}, {"message", std::move(message)}}}};
}

CommandResult permissions() {
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  const bool wayland = session_type != nullptr && std::string_view(session_type) == "wayland";
  auto desktop = XDesktop::open();
  if (!desktop) {
    return wayland ? not_granted(
                         "This is a Wayland session without an X display: computer "
                         "control needs X11 (log in to an X11 session).")
                   : not_granted(desktop.error().message +
                                 " Computer control needs an X11 "
                                 "desktop session.");
  }
  if (wayland && desktop->list_windows().empty()) {
    return not_granted(
        "This is a Wayland session: its windows are not visible through X11, so "
        "computer control cannot see them (log in to an X11 session).");
  }
  if (auto connected = connect_accessibility(kAccessibilityCallLimit); !connected) {
    return not_granted(connected.error().message);
  }
  if (auto answers = accessibility_answers(); !answers) {
    return not_granted(answers.error().message +
                       " Turn on the desktop's accessibility support (at-spi).");
  }
  return Json{{"accessibility", Json{{"state", "granted"}}},
              {"window_manager", desktop->has_window_manager()}};
}

CommandResult list_displays() {
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  Json out = Json::array();
  int index = 0;
  for (const auto& display : desktop->displays()) {
    out.push_back(Json{{"id", index++},
                       {"name", display.name},
                       {"is_primary", display.primary},
                       {"bounds", rect_json(display.bounds)}});
  }
  return out;
}

struct NamedWindow {
  WindowInfo window;
  AppIdentity app;
};

std::vector<NamedWindow> named_windows(XDesktop& desktop, AppNamer& namer,
                                       bool with_popups = false) {
  std::vector<NamedWindow> out;
  std::vector<WindowInfo> windows = with_popups ? desktop.popups() : std::vector<WindowInfo>{};
  for (auto& window : desktop.list_windows()) {
    windows.push_back(std::move(window));
  }
  for (auto& window : windows) {
    AppIdentity app = namer.identify(window);
    out.push_back(NamedWindow{std::move(window), std::move(app)});
  }
  return out;
}

CommandResult list_windows(const CommandLine& line) {
  if (auto checked = check_timeout_option(line); !checked) {
    return std::unexpected(checked.error());
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  AppNamer namer;
  const auto app_filter = line.option("--app");
  Json out = Json::array();
  // The open popups first: they stand over every window.
  for (const auto& [window, app] : named_windows(*desktop, namer, true)) {
    if (app_filter && !names_app(app, *app_filter)) {
      continue;
    }
    Json listed{{"id", window_id_text(window.id)},
                {"pid", window.pid ? Json(*window.pid) : Json(nullptr)},
                {"app_name", app.name},
                {"title", window.title},
                {"visible", window.visible},
                {"is_focused", window.focused},
                {"bounds", rect_json(window.bounds)}};
    // What kind of app its desktop entry makes it, for the approval guard.
    if (const std::string category = category_text(app.category); !category.empty()) {
      listed["app_category"] = category;
    }
    if (!app.other_names.empty()) {
      listed["app_other_names"] = app.other_names;
    }
    // A splash screen is never the window to answer for its app.
    if (window.splash) {
      listed["splash"] = true;
    }
    if (!window.popup.empty()) {
      listed["popup"] = window.popup;
      if (window.owner != 0) {
        listed["owner"] = window_id_text(window.owner);
      }
    }
    out.push_back(std::move(listed));
  }
  return out;
}

CommandResult list_apps() {
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  AppNamer namer;
  Json apps = Json::array();
  std::vector<std::string> seen;
  for (const auto& [window, app] : named_windows(*desktop, namer)) {
    const std::string key = window.pid ? fmt::format("pid {}", *window.pid) : "name " + app.name;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      continue;
    }
    seen.push_back(key);
    Json entry{{"name", app.name},
               {"presentation", "regular"},
               {"bundle_id", app.desktop_id.empty() ? Json(nullptr) : Json(app.desktop_id)}};
    if (window.pid) {
      entry["pid"] = *window.pid;
    }
    apps.push_back(std::move(entry));
  }
  return Json{{"apps", std::move(apps)}};
}

CommandResult screenshot(const CommandLine& line) {
  const auto screen = line.option("--screen");
  const auto window_id = line.option("--window-id");
  if (screen.has_value() == window_id.has_value()) {
    return std::unexpected(helper_error("INVALID_ARGS",
                                        "screenshot takes either --screen or --window-id.",
                                        "Pass --screen 0 or --window-id w-<id>, then the path."));
  }
  std::uint64_t id = 0;
  std::int64_t screen_index = 0;
  if (window_id) {
    auto parsed = parse_window_id(*window_id);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    id = *parsed;
  } else {
    auto parsed = parse_bounded("--screen", *screen, 0, 63);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    screen_index = *parsed;
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  Rect area;
  std::optional<WindowInfo> window;
  if (window_id) {
    auto found = desktop->window(id);
    if (!found) {
      return std::unexpected(found.error());
    }
    window = std::move(*found);
    area = window->bounds;
  } else {
    const auto displays = desktop->displays();
    if (screen_index >= static_cast<std::int64_t>(displays.size())) {
      return std::unexpected(helper_error(
          "DISPLAY_NOT_FOUND", fmt::format("There is no screen {}.", screen_index),
          fmt::format("Screens are numbered from 0 (the primary) to {}.", displays.size() - 1)));
    }
    area = displays[static_cast<std::size_t>(screen_index)].bounds;
  }
  const std::filesystem::path path = line.positionals.front();
  // A window's picture shows the window's own pixels, not whatever covers its place.
  const auto written = write_png_file(path, area.width, area.height, [&](const RowSink& sink) {
    return window ? capture_window(*desktop, *window, area, sink) : desktop->capture(area, sink);
  });
  if (!written) {
    return std::unexpected(written.error());
  }
  return Json{{"path", path.string()},
              {"width", area.width},
              {"height", area.height},
              {"bounds", rect_json(area)}};
}

// The window of --window-id and its app, with the accessibility bus reached.
struct NamedWindowOnBus {
  WindowInfo window;
  AppIdentity app;
};

std::expected<NamedWindowOnBus, HelperError> window_on_bus(const CommandLine& line,
                                                           Clock::time_point deadline) {
  const auto given = line.option("--window-id");
  if (!given) {
    return std::unexpected(helper_error("INVALID_ARGS", "This command needs --window-id.",
                                        "Pass --window-id w-<id> from list-windows."));
  }
  auto id = parse_window_id(*given);
  if (!id) {
    return std::unexpected(id.error());
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  auto window = desktop->window(*id);
  if (!window) {
    return std::unexpected(window.error());
  }
  watch_target_app(*window);
  AppNamer namer;
  AppIdentity app = namer.identify(*window);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto connected = connect_accessibility(
      std::clamp(left, std::chrono::milliseconds(1), kAccessibilityCallLimit));
  if (!connected) {
    return std::unexpected(connected.error());
  }
  return NamedWindowOnBus{std::move(*window), std::move(app)};
}

// The window and its frame on the accessibility bus, for the commands that find and act on
// elements through libatspi.
struct ElementSource {
  WindowInfo window;
  AppIdentity app;
  AccessiblePtr frame;  // null when the window's app shows no tree
  HelperError why_no_tree;
};

std::expected<ElementSource, HelperError> element_source(const CommandLine& line,
                                                         Clock::time_point deadline) {
  auto named = window_on_bus(line, deadline);
  if (!named) {
    return std::unexpected(named.error());
  }
  auto frame = frame_of(named->window, deadline);
  if (!frame && frame.error().code != "ELEMENT_TREE_UNAVAILABLE") {
    return std::unexpected(frame.error());
  }
  if (!frame) {
    return ElementSource{std::move(named->window), std::move(named->app), nullptr, frame.error()};
  }
  return ElementSource{std::move(named->window), std::move(named->app), std::move(*frame), {}};
}

// Elements that want a ref, and the window whose read found them.
struct RefGroup {
  const WindowInfo* window = nullptr;
  std::vector<ElementNode*> nodes;
};

// Gives the elements that want one their refs, recorded in the session's store.
std::expected<void, HelperError> record_refs(const CommandLine& line,
                                             const std::vector<RefGroup>& groups) {
  const auto session = line.option("--session");
  if (!session) {
    return {};  // without a session nothing is kept, and no element carries a ref
  }
  auto store = RefStore::open(default_state_folder(), *session);
  if (!store) {
    return std::unexpected(store.error());
  }
  for (const RefGroup& group : groups) {
    const WindowInfo& window = *group.window;
    for (ElementNode* node : group.nodes) {
      if (node->object.bus_name.empty() || node->object.path.empty()) {
        node->wants_ref = false;  // nothing to find it again by
        continue;
      }
      RefTarget target{.window = window_id_text(window.id),
                       .pid = window.pid.value_or(0),
                       .bus_name = node->object.bus_name,
                       .object_path = node->object.path,
                       .role = node->role,
                       .name = compared_name(node->name),
                       .place = node->path,
                       .cell = std::nullopt,
                       .anew = has_state(node->states, "transient")};
      if (target.anew && !node->holder.path.empty() &&
          node->holder.bus_name == node->object.bus_name && !node->path.empty()) {
        target.object_path = node->holder.path;
      }
      if (node->cell && !node->path.empty()) {
        target.object_path = node->cell->sheet.path;
        target.place.pop_back();
        target.cell = node->cell->place;
        target.anew = false;
      }
      node->ref_id = store->assign(target);
    }
  }
  return store->save();
}

std::expected<void, HelperError> record_refs(const CommandLine& line, const WindowInfo& window,
                                             std::vector<ElementNode*> nodes) {
  return record_refs(line, std::vector<RefGroup>{RefGroup{&window, std::move(nodes)}});
}

// The frame of an open popup on the accessibility bus: the frame of its app that stands where it
// stands. A popup's title is its app's name, which a window of the app may carry too.
std::expected<BusFrame, HelperError> popup_frame(WindowInfo popup, Clock::time_point deadline) {
  popup.title.clear();
  return frame_on_bus(popup, deadline, kAccessibilityCallLimit);
}

void objects_in(const ElementNode& node, std::set<std::pair<std::string, std::string>>& out) {
  out.emplace(node.object.bus_name, node.object.path);
  for (const auto& child : node.children) {
    objects_in(child, out);
  }
}

// What the popup's read stands for in its window's read: the open menu or list, so named.
void name_popup(ElementNode& root, const WindowInfo& popup) {
  if (popup.popup == "menu") {
    root.role = "menu";
    root.name = root.name.empty() ? "Open menu" : root.name;
  } else if (popup.popup == "list") {
    root.role = "listbox";
    root.name = root.name.empty() ? "Open list" : root.name;
  } else if (root.name.empty()) {
    root.name = "Open popup";
  }
}

// The open popups of the window's app that show as windows of their own on the accessibility bus
// (a context menu, a Java menu larger than its window), each read as its own tree. A menu bar's
// menus are read in the window's own tree already.
std::vector<std::pair<WindowInfo, WalkResult>> popup_reads(XDesktop& desktop,
                                                           const WindowInfo& window,
                                                           const BusFrame& frame,
                                                           const ElementNode& read,
                                                           WalkLimits limits) {
  std::vector<std::pair<WindowInfo, WalkResult>> out;
  if (!window.popup.empty() || !window.pid) {
    return out;
  }
  std::set<std::pair<std::string, std::string>> read_objects;
  objects_in(read, read_objects);
  for (auto& popup : desktop.popups()) {
    if (popup.pid != window.pid || (popup.owner != 0 && popup.owner != window.id) ||
        Clock::now() >= limits.deadline) {
      continue;
    }
    auto found = popup_frame(popup, limits.deadline);
    if (!found || found->frame == frame.frame ||
        read_objects.contains({found->frame.bus_name, found->frame.path})) {
      continue;
    }
    WalkResult walk = walk_tree(*found, limits, kAccessibilityCallLimit);
    if (walk.nodes == 0 ||
        read_objects.contains({walk.root.object.bus_name, walk.root.object.path})) {
      continue;
    }
    name_popup(walk.root, popup);
    out.emplace_back(std::move(popup), std::move(walk));
  }
  return out;
}

CommandResult snapshot(const CommandLine& line) {
  if (auto checked = check_timeout_option(line); !checked) {
    return std::unexpected(checked.error());
  }
  WalkLimits limits;
  if (const auto given = line.option("--max-nodes")) {
    auto parsed = parse_bounded("--max-nodes", *given, 1, 20'000);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    limits.max_nodes = static_cast<int>(*parsed);
  }
  const auto deadline = deadline_of(line);
  limits.deadline = deadline;
  auto source = window_on_bus(line, deadline);
  if (!source) {
    return std::unexpected(source.error());
  }
  auto frame = source->window.popup.empty()
                   ? frame_on_bus(source->window, deadline, kAccessibilityCallLimit)
                   : popup_frame(source->window, deadline);
  if (!frame && frame.error().code != "ELEMENT_TREE_UNAVAILABLE") {
    return std::unexpected(frame.error());
  }
  // A window whose app shows no tree (one that announces none, or a Chromium or Electron app
  // while no assistive technology runs) still reads as the window alone, so that the engine
  // goes on to its picture: the assistant then works with pictures and points.
  WalkResult walk;
  if (frame) {
    walk = walk_tree(*frame, limits, kAccessibilityCallLimit);
    if (walk.nodes == 0) {
      // The window's element never said what it is (an app that hangs): it reads as the
      // window, marked as cut short.
      walk.root.role = "window";
      walk.root.name = reported_name(source->window.title);
      walk.truncated = true;
    }
  } else {
    walk.root.role = "window";
    walk.root.name = source->window.title;
  }
  std::vector<std::pair<WindowInfo, WalkResult>> popups;
  if (frame) {
    if (auto desktop = XDesktop::open()) {
      popups = popup_reads(*desktop, source->window, *frame, walk.root, limits);
    }
  }
  std::vector<RefGroup> groups;
  groups.push_back(RefGroup{&source->window, {}});
  collect_ref_wanting(walk.root, groups.back().nodes);
  for (auto& [popup, read] : popups) {
    groups.push_back(RefGroup{&popup, {}});
    collect_ref_wanting(read.root, groups.back().nodes);
  }
  if (auto recorded = record_refs(line, groups); !recorded) {
    return std::unexpected(recorded.error());
  }
  std::size_t wanting = 0;
  for (const auto& group : groups) {
    wanting += group.nodes.size();
  }
  // The open popups after the window's own elements, as the last of its children.
  for (auto& [popup, read] : popups) {
    walk.nodes += read.nodes;
    walk.truncated = walk.truncated || read.truncated;
    walk.root.children.push_back(std::move(read.root));
  }
  mark_dialog_buttons(walk.root);
  Json out{
      {"tree", tree_json(walk.root)},
      {"app", source->app.name},
      {"window", Json{{"id", window_id_text(source->window.id)},
                      {"title", source->window.title},
                      {"pid", source->window.pid ? Json(*source->window.pid) : Json(nullptr)}}},
      {"truncated", walk.truncated},
      {"node_count", walk.nodes},
      {"ref_count", line.option("--session") ? wanting : 0}};
  if (!frame) {
    out["tree_unavailable"] = frame.error().message;
  }
  return out;
}

// The question of the asking dialog the focused element lies in and, for a one-line text field
// there, the button Enter presses.
void describe_focus_dialog(AtspiAccessible* frame, ElementNode& match, Clock::time_point deadline) {
  AccessiblePtr element = element_at_path(frame, match.path);
  if (!element) {
    return;
  }
  auto facts = dialog_around(element.get(), deadline);
  if (!facts) {
    return;
  }
  match.dialog = std::move(facts->question);
  if (match.role == "textbox" && !has_state(match.states, "multi-line")) {
    match.default_button = std::move(facts->default_button);
  }
}

CommandResult find(const CommandLine& line) {
  if (auto checked = check_timeout_option(line); !checked) {
    return std::unexpected(checked.error());
  }
  std::vector<StateCondition> conditions;
  for (const auto& text : line.all("--state")) {
    auto condition = parse_state_condition(text);
    if (!condition) {
      return std::unexpected(condition.error());
    }
    conditions.push_back(std::move(*condition));
  }
  if (conditions.empty()) {
    return std::unexpected(helper_error("INVALID_ARGS", "find needs at least one --state.",
                                        "Pass --state focused=true."));
  }
  std::size_t limit = 10;
  if (const auto given = line.option("--limit")) {
    auto parsed = parse_bounded("--limit", *given, 1, 100);
    if (!parsed) {
      return std::unexpected(parsed.error());
    }
    limit = static_cast<std::size_t>(*parsed);
  }
  const auto deadline = deadline_of(line);
  auto source = element_source(line, deadline);
  if (!source) {
    return std::unexpected(source.error());
  }
  if (!source->frame) {
    return std::unexpected(source->why_no_tree);
  }
  WalkLimits limits;
  limits.max_nodes = 5000;
  limits.deadline = deadline;
  const bool focus_search =
      std::any_of(conditions.begin(), conditions.end(),
                  [](const StateCondition& c) { return c.wanted && c.state == "focused"; });
  // While a dialog of the app waits for an answer, the keys pressed in any of its windows go
  // to that dialog's focus, not to the focus the window keeps behind it.
  AccessiblePtr over = focus_search ? modal_over(source->frame.get(), deadline) : nullptr;
  AtspiAccessible* searched = over ? over.get() : source->frame.get();
  FindResult found = find_elements(searched, conditions, limit, limits);
  std::vector<ElementNode*> nodes;
  for (auto& match : found.matches) {
    if (focus_search) {
      describe_focus_dialog(searched, match, deadline);
    }
    // A match in another window than the one named has no ref: a ref keeps its window.
    if (!over) {
      nodes.push_back(&match);
    }
  }
  if (auto recorded = record_refs(line, source->window, nodes); !recorded) {
    return std::unexpected(recorded.error());
  }
  Json matches = Json::array();
  for (const auto& match : found.matches) {
    matches.push_back(match_json(match));
  }
  return Json{
      {"matches", std::move(matches)},
      {"truncated", found.truncated},
      {"app", source->app.name},
      {"window", Json{{"id", window_id_text(source->window.id)}, {"title", source->window.title}}}};
}

// The element that shows at a screen point, the deepest the window's app names there: what a
// middle click at the point would paste into. Only read, never acted on.
CommandResult element_at(const CommandLine& line) {
  if (auto checked = check_timeout_option(line); !checked) {
    return std::unexpected(checked.error());
  }
  auto point = xy_argument(line);
  if (!point) {
    return std::unexpected(point.error());
  }
  const auto deadline = deadline_of(line);
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  std::optional<WindowInfo> shown;
  for (WindowInfo& window : desktop->list_windows()) {
    if (window_shows_at(*desktop, window.id, point->x, point->y)) {
      shown = std::move(window);
      break;
    }
  }
  if (!shown) {
    return Json{{"element", nullptr}, {"window", nullptr}};
  }
  Json window{{"id", window_id_text(shown->id)}, {"title", shown->title}};
  auto frame = frame_of(*shown, deadline);
  if (!frame) {
    return Json{{"element", nullptr}, {"window", std::move(window)}};
  }
  // Down from the window to the deepest child that covers the point; a loop in a broken tree
  // ends at the depth cap.
  AccessiblePtr current = std::move(*frame);
  for (int depth = 0; depth < WalkLimits{}.max_depth && within(deadline); ++depth) {
    GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(current.get()));
    if (!component) {
      break;
    }
    ErrorSlot error;
    AccessiblePtr child(atspi_component_get_accessible_at_point(
        component.get(), static_cast<gint>(point->x), static_cast<gint>(point->y),
        ATSPI_COORD_TYPE_SCREEN, error.out()));
    if (!child || error || child.get() == current.get()) {
      break;
    }
    current = std::move(child);
  }
  const ElementNode node = read_node(current.get(), {}, false);
  return Json{{"element", Json{{"role", node.role}, {"name", node.name}}},
              {"window", std::move(window)}};
}

}  // namespace

namespace {

std::chrono::milliseconds own_budget_of(const CommandLine& line) {
  if (line.command == "launch") {
    return kLaunchBudget;
  }
  if (line.command.starts_with("clipboard-")) {
    return kClipboardBudget;
  }
  return line.command == "permissions" ? kPermissionsBudget : kCommandBudget;
}

}  // namespace

// Tests shorten every command's budget through the environment, to see an overrun answered
// without waiting for it.
std::chrono::milliseconds budget_of(const CommandLine& line) {
  const auto budget = own_budget_of(line);
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_BUDGET_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_BUDGET_MS", given, 1, budget.count())) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return budget;
}

void arm_command_alarm(std::chrono::milliseconds budget) {
  ::alarm(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(budget).count() + 1));
}

CommandResult run_command(const CommandLine& line) {
  if (line.command == "permissions") {
    return permissions();
  }
  if (line.command == "list-displays") {
    return list_displays();
  }
  if (line.command == "list-windows") {
    return list_windows(line);
  }
  if (line.command == "list-apps") {
    return list_apps();
  }
  if (line.command == "screenshot") {
    return screenshot(line);
  }
  if (line.command == "snapshot") {
    return snapshot(line);
  }
  if (line.command == "find") {
    return find(line);
  }
  if (line.command == "element-at") {
    return element_at(line);
  }
  if (is_acting_command(line.command)) {
    return run_acting_command(line);
  }
  if (is_input_command(line.command)) {
    return run_input_command(line);
  }
  return std::unexpected(helper_error(
      "UNKNOWN_COMMAND", fmt::format("This helper has no command \"{}\".", line.command)));
}

}  // namespace nrv::desktop
