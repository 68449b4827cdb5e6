#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// What the window-state plugin restores and saves, as bits.
enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

// One window's saved state: inner size and outer position in physical pixels; prev_x/prev_y
// hold the position before the window was maximized.
struct SavedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

struct WindowStateSettings {
  std::string filename = ".window-state.json";
  std::uint32_t flags = kStateAll;
  // Which windows are tracked, by label; empty: all.
  std::function<bool(std::string_view label)> filter;
};

// Restores a tracked window's size, position and looks when it is built, keeps its record as
// it moves and when it is asked to close, and writes the file (in the configuration folder)
// when the application exits.
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateSettings settings);

  std::string_view name() const override { return "window-state"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;
  void on_window_created(const App& app, const WebviewWindow& window) override;
  void on_window_event(const App& app, const WebviewWindow& window,
                       const WindowEvent& event) override;
  void on_run_event(const App& app, const RunEvent& event) override;

  const WindowStateSettings& settings() const noexcept { return settings_; }
  bool tracks(std::string_view label) const;

  // Records every tracked open window and writes the file.
  std::expected<void, std::string> save(const App& app);

 private:
  void record(const WebviewWindow& window, bool full);

  WindowStateSettings settings_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, SavedWindowState> states_;
};

}  // namespace nrv::framework
