#include "navigation/navigation_handlers.hpp"

#include <utility>

#include "navigation/load_watch.hpp"
#include "nrv/base/log.hpp"
#include "nrv/framework/plugins/opener.hpp"
#include "shell/shell.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {

namespace {

constexpr std::string_view kBlankPage = "about:blank";

// Only web addresses can be probed; any other address is recorded but not watched.
bool watchable(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// Where the window goes once a page for the browser has been moved out of it. Never the
// address whose load led off the origin: going there again would only lead off again.
std::string way_back(const framework::App& app, const PageLoadState& state) {
  const Url wanted = state.watch->wanted.copy();
  const PageTrail& trail = *state.trail;
  if (trail.loading != wanted) {
    return std::string(wanted.href());
  }
  if (trail.shown && *trail.shown != wanted) {
    return std::string(trail.shown->href());
  }
  const Url home = app.state<Shell>()->app_url;
  if (home != wanted) {
    return std::string(home.href());
  }
  return std::string(kBlankPage);
}

OutsideOpenLimit outside_open_limit(const framework::App& app) {
  auto managed = app.try_state<OutsideOpenLimit>();
  return managed ? *managed : OutsideOpenLimit{};
}

enum class OutsideVerdict { Open, OpenedLately, TooMany };

// Whether the window may open the origin outside now; when it may, the time is noted. A load the
// person started opens whatever came before, and is not counted: only automatic attempts are
// held back.
OutsideVerdict may_open_outside(const OutsideOpenLimit& rule, PageTrail& trail,
                                const std::string& origin, framework::LoadCause cause) {
  using Clock = std::chrono::steady_clock;
  const auto now = rule.now();
  const auto older_than = [now](std::chrono::milliseconds age) {
    return [now, age](const std::pair<const std::string, Clock::time_point>& noted) {
      return now - noted.second >= age;
    };
  };
  std::erase_if(trail.opened_outside, older_than(rule.interval));
  std::erase_if(trail.refusals_logged, older_than(rule.interval));
  while (!trail.automatic_opens.empty() && now - trail.automatic_opens.front() >= rule.span) {
    trail.automatic_opens.pop_front();
  }
  if (cause != framework::LoadCause::Person) {
    if (trail.opened_outside.contains(origin)) {
      return OutsideVerdict::OpenedLately;
    }
    if (trail.automatic_opens.size() >= rule.most) {
      return OutsideVerdict::TooMany;
    }
    trail.automatic_opens.push_back(now);
  }
  trail.opened_outside.insert_or_assign(origin, now);
  return OutsideVerdict::Open;
}

// Says once in a while why the window did not open the origin outside.
void log_refusal(const OutsideOpenLimit& rule, PageTrail& trail, const std::string& label,
                 const std::string& origin, OutsideVerdict verdict) {
  const auto now = rule.now();
  if (verdict == OutsideVerdict::OpenedLately) {
    if (trail.refusals_logged.try_emplace(origin, now).second) {
      nrv::log_warn(kWindowsLogTarget,
                    "{}: {} was opened outside less than {} ms ago; not opening it again", label,
                    origin, rule.interval.count());
    }
    return;
  }
  if (!trail.too_many_logged || now - *trail.too_many_logged >= rule.span) {
    trail.too_many_logged = now;
    nrv::log_warn(kWindowsLogTarget,
                  "{}: {} pages were opened outside within {} ms; not opening {} nor further "
                  "ones for now",
                  label, rule.most, rule.span.count(), origin);
  }
}

}  // namespace

void watch_navigation(const framework::App& app, const std::string& label, const Url& target) {
  auto watch = watches().find(label);
  if (!watch) {
    return;
  }
  {
    auto wanted = watch->wanted.lock();
    *wanted = target;
  }
  const auto generation = watch->generation.fetch_add(1) + 1;
  if (watchable(target)) {
    spawn_load_watch(app, label, std::move(watch), target, generation);
  }
}

bool on_navigation(const framework::App& app, const NavigationState& state,
                   const std::string& url) {
  auto target = Url::parse(url);
  if (!target) {
    return false;
  }
  switch (classify_navigation(*target, state.app_origin)) {
    case NavTarget::SameOrigin:
      // Quick ask hands every page but the chat to the main window; only a navigation that goes
      // ahead in this window becomes its wanted address, so a hidden Quick ask never brings the
      // main window forward on its own later.
      if (state.kind == WindowKind::QuickAsk && !stays_in_quick_ask(target->pathname())) {
        app.post([app, target = *target, label = state.label] {
          hand_off_to_main_window(app, target, label);
        });
        return false;
      }
      watch_navigation(app, state.label, *target);
      return true;
    case NavTarget::InApp:
    case NavTarget::Browser:
      return true;
    case NavTarget::System:
      open_external(app, url);
      return false;
    case NavTarget::Refused:
      return refused_but_loads(*target);
  }
  return false;
}

void on_page_load(const framework::App& app, const PageLoadState& state,
                  const framework::WebviewWindow& window, const std::string& url,
                  framework::PageLoadEvent event, framework::LoadCause cause) {
  auto target = Url::parse(url);
  if (!target) {
    return;
  }
  PageTrail& trail = *state.trail;
  if (event == framework::PageLoadEvent::Finished) {
    trail.loading.reset();
    trail.sent_back = false;
    if (same_origin(target->origin(), state.app_origin)) {
      trail.shown = *target;
    }
    if (state.label == "quick-ask" || !same_origin(target->origin(), state.app_origin) ||
        !is_sign_in_path(target->pathname())) {
      return;
    }
    auto quick_ask = app.webview_window("quick-ask");
    if (!quick_ask) {
      return;
    }
    if (auto visible = quick_ask->is_visible(); visible && *visible) {
      (void)quick_ask->hide();
    }
    (void)quick_ask->navigate("about:blank");
    return;
  }
  if (classify_navigation(*target, state.app_origin) != NavTarget::Browser) {
    trail.loading = std::move(*target);
    return;
  }
  std::string back;
  if (std::exchange(trail.sent_back, true)) {
    // The page the window was sent back to leads off the origin as well: neither opened nor
    // followed, or the window and the browser would take turns for ever.
    nrv::log_warn(kWindowsLogTarget,
                  "{}: the way back leads off the app's origin too; showing a blank page",
                  state.label);
    back = kBlankPage;
  } else {
    const OutsideOpenLimit rule = outside_open_limit(app);
    const std::string origin = target->origin().serialize();
    if (const auto verdict = may_open_outside(rule, trail, origin, cause);
        verdict == OutsideVerdict::Open) {
      open_external(app, url);
    } else {
      log_refusal(rule, trail, state.label, origin, verdict);
    }
    back = way_back(app, state);
  }
  trail.loading.reset();
  (void)window.navigate(back);
}

void open_external(const framework::App& app, const std::string& url) {
  auto opener = app.try_state<framework::OpenerPlugin>();
  auto opened = opener ? opener->open_url(url)
                       : std::expected<void, std::string>(
                             std::unexpected(std::string("no opener is registered")));
  if (!opened) {
    nrv::log_warn(kWindowsLogTarget, "open external: {}", opened.error());
  }
}

void hand_off_to_main_window(const framework::App& app, const Url& target,
                             const std::string& label) {
  show_main_at(app, target);
  if (auto window = app.webview_window(label)) {
    (void)window->hide();
  }
}

framework::NavigationHandler navigation_handler(const framework::App& app, NavigationState state) {
  return [weak = app.downgrade(), state = std::move(state)](const std::string& url) {
    auto live = weak.lock();
    if (!live) {
      return false;
    }
    return on_navigation(*live, state, url);
  };
}

}  // namespace nrv::app
