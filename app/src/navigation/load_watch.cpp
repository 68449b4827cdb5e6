/*
 * Keeps per-window load watches and the helpers the load-watch tasks use. attach_load_watch
 * registers a Watch under the window's label and installs a page-load handler that reads it.
 * spawn_load_watch hands jobs to the starter kept in the managed state, and
 * forget_watch_on_destroy drops the entry when a child window closes. retry_wait,
 * append_retry_pair and offline_page_url compute the backoff and the offline page address that
 * carries the wanted URL.
 */
#include "navigation/load_watch.hpp"

#include <algorithm>

#include "navigation/navigation_handlers.hpp"
#include "nrv/framework/builtin_files.hpp"
#include "shell/fatal.hpp"
#include "shell/shell.hpp"

namespace nrv::app {

std::shared_ptr<Watch> WatchRegistry::find(const std::string& label) {
  auto entries = entries_.lock();
  auto found = entries->find(label);
  return found == entries->end() ? nullptr : found->second;
}

void WatchRegistry::put(const std::string& label, std::shared_ptr<Watch> watch) {
  std::shared_ptr<Watch> replaced;
  {
    auto entries = entries_.lock();
    auto& slot = (*entries)[label];
    replaced = std::exchange(slot, std::move(watch));
  }
  // The older watch is released outside the lock.
}

void WatchRegistry::forget(const std::string& label) {
  // removed is declared before the lock guard, so it is destroyed after the guard unlocks; as in
  // put, the watch is released outside the lock.
  std::shared_ptr<Watch> removed;
  auto entries = entries_.lock();
  if (auto found = entries->find(label); found != entries->end()) {
    removed = std::move(found->second);
    entries->erase(found);
  }
}

WatchRegistry& watches() {
  // Made on first use and never dropped: tasks on other threads may still reach it at exit.
  static auto* registry = new WatchRegistry();
  return *registry;
}

std::chrono::milliseconds retry_wait(std::uint32_t attempt, const LoadWatchTimings& timings) {
  // The capped shift keeps the multiplier at most 1024. With the default timings, attempt 0 waits
  // 2 s, attempt 3 waits 16 s and attempt 4 waits 32 s. From attempt 5 (64 s) the 60 s limit
  // applies.
  const unsigned doublings = std::min<unsigned>(attempt, timings.max_doubling);
  const auto wait = timings.retry_unit * (std::int64_t{1} << doublings);
  return std::min(wait, timings.retry_limit);
}

std::string append_retry_pair(std::string_view query, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(query);
  if (!out.empty()) {
    out += '&';
  }
  out += "retry=";
  // Letters, digits and * - . _ stay as they are, a space becomes +, and every other byte is
  // percent-encoded in upper-case hex: "a/b c" gives "retry=a%2Fb+c".
  for (const unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Url local_page_url(std::string_view file_name) {
  // The root is parsed once and kept; each file name is then resolved against it as a relative
  // reference.
  static const Url root = [] {
    auto parsed = Url::parse(std::string(framework::kLocalOrigin) + "/");
    if (!parsed) {
      fatal("local page URL");
    }
    return *parsed;
  }();
  auto resolved = Url::parse(file_name, root);
  if (!resolved) {
    fatal("local page URL");
  }
  return *resolved;
}

Url offline_page_url(const Url& wanted) {
  const Url page = local_page_url(kOfflinePage);
  // The page's search and hash are cut off its href, so the query built next is the only one the
  // URL carries.
  std::string text(
      page.href().substr(0, page.href().size() - page.search().size() - page.hash().size()));
  text += '?';
  text += append_retry_pair("", wanted.href());
  auto parsed = Url::parse(text);
  if (!parsed) {
    fatal("local page URL");
  }
  return *parsed;
}

void spawn_load_watch(const framework::App& app, std::string label, std::shared_ptr<Watch> watch,
                      Url target, std::uint64_t generation) {
  auto starter = app.try_state<LoadWatchStarter>();
  if (!starter) {
    return;
  }
  starter->start(LoadWatchJob{app.downgrade(), std::move(label), std::move(watch),
                              std::move(target), generation});
}

framework::WindowBuilder attach_load_watch(const framework::App& app,
                                           framework::WindowBuilder builder,
                                           const std::string& label, const Url& first_url,
                                           bool show_on_offline) {
  auto watch = std::make_shared<Watch>(first_url, show_on_offline);
  watches().put(label, watch);
  // The origin of the shell's app URL is taken once, when the window is built, and copied into the
  // handler.
  PageLoadState state{label, app.state<Shell>()->app_url.origin(), watch};
  // The window belongs to the application: its handler holds the application weakly.
  builder.on_page_load([weak = app.downgrade(), state = std::move(state)](
                           const framework::WebviewWindow& window, const std::string& url,
                           framework::PageLoadEvent event, framework::LoadCause cause) {
    if (auto live = weak.lock()) {
      on_page_load(*live, state, window, url, event, cause);
    }
  });
  return builder;
}

framework::WindowEventHandler forget_watch_on_destroy(std::string label) {
  return [label = std::move(label)](const framework::WebviewWindow&,
                                    const framework::WindowEvent& event) {
    // Only the Destroyed event acts; every other window event passes through untouched.
    if (event.kind == framework::WindowEvent::Kind::Destroyed) {
      watches().forget(label);
    }
  };
}

}  // namespace nrv::app
