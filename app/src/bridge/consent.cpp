/*
 * Asks the person for consent and switches computer control and phone calls with it. ask_consent
 * turns the dialog plugin's callback into an awaitable answer over a one-slot channel.
 * set_control_enabled and set_phone_calls_allowed ask only when turning on something that is off,
 * save the settings, push the change into the control state and refresh the tray. They return the
 * new status, or nothing when control is not set up.
 */
#include "bridge/consent.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bridge/shell_services.hpp"
#include "nrv/computer/control_switch.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"

namespace nrv::app {

namespace asio = boost::asio;

namespace {

using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Sends the dialog's answer once; an answer that never comes (the callback dropped unanswered)
// sends the refusal when the last copy of the callback goes.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  // The last copy going without a send answers false, so the awaiting coroutine is never left
  // waiting.
  ~AnswerOnce() { send(false); }

  void send(bool yes) {
    if (!sent_.exchange(true)) {
      // Only one send ever reaches the one-slot channel, so try_send always finds room.
      channel_->try_send(boost::system::error_code{}, yes);
    }
  }

 private:
  std::shared_ptr<AnswerChannel> channel_;
  std::atomic<bool> sent_{false};
};

std::uint64_t saturating_increment(std::uint64_t value) {
  // At the maximum the epoch stays put instead of wrapping to 0: 5 becomes 6, but the maximum
  // stays the maximum.
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::shared_ptr<ControlState> control_state(const Shell& shell) {
  const ControlHandle* handle = shell.control.get();
  // Null when no control handle exists; each caller then returns no status.
  return handle != nullptr ? handle->state : nullptr;
}

}  // namespace

std::string control_consent_title() {
  return fmt::format(kControlConsentTitleTemplate, "computer");
}

asio::awaitable<bool> ask_consent(framework::App app, std::string title, std::string message) {
  auto executor = co_await asio::this_coro::executor;
  // Capacity 1 lets the answer be stored even when it arrives before async_receive is waiting.
  auto channel = std::make_shared<AnswerChannel>(executor, 1);
  {
    auto once = std::make_shared<AnswerOnce>(channel);
    framework::MessageDialog dialog;
    dialog.title = std::move(title);
    dialog.message = std::move(message);
    dialog.kind = framework::MessageDialog::Kind::Info;
    dialog.buttons = framework::MessageDialog::Buttons::OkCancel;
    dialog.ok_label = kAllowLabel;
    dialog.cancel_label = kCancelLabel;
    if (app.webview_window("main")) {
      dialog.parent = "main";
    }
    if (auto plugin = app.try_state<framework::DialogPlugin>()) {
      // The work guard keeps the executor from running out of work while the dialog is open, so
      // the suspended coroutine can still be resumed.
      plugin->message(std::move(dialog), [once, work = asio::make_work_guard(executor)](bool yes) {
        once->send(yes);
      });
    }
    // Without the plugin the question cannot be asked: `once` goes here and refuses.
  }
  auto [error, yes] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // A channel error counts as a refusal.
  co_return !error && yes;
}

asio::awaitable<std::optional<ComputerStatus>> set_control_enabled(framework::App app, bool enabled,
                                                                   bool ask) {
  auto shell = app.state<Shell>();
  auto state = control_state(*shell);
  if (!state) {
    co_return std::nullopt;
  }
  const bool was_enabled = status_snapshot(*state).enabled;
  // Only off-to-on with ask set opens the dialog; turning off, or enabling what is already on,
  // goes straight to saving.
  if (enabled && ask && !was_enabled) {
    if (!co_await ask_consent(app, control_consent_title(), kControlConsentMessage)) {
      // A refusal saves nothing and returns the status as it was.
      co_return status_snapshot(*state);
    }
  }
  const Settings saved = update_settings(shell->settings_store, [enabled](Settings& settings) {
    settings.computer_enabled = enabled;
    // Turning off also drops the clipboard's always-allow and advances the phone consent epoch, in
    // the same saved update.
    if (!enabled) {
      settings.clipboard_always = false;
      settings.phone_consent_epoch = saturating_increment(settings.phone_consent_epoch);
    }
  });
  if (!enabled) {
    // The saved epoch reaches the control state before it is disabled.
    set_phone_consent_epoch(*state, saved.phone_consent_epoch);
  }
  co_await set_enabled(*state, enabled);
  refresh_tray_service(app);
  co_return status_snapshot(*state);
}

asio::awaitable<void> turn_control_off_task(framework::App app) {
  (void)co_await set_control_enabled(std::move(app), false, false);
}

asio::awaitable<std::optional<ComputerStatus>> set_phone_calls_allowed(framework::App app,
                                                                       bool allow) {
  auto shell = app.state<Shell>();
  auto state = control_state(*shell);
  if (!state) {
    co_return std::nullopt;
  }
  if (allow && !status_snapshot(*state).allow_phone_calls) {
    if (!co_await ask_consent(app, kPhoneConsentTitle, kPhoneConsentMessage)) {
      co_return status_snapshot(*state);
    }
  }
  const Settings saved = update_settings(shell->settings_store, [allow](Settings& settings) {
    // The epoch advances only on a real withdrawal, when phone calls were allowed before;
    // allowing, or refusing again, leaves it unchanged.
    if (!allow && settings.allow_phone_calls) {
      settings.phone_consent_epoch = saturating_increment(settings.phone_consent_epoch);
    }
    settings.allow_phone_calls = allow;
  });
  // The permission is applied with the epoch as saved, whether or not this call changed it.
  apply_phone_permission(*state, allow, saved.phone_consent_epoch);
  refresh_tray_service(app);
  co_return status_snapshot(*state);
}

}  // namespace nrv::app
