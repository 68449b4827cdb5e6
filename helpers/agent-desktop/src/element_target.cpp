#include "element_target.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "atspi_pipe.hpp"
#include "command_line.hpp"
#include "commands.hpp"
#include "element_reads.hpp"
#include "glib_handles.hpp"
#include "ref_store.hpp"
#include "target_app.hpp"

namespace nrv::desktop {

namespace {

// Deeper than any toolkit nests its controls; a loop of parents ends here.
constexpr int kMostAncestors = 256;
// How deep below its parent as listed, and among how many objects, an object found elsewhere than
// it reports is looked for.
constexpr int kMostWrapperLevels = 4;
constexpr int kMostWrapperNodes = 256;

// The (so) inside the variant of a Properties.Get answer.
std::optional<ObjectRef> parent_of(const Reply& reply) {
  DBusMessageIter iter;
  if (!reply || !dbus_message_iter_init(reply.get(), &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
    return std::nullopt;
  }
  DBusMessageIter value;
  dbus_message_iter_recurse(&iter, &value);
  if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRUCT) {
    return std::nullopt;
  }
  DBusMessageIter fields;
  dbus_message_iter_recurse(&value, &fields);
  const char* bus_name = nullptr;
  const char* path = nullptr;
  if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  dbus_message_iter_get_basic(&fields, &bus_name);
  if (!dbus_message_iter_next(&fields) ||
      dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH) {
    return std::nullopt;
  }
  dbus_message_iter_get_basic(&fields, &path);
  return ObjectRef{bus_name, path};
}

std::optional<std::int32_t> index_of(const Reply& reply) {
  DBusMessageIter iter;
  if (!reply || !dbus_message_iter_init(reply.get(), &iter) ||
      dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INT32) {
    return std::nullopt;
  }
  dbus_int32_t index = 0;
  dbus_message_iter_get_basic(&iter, &index);
  return index;
}

// The app on the accessibility bus with this bus name.
AccessiblePtr app_named(const std::string& bus_name) {
  AccessiblePtr desktop(atspi_get_desktop(0));
  if (!desktop) {
    return nullptr;
  }
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
  g_clear_error(&error);
  for (gint a = 0; a < apps; ++a) {
    AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), a, &error));
    g_clear_error(&error);
    if (app && object_of(app.get()).bus_name == bus_name) {
      return app;
    }
  }
  return nullptr;
}

// The element and its ancestors below the app's root, the top-level one first, each with the
// index it reports in its parent: asked of the element and each ancestor in turn. The line ends
// early at an ancestor whose parent has no place of its own (LibreOffice names such an object as
// its windows' contents' parent, and lists the window under its app as another). Nothing when
// the element is gone.
std::optional<std::vector<std::pair<ObjectRef, int>>> ancestry_of(const ObjectRef& element,
                                                                  Clock::time_point deadline) {
  std::vector<std::pair<ObjectRef, int>> line;
  ObjectRef at = element;
  for (int step = 0; step < kMostAncestors; ++step) {
    CallPipe pipe(atspi_get_a11y_bus(), deadline, kAccessibilityCallLimit);
    std::optional<ObjectRef> parent;
    std::optional<std::int32_t> index;
    pipe.get_property(at, kAccessibleInterface, "Parent",
                      [&parent](const Reply& reply) { parent = parent_of(reply); });
    pipe.call(at, kAccessibleInterface, "GetIndexInParent", {},
              [&index](const Reply& reply) { index = index_of(reply); });
    pipe.run();
    if (!parent || !index || *index < 0 || parent->bus_name != element.bus_name) {
      if (step == 0) {
        return std::nullopt;
      }
      break;
    }
    line.emplace_back(at, *index);
    if (parent->path == kAppRootPath) {
      break;
    }
    at = std::move(*parent);
  }
  std::reverse(line.begin(), line.end());
  return line;
}

// `wanted` below `from`: the child at the index it reports when that is the one, else found among
// the children and their insides a few levels down, since an app may list an object under other
// parents and places than the object itself reports (LibreOffice puts its windows' contents
// inside panels of the toolkit's). The indexes taken are appended to `path`.
AccessiblePtr find_below(AtspiAccessible* from, const ObjectRef& wanted, int index,
                         std::vector<int>& path) {
  {
    ErrorSlot error;
    AccessiblePtr child(atspi_accessible_get_child_at_index(from, index, error.out()));
    if (child && !error && object_of(child.get()) == wanted) {
      path.push_back(index);
      return child;
    }
  }
  struct Step {
    AccessiblePtr node;
    std::vector<int> path;
  };
  std::vector<Step> level;
  level.push_back(Step{AccessiblePtr(static_cast<AtspiAccessible*>(g_object_ref(from))), {}});
  int asked = 0;
  for (int depth = 0; depth < kMostWrapperLevels && !level.empty(); ++depth) {
    std::vector<Step> next;
    for (const Step& step : level) {
      ErrorSlot error;
      const gint count = atspi_accessible_get_child_count(step.node.get(), error.out());
      for (gint i = 0; !error && i < count && asked < kMostWrapperNodes; ++i, ++asked) {
        ErrorSlot child_error;
        AccessiblePtr child(
            atspi_accessible_get_child_at_index(step.node.get(), i, child_error.out()));
        if (!child || child_error) {
          continue;
        }
        std::vector<int> taken = step.path;
        taken.push_back(i);
        if (object_of(child.get()) == wanted) {
          path.insert(path.end(), taken.begin(), taken.end());
          return child;
        }
        next.push_back(Step{std::move(child), std::move(taken)});
      }
    }
    level = std::move(next);
  }
  return nullptr;
}

// The element found from its app down, through its ancestors, with the child indexes from the
// window's frame to it. Nothing when it is gone or no longer in the app's tree.
std::optional<std::pair<AccessiblePtr, std::vector<int>>> element_in_app(
    const ObjectRef& element, Clock::time_point deadline) {
  const auto line = ancestry_of(element, deadline);
  if (!line || line->empty()) {
    return std::nullopt;
  }
  AccessiblePtr node = app_named(element.bus_name);
  std::vector<int> place;
  for (const auto& [object, index] : *line) {
    if (!node) {
      return std::nullopt;
    }
    node = find_below(node.get(), object, index, place);
  }
  if (!node || place.empty()) {
    return std::nullopt;
  }
  return std::pair{std::move(node), std::vector<int>(place.begin() + 1, place.end())};
}

// The element reached from the window's frame by the child indexes the read took, when it is the
// very object read there. LibreOffice reports parents for the Name Box and the input line that
// it lists nowhere, so that they are not found from their reported ancestors.
std::optional<std::pair<AccessiblePtr, std::vector<int>>> element_at_place(
    const WindowInfo& window, const ObjectRef& element, const std::vector<int>& place,
    Clock::time_point deadline) {
  auto frame = frame_of(window, deadline);
  if (!frame) {
    return std::nullopt;
  }
  AccessiblePtr node = element_at_path(frame->get(), place);
  if (!node || !within(deadline) || object_of(node.get()) != element) {
    return std::nullopt;
  }
  return std::pair{std::move(node), place};
}

// The cell at its row and column of the sheet; null when the sheet has no such cell.
AccessiblePtr cell_of(AtspiAccessible* sheet, const CellPlace& cell) {
  GObjectPtr<AtspiTable> table(atspi_accessible_get_table_iface(sheet));
  if (!table) {
    return nullptr;
  }
  ErrorSlot error;
  AccessiblePtr found(
      atspi_table_get_accessible_at(table.get(), cell.row, cell.column, error.out()));
  return error ? nullptr : std::move(found);
}

// An element made anew on every ask has no lasting identity of its own: it is its parent's child
// at the index read, the parent found as any lasting element is (an app may put a list into new
// containers while the list and its items stay, as Swing does around an open drop-down's list);
// else the one at its place from the window's frame. Either way it is it only when its role and
// name are the same (checked by the caller).
std::optional<std::pair<AccessiblePtr, std::vector<int>>> made_anew_in(const WindowInfo& window,
                                                                       const RefTarget& stored,
                                                                       Clock::time_point deadline) {
  if (stored.place.empty()) {
    return std::nullopt;
  }
  const ObjectRef holder{stored.bus_name, stored.object_path};
  const std::vector<int> holder_place(stored.place.begin(), stored.place.end() - 1);
  auto parent = element_at_place(window, holder, holder_place, deadline);
  if (!parent) {
    parent = element_in_app(holder, deadline);
  }
  if (parent) {
    ErrorSlot error;
    AccessiblePtr child(
        atspi_accessible_get_child_at_index(parent->first.get(), stored.place.back(), error.out()));
    if (child && !error) {
      parent->second.push_back(stored.place.back());
      return std::pair{std::move(child), std::move(parent->second)};
    }
  }
  auto frame = frame_of(window, deadline);
  if (!frame) {
    return std::nullopt;
  }
  AccessiblePtr node = element_at_path(frame->get(), stored.place);
  if (!node) {
    return std::nullopt;
  }
  return std::pair{std::move(node), stored.place};
}

// Whether the element is out of sight and not merely scrolled away, judged as a read judges it:
// by the app's showing marks along the way from the window's frame to it.
bool out_of_sight(const ElementTarget& target, Clock::time_point deadline) {
  const std::vector<int>& place = target.node.path;
  if (place.empty()) {
    return false;  // the window itself
  }
  auto frame = frame_of(target.window, deadline);
  if (!frame) {
    return false;
  }
  AtspiAccessible* element = target.element.get();
  const std::vector<std::string> frame_states = state_names(frame->get());
  // Only toolkits whose marks are true to what shows are judged (GTK 3, Qt). An app that marks not
  // even its shown window as showing marks nothing so; an element of another app (an embedded page)
  // is not judged by this app's toolkit.
  if (!toolkit_marks_hidden(element) ||
      (!has_state(frame_states, "showing") && !has_state(frame_states, "iconified")) ||
      object_of(element).bus_name != object_of(frame->get()).bus_name) {
    return false;
  }
  // Its ancestors, the frame first.
  std::vector<Sight> line{
      Sight{atspi_accessible_get_role(frame->get(), nullptr), has_state(frame_states, "showing")}};
  // Whether each of them says anything of its sight: showing or visible.
  std::vector<bool> told{true};
  AccessiblePtr at(static_cast<AtspiAccessible*>(g_object_ref(frame->get())));
  for (std::size_t i = 0; i + 1 < place.size(); ++i) {
    ErrorSlot error;
    AccessiblePtr child(atspi_accessible_get_child_at_index(at.get(), place[i], error.out()));
    if (!child || error) {
      return false;
    }
    const std::vector<std::string> states = state_names(child.get());
    line.push_back(
        Sight{atspi_accessible_get_role(child.get(), nullptr), has_state(states, "showing")});
    told.push_back(has_state(states, "showing") || has_state(states, "visible"));
    at = std::move(child);
  }
  // Inside a part hidden from the person (neither showing nor visible), as a read judges it:
  // Qt keeps the items of a closed panel's combo box marked showing.
  const bool hides_with_parts = toolkit_hides_with_its_parts(element);
  for (std::size_t i = 1; hides_with_parts && i < told.size(); ++i) {
    if (!told[i]) {
      return true;
    }
  }
  // Out of sight with the part that holds it, up to one that shows: a part on the way that says
  // nothing of its sight (LibreOffice's combo box around its Name Box, which shows) leaves it
  // unjudged.
  for (std::size_t i = line.size(); i-- > 0 && !line[i].showing;) {
    if (!told[i]) {
      return false;
    }
  }
  const bool in_menu = line.back().role && is_menu_role(static_cast<AtspiRole>(*line.back().role));
  if (!hidden_by_states(target.node.states, true, in_menu)) {
    return false;
  }
  const std::optional<std::uint32_t> role = atspi_accessible_get_role(element, nullptr);
  return !scrolled_away(role, [&line](int up) -> std::optional<Sight> {
    if (up < 0 || static_cast<std::size_t>(up) >= line.size()) {
      return std::nullopt;
    }
    return line[line.size() - 1 - static_cast<std::size_t>(up)];
  });
}

// GTK 4 marks no element below its window as showing: what does not show is told by its box,
// which has no size, lies outside its window, or lies under an ancestor without size (an
// infobar's buttons inside its closed revealer). A box of all zeros is an object that is no
// widget (a stack's page), which says nothing of sight.
bool shows_no_box(const ElementTarget& target, Clock::time_point deadline) {
  const std::vector<int>& place = target.node.path;
  if (place.empty() || !toolkit_of(target.element.get()).window_relative) {
    return false;
  }
  auto frame = frame_of(target.window, deadline);
  if (!frame) {
    return false;
  }
  const auto window = extents_of(frame->get());
  const auto empty = [](const std::optional<Rect>& box) {
    return box && (box->width <= 0 || box->height <= 0) &&
           !(box->x == 0 && box->y == 0 && box->width == 0 && box->height == 0);
  };
  AccessiblePtr at(static_cast<AtspiAccessible*>(g_object_ref(frame->get())));
  for (std::size_t i = 0; i < place.size(); ++i) {
    ErrorSlot error;
    AccessiblePtr child(atspi_accessible_get_child_at_index(at.get(), place[i], error.out()));
    if (!child || error) {
      return false;
    }
    const auto box = extents_of(child.get());
    if (empty(box)) {
      return true;
    }
    at = std::move(child);
  }
  const auto& box = target.node.bounds;
  if (window && box && box->width > 0 && box->height > 0 && window->width > 0 &&
      window->height > 0) {
    return box->x + box->width <= window->x || box->y + box->height <= window->y ||
           box->x >= window->x + window->width || box->y >= window->y + window->height;
  }
  return false;
}

}  // namespace

std::expected<void, HelperError> refuse_disabled(const ElementTarget& target,
                                                 std::string_view not_done) {
  // Neither enabled nor sensitive: GTK 4 marks its usable elements sensitive alone, which is no
  // reason to refuse.
  if (!has_state(target.node.states, "disabled")) {
    return {};
  }
  return std::unexpected(helper_error(
      "ELEMENT_DISABLED",
      fmt::format("The element \"{}\" ({}) is greyed out, so nothing was done: it was not {}.",
                  target.node.name, target.node.role, not_done),
      "Read the window again with get_window_state: do first what makes it available."));
}

std::expected<void, HelperError> refuse_hidden(const ElementTarget& target,
                                               std::string_view not_done,
                                               Clock::time_point deadline) {
  // Its action would answer done with nothing done: nothing a person sees was acted on.
  if (hidden_from_person(target.element.get(), target.node.states)) {
    return std::unexpected(helper_error(
        "ELEMENT_HIDDEN",
        fmt::format("The element \"{}\" ({}) is hidden: it does not show in its window, so it "
                    "was not {}.",
                    target.node.name, target.node.role, not_done),
        "Read the window again and act on what shows, or first open what holds it."));
  }
  if (shows_no_box(target, deadline)) {
    return std::unexpected(helper_error(
        "ELEMENT_HIDDEN",
        fmt::format("The element \"{}\" ({}) does not show: it has no size in its window or lies "
                    "outside it, so it was not {}.",
                    target.node.name, target.node.role, not_done),
        "Read the window again with get_window_state and act on what shows."));
  }
  if (out_of_sight(target, deadline)) {
    return std::unexpected(helper_error(
        "ELEMENT_HIDDEN",
        fmt::format("The element \"{}\" ({}) does not show: its app marks it as out of sight "
                    "(behind another tab, in a closed menu or a collapsed part), so it was not {}.",
                    target.node.name, target.node.role, not_done),
        "Read the window again with get_window_state and act on what shows; first open the tab "
        "or part that holds it, or scroll to it."));
  }
  return {};
}

HelperError stale_ref_error() {
  return helper_error(
      "STALE_REF",
      "That element is no longer there as it was read: its window closed or it changed.",
      "Read the window again with get_window_state and use its new element tokens.");
}

std::expected<ElementTarget, HelperError> resolve_ref(XDesktop& desktop, std::string_view session,
                                                      std::string_view ref,
                                                      Clock::time_point deadline) {
  auto looked_up = RefStore::look_up(default_state_folder(), session, ref);
  if (!looked_up) {
    return std::unexpected(looked_up.error());
  }
  if (!*looked_up) {
    return std::unexpected(stale_ref_error());
  }
  const RefTarget& stored = **looked_up;
  auto id = parse_window_id(stored.window);
  if (!id) {
    return std::unexpected(stale_ref_error());
  }
  auto window = desktop.window(*id);
  if (!window || window->pid.value_or(0) != stored.pid) {
    return std::unexpected(stale_ref_error());
  }
  watch_target_app(*window);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto connected = connect_accessibility(
          std::clamp(left, std::chrono::milliseconds(1), kAccessibilityCallLimit));
      !connected) {
    return std::unexpected(connected.error());
  }
  // The element is found where the read found it, when it is still the same object there; else
  // by its own identity, wherever it stands now, the way there through libatspi being the one
  // that the app reports at this moment.
  const ObjectRef identity{stored.bus_name, stored.object_path};
  auto found = stored.anew ? made_anew_in(*window, stored, deadline)
                           : element_at_place(*window, identity, stored.place, deadline);
  if (!found && !stored.anew) {
    found = element_in_app(identity, deadline);
  }
  if (!found) {
    return std::unexpected(stale_ref_error());
  }
  auto& [element, place] = *found;
  if (stored.cell) {
    // A cell is made anew whenever asked: its sheet gives the one at its row and column now,
    // and its name (its column and row, "B2") says it is the cell read.
    element = cell_of(element.get(), *stored.cell);
    if (!element) {
      return std::unexpected(stale_ref_error());
    }
    ErrorSlot error;
    place.push_back(std::max(atspi_accessible_get_index_in_parent(element.get(), error.out()), 0));
  }
  ElementNode node = read_element(element.get(), place);
  if (node.role != stored.role || compared_name(node.name) != stored.name) {
    return std::unexpected(stale_ref_error());
  }
  return ElementTarget{std::move(*window), std::move(element), std::move(node)};
}

}  // namespace nrv::desktop
