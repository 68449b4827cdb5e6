#include <atspi/atspi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "accessible_tree.hpp"
#include "app_answer.hpp"
#include "atspi_pipe.hpp"
#include "element_reads.hpp"
#include "glib_handles.hpp"
#include "toolkit_modules.hpp"

namespace nrv::desktop {

namespace {

HelperError no_process_error(const WindowInfo& window) {
  return helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} does not say which process shows it.", window.id),
      "Use a screenshot of the window instead.");
}

// An app whose main loop stopped (stuck inside a call of its own) gives no tree and no answer
// on the bus either: that is told as what it is, never as an app that offers no tree.
std::optional<HelperError> not_answering_error(const WindowInfo& window) {
  auto desktop = XDesktop::open();
  if (!desktop || ping_app(*desktop, window.id, answer_wait()) != AppAnswer::Silent) {
    return std::nullopt;
  }
  return helper_error(
      "APP_NOT_ANSWERING",
      fmt::format("The app of window w-{} (\"{}\") is not answering: its window does not answer "
                  "the desktop, so it was not read.",
                  window.id, window.title),
      "Wait a moment and read it again; a screenshot of the window shows what it shows now.");
}

// A window of an app that is on the accessibility bus but shows no frame for it.
HelperError no_tree_error(const WindowInfo& window) {
  if (auto stuck = not_answering_error(window)) {
    return *stuck;
  }
  return helper_error(
      "ELEMENT_TREE_UNAVAILABLE",
      fmt::format("The window w-{} (\"{}\") shows no element tree: its app offers none for this "
                  "window on the accessibility bus.",
                  window.id, window.title),
      "Use a screenshot of the window and points instead.");
}

// A window whose app is not on the accessibility bus at all: a toolkit without accessibility,
// a GTK 2 app started without its accessibility modules, a Java app without its bridge, or one
// started before assistive technologies were on (toolkits decide at their start whether to
// expose a tree).
HelperError app_not_on_bus_error(const WindowInfo& window) {
  const auto load = window.pid ? toolkit_load(*window.pid) : std::nullopt;
  const NoTreeReason why = why_no_tree(window.id, window.title, load,
                                       gtk2_accessibility_installed(gtk2_module_folders()));
  return helper_error("ELEMENT_TREE_UNAVAILABLE", why.message,
                      why.reopening_helps
                          ? "Use a screenshot of the window and points, or close the app and "
                            "open it again with open_app."
                          : "Use a screenshot of the window and points.");
}

long distance(const Rect& a, const Rect& b) {
  return std::labs(a.x - b.x) + std::labs(a.y - b.y) + std::labs(a.width - b.width) +
         std::labs(a.height - b.height);
}

// What the choice of a window's frame weighs of each frame of the window's process.
struct FrameFacts {
  std::string name;
  std::optional<Rect> extents;  // as the toolkit gives them
  bool active = false;
  bool window_relative = false;  // GTK 4: extents within the window
};

// The frame that shows the X window: the frame that stands where the window stands, one named
// as the window's title first, then the active one when the window has the focus (a dialog names
// its frame by its kind, GTK's message dialogs "Information" or "Question", and may carry the
// title of its app's main window, which then stands elsewhere); else, for frames that tell no
// place of theirs (Java's), among those named as the window's title the nearest; else the only
// frame of the process.
std::optional<std::size_t> choose_frame(const std::vector<FrameFacts>& frames,
                                        const WindowInfo& window) {
  const auto distance_to = [&](const FrameFacts& frame) {
    if (!frame.extents) {
      return std::numeric_limits<long>::max() / 4;
    }
    Rect target = window.client;
    if (frame.window_relative) {
      target.x = frame.extents->x;
      target.y = frame.extents->y;
    }
    return distance(*frame.extents, target);
  };
  const std::string title = reported_name(window.title);
  // A frame this far from the window in place and size is another window.
  constexpr long kSameWindow = 64;
  std::optional<std::size_t> best;
  long best_distance = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    long d = distance_to(frames[i]);
    if (d > kSameWindow) {
      continue;
    }
    if (reported_name(frames[i].name) != title) {
      d += 2 * (kSameWindow + 1);
    }
    if (frames[i].active != window.focused) {
      d += kSameWindow + 1;
    }
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  if (best) {
    return best;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (reported_name(frames[i].name) != title) {
      continue;
    }
    const long d = distance_to(frames[i]);
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  if (best || frames.size() == 1) {
    return best ? best : std::optional<std::size_t>(0);
  }
  return std::nullopt;
}

}  // namespace

std::expected<AccessiblePtr, HelperError> frame_of(const WindowInfo& window,
                                                   Clock::time_point deadline) {
  if (!window.pid) {
    return std::unexpected(no_process_error(window));
  }
  const auto out_of_time = [&window] {
    return helper_error("TIMEOUT",
                        fmt::format("The app of window w-{} did not answer in time.", window.id),
                        "Try again in a moment, or use a screenshot of the window.");
  };
  if (!within(deadline)) {
    return std::unexpected(out_of_time());
  }
  AccessiblePtr desktop(atspi_get_desktop(0));
  ErrorSlot error;
  const gint apps = desktop ? atspi_accessible_get_child_count(desktop.get(), error.out()) : -1;
  if (error || apps < 0) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  std::vector<AccessiblePtr> frames;
  std::vector<FrameFacts> facts;
  bool app_on_bus = false;
  for (gint a = 0; a < apps && within(deadline); ++a) {
    error.clear();
    AccessiblePtr app(atspi_accessible_get_child_at_index(desktop.get(), a, error.out()));
    if (!app || error || !within(deadline)) {
      continue;
    }
    const guint pid = atspi_accessible_get_process_id(app.get(), error.out());
    if (error || static_cast<std::int64_t>(pid) != *window.pid || !within(deadline)) {
      continue;
    }
    app_on_bus = true;
    const bool window_relative = toolkit_of(app.get()).window_relative;
    const gint count =
        within(deadline) ? atspi_accessible_get_child_count(app.get(), error.out()) : 0;
    // No app has windows in their thousands: one that claims so is not asked for them all.
    for (gint i = 0; !error && i < std::min(count, 256) && within(deadline); ++i) {
      AccessiblePtr frame(atspi_accessible_get_child_at_index(app.get(), i, error.out()));
      if (!frame || error || !within(deadline)) {
        error.clear();
        continue;
      }
      FrameFacts fact;
      fact.name = take_text(atspi_accessible_get_name(frame.get(), error.out()));
      error.clear();
      GObjectPtr<AtspiComponent> component(
          within(deadline) ? atspi_accessible_get_component_iface(frame.get()) : nullptr);
      std::unique_ptr<AtspiRect, GFreeRelease> rect(
          component && within(deadline)
              ? atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out())
              : nullptr);
      if (rect && !error) {
        fact.extents = Rect{rect->x, rect->y, rect->width, rect->height};
      }
      error.clear();
      fact.active = within(deadline) && has_state(state_names(frame.get()), "active");
      fact.window_relative = window_relative;
      facts.push_back(std::move(fact));
      frames.push_back(std::move(frame));
    }
  }
  if (const auto chosen = choose_frame(facts, window)) {
    return std::move(frames[*chosen]);
  }
  if (Clock::now() >= deadline) {
    return std::unexpected(out_of_time());
  }
  return std::unexpected(app_on_bus ? no_tree_error(window) : app_not_on_bus_error(window));
}

std::expected<BusFrame, HelperError> frame_on_bus(const WindowInfo& window,
                                                  Clock::time_point deadline,
                                                  std::chrono::milliseconds call_limit) {
  if (!window.pid) {
    return std::unexpected(no_process_error(window));
  }
  DBusConnection* bus = atspi_get_a11y_bus();
  if (bus == nullptr) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  CallPipe pipe(bus, deadline, call_limit);
  std::optional<std::vector<ObjectRef>> apps;
  pipe.call(ObjectRef{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"},
            kAccessibleInterface, "GetChildren", {},
            [&](const Reply& reply) { apps = read_refs(reply); });
  pipe.run();
  if (!apps) {
    return std::unexpected(accessibility_error("The accessibility bus does not answer."));
  }
  std::erase_if(*apps, is_null_ref);
  // The process of each app comes from the bus daemon: no app is spoken to but the window's.
  std::vector<std::optional<std::uint32_t>> pids(apps->size());
  for (std::size_t a = 0; a < apps->size(); ++a) {
    pipe.call(ObjectRef{DBUS_SERVICE_DBUS, DBUS_PATH_DBUS}, DBUS_INTERFACE_DBUS,
              "GetConnectionUnixProcessID", {(*apps)[a].bus_name.c_str()},
              [&pids, a](const Reply& reply) { pids[a] = read_uint(reply); });
  }
  pipe.run();
  struct Candidate {
    ObjectRef app;
    ObjectRef frame;
    FrameFacts facts;
  };
  struct AppToolkit {
    std::optional<std::string> name;
    std::optional<std::string> version;
  };
  std::vector<std::vector<Candidate>> windows_of(apps->size());
  std::vector<AppToolkit> toolkits(apps->size());
  for (std::size_t a = 0; a < apps->size(); ++a) {
    if (!pids[a] || static_cast<std::int64_t>(*pids[a]) != *window.pid) {
      continue;
    }
    const ObjectRef app = (*apps)[a];
    pipe.get_property(
        app, "org.a11y.atspi.Application", "ToolkitName",
        [&toolkits, a](const Reply& reply) { toolkits[a].name = read_text_property(reply); });
    pipe.get_property(
        app, "org.a11y.atspi.Application", "Version",
        [&toolkits, a](const Reply& reply) { toolkits[a].version = read_text_property(reply); });
    pipe.call(app, kAccessibleInterface, "GetChildren", {}, [&, a, app](const Reply& reply) {
      for (auto& frame : read_refs(reply).value_or(std::vector<ObjectRef>{})) {
        if (!is_null_ref(frame) && windows_of[a].size() < 256) {
          windows_of[a].push_back(Candidate{app, std::move(frame), {}});
        }
      }
      for (std::size_t f = 0; f < windows_of[a].size(); ++f) {
        const ObjectRef frame = windows_of[a][f].frame;
        pipe.get_property(frame, kAccessibleInterface, "Name",
                          [&windows_of, a, f](const Reply& name) {
                            windows_of[a][f].facts.name = read_text_property(name).value_or("");
                          });
        pipe.call(frame, "org.a11y.atspi.Component", "GetExtents",
                  {static_cast<std::uint32_t>(ATSPI_COORD_TYPE_SCREEN)},
                  [&windows_of, a, f](const Reply& extents) {
                    windows_of[a][f].facts.extents = read_rect(extents);
                  });
        pipe.call(frame, kAccessibleInterface, "GetState", {},
                  [&windows_of, a, f](const Reply& state) {
                    const auto words = read_uints(state).value_or(std::vector<std::uint32_t>{});
                    windows_of[a][f].facts.active =
                        !words.empty() && (words[0] >> ATSPI_STATE_ACTIVE & 1U) != 0;
                  });
      }
    });
  }
  pipe.run();
  std::vector<Candidate> candidates;
  std::vector<FrameFacts> facts;
  for (std::size_t a = 0; a < windows_of.size(); ++a) {
    const bool window_relative = !reports_showing(toolkits[a].name, toolkits[a].version);
    for (auto& candidate : windows_of[a]) {
      candidate.facts.window_relative = window_relative;
      facts.push_back(candidate.facts);
      candidates.push_back(std::move(candidate));
    }
  }
  const auto chosen = choose_frame(facts, window);
  if (!chosen) {
    const bool app_on_bus = std::any_of(pids.begin(), pids.end(), [&](const auto& pid) {
      return pid && static_cast<std::int64_t>(*pid) == *window.pid;
    });
    return std::unexpected(app_on_bus ? no_tree_error(window) : app_not_on_bus_error(window));
  }
  return BusFrame{candidates[*chosen].app, candidates[*chosen].frame};
}

}  // namespace nrv::desktop
