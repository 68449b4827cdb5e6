#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "nrv/computer/url.hpp"
#include "nrv/framework/app.hpp"
#include "shell/named_mutex.hpp"

namespace nrv::app {

inline constexpr std::string_view kWindowsLogTarget = "norvessa_desktop_lib::windows";
inline constexpr std::string_view kOfflinePage = "offline.html";

// What the shell knows of a window that shows the web app: where it was last sent on the app's
// origin, and how many same-origin navigations it has had (a task started for an older one
// stands down).
struct Watch {
  Watch(Url first, bool show) : wanted("wanted", std::move(first)), show_on_offline(show) {}

  NamedMutex<Url> wanted;
  std::atomic<std::uint64_t> generation{0};
  // The main window only: it is also shown when the offline page is put in.
  const bool show_on_offline;
};

// The process-wide registry of watches by window label; at most one per label.
class WatchRegistry {
 public:
  std::shared_ptr<Watch> find(const std::string& label);
  // Replaces whatever the label had.
  void put(const std::string& label, std::shared_ptr<Watch> watch);
  void forget(const std::string& label);

 private:
  NamedMutex<std::map<std::string, std::shared_ptr<Watch>>> entries_{"watches"};
};

WatchRegistry& watches();

// The retry schedule of the load watch and the probe's limit.
struct LoadWatchTimings {
  std::chrono::milliseconds retry_unit{2'000};
  std::chrono::milliseconds retry_limit{60'000};
  std::chrono::milliseconds probe_timeout{8'000};
  unsigned max_doubling = 10;
};

// The wait before retry attempt k (0-based): min(unit x 2^min(k, 10), limit).
std::chrono::milliseconds retry_wait(std::uint32_t attempt, const LoadWatchTimings& timings = {});

// The query with the pair "retry" = value added, form-encoded.
std::string append_retry_pair(std::string_view query, std::string_view value);

// The address of a built-in web file on the framework's local origin.
Url local_page_url(std::string_view file_name);

// The offline page, told to return to `wanted`.
Url offline_page_url(const Url& wanted);

// One load-watch task's start values.
struct LoadWatchJob {
  // Weak: a task that outlives its application ends at its next look.
  framework::WeakApp app;
  std::string label;
  std::shared_ptr<Watch> watch;
  Url wanted;
  std::uint64_t generation = 0;
};

// Starts load-watch tasks, detached, on the asynchronous runtime. Set-up puts one into the
// managed state.
class LoadWatchStarter {
 public:
  virtual ~LoadWatchStarter() = default;
  virtual void start(LoadWatchJob job) = 0;
};

// Hands the job to the application's starter; without one (no runtime yet) nothing starts.
void spawn_load_watch(const framework::App& app, std::string label, std::shared_ptr<Watch> watch,
                      Url target, std::uint64_t generation);

// Gives a window being built its watch: registered under the label (replacing an older one) and
// read by the window's page-load handler, which this installs.
framework::WindowBuilder attach_load_watch(const framework::App& app,
                                           framework::WindowBuilder builder,
                                           const std::string& label, const Url& first_url,
                                           bool show_on_offline);

// The window-event listener of a child window: when the window is destroyed its watch leaves the
// registry, so closed child windows do not pile up there.
framework::WindowEventHandler forget_watch_on_destroy(std::string label);

}  // namespace nrv::app
