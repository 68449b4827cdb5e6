#include "voice/voice_call_service.hpp"

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "bridge/shell_services.hpp"
#include "bridge/task_runtime.hpp"
#include "shell/shell.hpp"
#include "voice/app_pages.hpp"
#include "voice/overlay_window.hpp"

namespace nrv::app {

namespace asio = boost::asio;

namespace {

VoiceTimings timings_of(const framework::App& app) {
  if (auto timings = app.try_state<VoiceTimings>()) {
    return *timings;
  }
  return VoiceTimings{};
}

}  // namespace

std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> voice_delay_runner(
    const framework::App& app) {
  if (auto timings = timings_of(app); timings.run_after) {
    return timings.run_after;
  }
  return [weak = app.downgrade()](std::chrono::milliseconds delay, std::function<void()> task) {
    auto live = weak.lock();
    if (!live) {
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(task_executor(*live), delay);
    timer->async_wait(
        [timer, task = std::move(task)](const boost::system::error_code&) { task(); });
  };
}

VoiceState voice_snapshot(Shell& shell) { return shell.voice_call.copy().state; }

void dispatch_voice_action(const framework::App& app, const VoiceAction& action) {
  const bool is_ready = std::holds_alternative<voice_action::OverlayReady>(action);
  const bool is_closed = std::holds_alternative<voice_action::OverlayClosed>(action);
  auto shell = app.state<Shell>();

  VoiceState before;
  bool was_pending = false;
  VoiceTransition transition;
  {
    // Only the transition under the lock: no window call, no event, no wait.
    auto call = shell->voice_call.lock();
    before = call->state;
    was_pending = call->start_pending;
    transition = next_voice_call(*call, action);
    *call = transition.call;
  }
  const VoiceState& after = transition.call.state;

  // Handed over after every action, whatever the effect: a ready report may have a show waiting.
  (void)app.post(
      [weak = app.downgrade(), is_ready, effect = transition.effect, source = after.source] {
        if (auto live = weak.lock()) {
          apply_overlay_effect(*live, is_ready, effect, source);
        }
      });

  if (transition.command) {
    (void)app.emit_to(std::string(kOverlayLabel), kOverlayCommandEvent,
                      nrv::Json(std::string(voice_request_word(*transition.command))));
  }

  if (!was_pending && transition.call.start_pending) {
    spawn_overlay_ready_watchdog(app);
  }

  if (is_closed || after != before) {
    emit_to_app_pages(app, shell->app_url, kVoiceStateEvent, voice_state_json(after));
    refresh_tray_service(app);
  }
}

void apply_overlay_effect(const framework::App& app, bool is_ready, OverlayEffect effect,
                          std::optional<VoiceSource> source) {
  auto shell = app.state<Shell>();
  switch (effect) {
    case OverlayEffect::Show:
      open_voice_overlay(app, source);
      break;
    case OverlayEffect::Hide:
      shell->pending_overlay_show.exchange(std::nullopt);
      hide_voice_overlay(app);
      break;
    case OverlayEffect::Nothing:
      break;
  }
  if (is_ready) {
    // Taken out and released before the show, which locks the call record itself.
    const std::optional<VoiceSource> waiting = shell->pending_overlay_show.exchange(std::nullopt);
    if (waiting) {
      open_voice_overlay(app, waiting);
    }
  }
}

void spawn_overlay_ready_watchdog(const framework::App& app) {
  // A weak handle: a watchdog still waiting when the application ends keeps nothing alive.
  auto check = [weak = app.downgrade()] {
    auto live = weak.lock();
    if (!live) {
      return;
    }
    // Only whether the start still waits counts: a call ended or answered meanwhile is left be.
    auto shell = live->try_state<Shell>();
    if (!shell || !shell->voice_call.copy().start_pending) {
      return;
    }
    (void)live->post([weak] {
      if (auto held = weak.lock()) {
        close_overlay_after_timeout(*held);
      }
    });
  };
  voice_delay_runner(app)(timings_of(app).overlay_ready_timeout, std::move(check));
}

void close_overlay_after_timeout(const framework::App& app) {
  destroy_voice_overlay(app);
  // The window's own Destroyed event ends the call too; the idle state is then heard twice.
  dispatch_voice_action(app, voice_action::OverlayClosed{});
}

}  // namespace nrv::app
