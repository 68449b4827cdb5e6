#pragma once

// Runs an application on the real GTK/WebKitGTK backend for a GUI test: its own HOME and XDG
// folders, pages from a fake web server on 127.0.0.1, and a driver thread that waits for what
// the pages report (each page reports by fetching "/report?<text>" from its own origin).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nrv/framework/app.hpp"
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

// The folders of one test run, set before the backend reads them.
struct GuiEnvironment {
  nrv::test::TempDir root;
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
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr) {
      vars.push_back(std::make_unique<nrv::test::ScopedEnv>("WEBKIT_DISABLE_DMABUF_RENDERER", "1"));
    }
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

// Waits until a report starting with `prefix` arrived; its text, or nothing after kGuiWait.
inline std::optional<std::string> wait_for_report(const nrv::test::FakeApiServer& server,
                                                  const std::string& prefix) {
  const auto give_up = std::chrono::steady_clock::now() + kGuiWait;
  std::size_t seen = 0;
  while (true) {
    const auto all = reports(server);
    for (const auto& text : all) {
      if (text.starts_with(prefix)) {
        return text;
      }
    }
    seen = all.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !server.wait_for_requests("/report", seen + 1, left)) {
      return std::nullopt;
    }
  }
}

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
