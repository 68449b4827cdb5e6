/*
 * Keeps each tracked window's size, place and look between runs in a JSON object under the
 * application's configuration folder, keyed by window label. start reads that file once into
 * states_. on_window_created applies a saved entry to a new window according to settings_.flags.
 * Move, resize and close events keep states_ current, and save (also run on the exit event) takes
 * a last full reading of every open tracked window before writing the whole map. After start,
 * states_ is only touched under mutex_, and window calls are made outside it.
 */
#include "nrv/framework/plugins/window_state.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "nrv/base/json.hpp"
#include "nrv/base/state_file.hpp"

namespace nrv::framework {
namespace {

// A few windows' places take a few hundred bytes; a larger file at the place is none of ours.
constexpr std::size_t kWindowStateLimit = 1U << 20U;

// Overwrites into only when the key holds an integer that fits T, so a missing, fractional or
// out-of-range value leaves the field's default; for a 32-bit T, 5000000000 passes the integer
// test but fails the range test and is ignored.
template <class T>
void read_number(const nrv::Json& object, std::string_view key, T& into) {
  const nrv::Json* value = nrv::json_map_get(object, key);
  if (value != nullptr && value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        number <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      into = static_cast<T>(number);
    }
  }
}

// Like read_number, leaves into untouched unless the key holds a real boolean, so 0 or "true" are
// ignored.
void read_flag(const nrv::Json& object, std::string_view key, bool& into) {
  const nrv::Json* value = nrv::json_map_get(object, key);
  if (value != nullptr && value->is_boolean()) {
    into = value->get<bool>();
  }
}

// The keys are exactly those start reads, so a state written here reads back field for field.
nrv::Json to_json(const SavedWindowState& state) {
  return {{"width", state.width},
          {"height", state.height},
          {"x", state.x},
          {"y", state.y},
          {"prev_x", state.prev_x},
          {"prev_y", state.prev_y},
          {"maximized", state.maximized},
          {"visible", state.visible},
          {"decorated", state.decorated},
          {"fullscreen", state.fullscreen}};
}

// Each monitor is a half-open rectangle, widened to 64 bits so left plus width cannot overflow; a
// monitor at (1920, 0) sized 1920 by 1080 holds x from 1920 to 3839, so x = 3840 falls outside it.
bool on_some_monitor(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y) {
  for (const auto& monitor : monitors) {
    const auto left = static_cast<std::int64_t>(monitor.position.x);
    const auto top = static_cast<std::int64_t>(monitor.position.y);
    if (x >= left && y >= top && x < left + monitor.size.width && y < top + monitor.size.height) {
      return true;
    }
  }
  return false;
}

}  // namespace

WindowStatePlugin::WindowStatePlugin(WindowStateSettings settings)
    : settings_(std::move(settings)) {}

// With no filter set, every label is tracked; the same test guards loading, creation, events and
// saving.
bool WindowStatePlugin::tracks(std::string_view label) const {
  return !settings_.filter || settings_.filter(label);
}

std::expected<void, BuildFailure> WindowStatePlugin::start(
    const App& app, const std::shared_ptr<Backend>& /*backend*/) {
  // When the folder is unknown, file_ stays empty: nothing is read here and save later reports the
  // missing folder.
  if (auto folder = app.config_folder()) {
    file_ = *folder / settings_.filename;
  }
  if (!file_.empty()) {
    // A file that cannot be read is as good as none: windows open where the system puts them.
    if (auto text = nrv::read_state_text(file_, kWindowStateLimit)) {
      if (auto saved = nrv::read_json(*text); saved && saved->is_object()) {
        // Entries that are not objects, or whose label the filter rejects, are skipped rather than
        // failing the start.
        for (const auto& [label, value] : saved->items()) {
          if (!value.is_object() || !tracks(label)) {
            continue;
          }
          // A fresh state per entry: any field absent from the file keeps SavedWindowState's
          // default.
          SavedWindowState state;
          read_number(value, "width", state.width);
          read_number(value, "height", state.height);
          read_number(value, "x", state.x);
          read_number(value, "y", state.y);
          read_number(value, "prev_x", state.prev_x);
          read_number(value, "prev_y", state.prev_y);
          read_flag(value, "maximized", state.maximized);
          read_flag(value, "visible", state.visible);
          read_flag(value, "decorated", state.decorated);
          read_flag(value, "fullscreen", state.fullscreen);
          states_[label] = state;
        }
      }
    }
  }
  // shared_from_this needs this plugin to be owned by a shared_ptr; start reports success even
  // when nothing was read.
  app.manage(std::static_pointer_cast<WindowStatePlugin>(shared_from_this()));
  return {};
}

void WindowStatePlugin::on_window_created(const App& app, const WebviewWindow& window) {
  if (!tracks(window.label())) {
    return;
  }
  // The entry is copied under the lock and applied after it is released, so the window calls below
  // never run while mutex_ is held.
  std::optional<SavedWindowState> saved;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = states_.find(window.label()); found != states_.end()) {
      saved = found->second;
    }
  }
  if (!saved) {
    return;
  }
  // Decorations and size go first, then position, then maximize, fullscreen and show, so the
  // normal size and place are set before the window is maximized or made fullscreen.
  const auto flags = settings_.flags;
  if ((flags & kStateDecorations) != 0) {
    (void)window.set_decorations(saved->decorated);
  }
  if ((flags & kStateSize) != 0 && saved->width > 0 && saved->height > 0) {
    (void)window.set_size(PhysicalSize{saved->width, saved->height});
  }
  if ((flags & kStatePosition) != 0) {
    // A place on a monitor that is no longer there would put the window out of reach.
    const auto monitors = app.available_monitors();
    // When monitors cannot be listed or none are reported, the place is applied unchecked;
    // otherwise it is used only if its top-left corner lies on some monitor.
    if (!monitors || monitors->empty() || on_some_monitor(*monitors, saved->x, saved->y)) {
      (void)window.set_position(PhysicalPosition{saved->x, saved->y});
    }
  }
  if ((flags & kStateMaximized) != 0 && saved->maximized) {
    (void)window.maximize();
  }
  if ((flags & kStateFullscreen) != 0 && saved->fullscreen) {
    (void)window.set_fullscreen(true);
  }
  if ((flags & kStateVisible) != 0 && saved->visible) {
    (void)window.show();
  }
}

void WindowStatePlugin::on_window_event(const App& /*app*/, const WebviewWindow& window,
                                        const WindowEvent& event) {
  if (!tracks(window.label())) {
    return;
  }
  switch (event.kind) {
    case WindowEvent::Kind::Moved:
      if ((settings_.flags & kStatePosition) != 0) {
        std::lock_guard lock(mutex_);
        // operator[] creates a default entry for a label not seen before; the place just left
        // moves into prev_x and prev_y before the new one is stored.
        auto& state = states_[window.label()];
        state.prev_x = state.x;
        state.prev_y = state.y;
        state.x = event.position.x;
        state.y = event.position.y;
      }
      break;
    // A resize records only the size; a close request records the full state, the last reading
    // before the window goes.
    case WindowEvent::Kind::Resized:
    case WindowEvent::Kind::CloseRequested:
      record(window, event.kind == WindowEvent::Kind::CloseRequested);
      break;
    default:
      break;
  }
}

// Starts from the stored entry, so fields this call does not read keep their last values. A failed
// flag query falls back to the stored value, but maximized and minimized count as false.
void WindowStatePlugin::record(const WebviewWindow& window, bool full) {
  const auto flags = settings_.flags;
  const bool maximized = window.is_maximized().value_or(false);
  const bool minimized = window.is_minimized().value_or(false);
  SavedWindowState update;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = states_.find(window.label()); found != states_.end()) {
      update = found->second;
    }
  }
  if (full) {
    if ((flags & kStateMaximized) != 0) {
      update.maximized = maximized;
    }
    if ((flags & kStateFullscreen) != 0) {
      update.fullscreen = window.is_fullscreen().value_or(update.fullscreen);
    }
    if ((flags & kStateDecorations) != 0) {
      update.decorated = window.is_decorated().value_or(update.decorated);
    }
    if ((flags & kStateVisible) != 0) {
      update.visible = window.is_visible().value_or(update.visible);
    }
  }
  // A maximized or minimized window's size and place are not the ones to come back to.
  if (!maximized && !minimized) {
    if ((flags & kStateSize) != 0) {
      if (const auto size = window.inner_size(); size && size->width > 0 && size->height > 0) {
        update.width = size->width;
        update.height = size->height;
      }
    }
    // Position comes only from a full reading; between those, Moved events keep x and y current.
    if (full && (flags & kStatePosition) != 0) {
      if (const auto position = window.outer_position()) {
        update.x = position->x;
        update.y = position->y;
      }
    }
  }
  std::lock_guard lock(mutex_);
  states_[window.label()] = update;
}

// Saves only on the exit event; its result, including a missing configuration folder, is
// discarded.
void WindowStatePlugin::on_run_event(const App& app, const RunEvent& event) {
  if (event.kind() == RunEvent::Kind::Exit) {
    (void)save(app);
  }
}

// Every open tracked window is recorded in full first, so states_ is current even when the file
// cannot be written; windows closed earlier keep the entry recorded at their close request.
std::expected<void, std::string> WindowStatePlugin::save(const App& app) {
  for (const auto& [label, window] : app.webview_windows()) {
    if (tracks(label)) {
      record(window, true);
    }
  }
  if (file_.empty()) {
    return std::unexpected(std::string("no configuration folder for the window state"));
  }
  nrv::Json all = nrv::Json::object();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, state] : states_) {
      all[label] = to_json(state);
    }
  }
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  // Written beside and then renamed over the old file, so a crash never leaves half a file.
  if (auto written = nrv::write_state_file(file_, all.dump()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

}  // namespace nrv::framework
