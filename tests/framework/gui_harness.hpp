#pragma once

// Runs an application on the real GTK/WebKitGTK backend for a GUI test: its own HOME and XDG
// folders, pages from a fake web server on 127.0.0.1, and a driver thread that waits for what
// the pages report (each page reports by fetching "/report?<text>" from its own origin).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nrv/framework/app.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/permissions.hpp"
#include "nrv/framework/platform.hpp"
#include "nrv/test/fake_api_server.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::framework::testing {

// How long a GUI test waits for one thing a page or a window does before it fails.
inline constexpr std::chrono::milliseconds kGuiWait{30'000};

// The script every test page carries: report(text) tells the test something.
inline constexpr const char* kReportScript =
    "<script>function report(t){return "
    "fetch('/report?'+encodeURIComponent(t)).catch(function(){});}"
    "</script>";

inline std::string page(const std::string& body) {
  return std::string("<!doctype html><html><head>") + kReportScript + "</head><body>" + body +
         "</body></html>";
}

// WebKit's network and web processes outlive the application's last view and web context and
// are reused by the next application this process runs; they end with this process, and the
// network process writes the site storage it still holds as it goes. Ends them, each with SIGTERM
// (SIGKILL only if one has not gone within kGuiWait), and waits until each is gone.
inline void end_web_processes() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream listed(task.path() / "children");
    for (pid_t pid = 0; listed >> pid;) {
      children.push_back(pid);
    }
  }
  for (const pid_t pid : children) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
      continue;  // gone already
    }
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    if (name.starts_with("WebKit")) {
      pollfd gone{.fd = handle, .events = POLLIN, .revents = 0};
      ::syscall(SYS_pidfd_send_signal, handle, SIGTERM, nullptr, 0);
      if (::poll(&gone, 1, static_cast<int>(kGuiWait.count())) != 1) {
        ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
        ::poll(&gone, 1, -1);
      }
    }
    ::close(handle);
  }
}

// The folders that WebKit may still write into: removed as the test program ends, once WebKit's
// processes are gone.
class WebFoldersAtExit {
 public:
  static void remove_later(std::filesystem::path folder) {
    static WebFoldersAtExit folders;
    folders.paths_.push_back(std::move(folder));
  }
  ~WebFoldersAtExit() {
    end_web_processes();
    for (const auto& path : paths_) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }

 private:
  std::vector<std::filesystem::path> paths_;
};

// A fresh folder of mode 0700 under the temporary folder, removed as the test program ends.
class WebTempDir {
 public:
  WebTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nrv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
  }
  ~WebTempDir() { WebFoldersAtExit::remove_later(path_); }
  WebTempDir(const WebTempDir&) = delete;
  WebTempDir& operator=(const WebTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The folders of one test run, set before the backend reads them.
struct GuiEnvironment {
  WebTempDir root;
  std::vector<std::unique_ptr<nrv::test::ScopedEnv>> vars;

  GuiEnvironment() {
    for (const char* name : {"config", "data", "state", "cache", "runtime", "home"}) {
      std::filesystem::create_directories(root / name);
    }
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    set("HOME", root / "home");
    set("XDG_CONFIG_HOME", root / "config");
    set("XDG_DATA_HOME", root / "data");
    set("XDG_STATE_HOME", root / "state");
    set("XDG_CACHE_HOME", root / "cache");
    set("XDG_RUNTIME_DIR", root / "runtime");
  }

  void set(const char* name, const std::filesystem::path& value) {
    vars.push_back(std::make_unique<nrv::test::ScopedEnv>(name, value.c_str()));
  }
};

// The texts the pages reported, in arrival order.
inline std::vector<std::string> reports(const nrv::test::FakeApiServer& server) {
  std::vector<std::string> out;
  for (const auto& request : server.requests("/report")) {
    std::string text;
    const std::string& query = request.query;
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (query[i] == '%' && i + 2 < query.size()) {
        text += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += query[i];
      }
    }
    out.push_back(text);
  }
  return out;
}

// Waits until a report for which `wanted` holds arrived; its text, or nothing after kGuiWait.
inline std::optional<std::string> wait_for_report_where(
    const nrv::test::FakeApiServer& server, const std::function<bool(const std::string&)>& wanted) {
  const auto give_up = std::chrono::steady_clock::now() + kGuiWait;
  while (true) {
    const auto all = reports(server);
    for (const auto& text : all) {
      if (wanted(text)) {
        return text;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !server.wait_for_requests("/report", all.size() + 1, left)) {
      return std::nullopt;
    }
  }
}

// Waits until a report starting with `prefix` arrived; its text, or nothing after kGuiWait.
inline std::optional<std::string> wait_for_report(const nrv::test::FakeApiServer& server,
                                                  const std::string& prefix) {
  return wait_for_report_where(server,
                               [&](const std::string& text) { return text.starts_with(prefix); });
}

// The application's context as the product has it, with the framework's own page modules and
// their permissions.
inline AppContext gui_app_context() {
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = "ai.norvessa.desktop";
  context.permissions = framework_permission_manifests();
  context.global_script_modules = global_script_modules();
  return context;
}

// Runs the built application; `drive` runs on a thread of its own once the loop is ready, and the
// loop ends when it returns. The loop's exit code, or why it could not run.
inline std::expected<int, std::string> run_driven(Application&& application,
                                                  const std::function<void(App)>& drive) {
  std::thread driver;
  auto code = std::move(application).run([&](const App& app, const RunEvent& event) {
    if (event.kind() == RunEvent::Kind::Ready) {
      driver = std::thread([&drive, app] {
        drive(app);
        app.exit(0);
      });
    } else if (event.kind() == RunEvent::Kind::ExitRequested && !event.code()) {
      event.hold();  // the driver says when the test is over
    }
  });
  if (driver.joinable()) {
    driver.join();
  }
  return code;
}

// Windows of the backend on a display, with their pages from a fake server on 127.0.0.1.
class WindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "needs a display: run under xvfb-run";
    }
  }

  GuiEnvironment environment;
  nrv::test::FakeApiServer server;
};

// A value set on one thread and awaited on another.
template <class T>
class Awaited {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, kGuiWait, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace nrv::framework::testing
