#include "bridge/app_host.hpp"

#include <atomic>
#include <mutex>
#include <stop_token>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "bridge/shell_services.hpp"
#include "bridge/status_json.hpp"
#include "bridge/task_runtime.hpp"
#include "navigation/origin.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/opener.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"

namespace nrv::app {

namespace asio = boost::asio;

// ---- helpers ----

ClipboardAnswer clipboard_answer_for(const ClipboardButton& button) {
  if (!button) {
    return ClipboardAnswer::Denied;
  }
  if (*button == kAllowOnceLabel || *button == "yes") {
    return ClipboardAnswer::AllowedOnce;
  }
  if (*button == kAlwaysAllowLabel || *button == "no") {
    return ClipboardAnswer::AlwaysAllowed;
  }
  return ClipboardAnswer::Denied;
}

void show_clipboard_dialog(const framework::App& app, std::optional<std::string> parent,
                           std::function<void(ClipboardButton)> answer) {
  auto plugin = app.try_state<framework::DialogPlugin>();
  if (!plugin) {
    return;  // the dropped callback refuses
  }
  framework::MessageDialog dialog;
  dialog.title = kClipboardTitle;
  dialog.message = kClipboardMessage;
  dialog.parent = std::move(parent);
  std::vector<std::string> buttons{kAllowOnceLabel, kAlwaysAllowLabel, kDontAllowLabel};
  plugin->choose(std::move(dialog), buttons,
                 [answer = std::move(answer), buttons](framework::DialogChoice choice) {
                   // Closed or Escape: no button, which refuses.
                   answer(choice && *choice < buttons.size() ? ClipboardButton(buttons[*choice])
                                                             : ClipboardButton());
                 });
}

std::optional<std::string> cookie_header_text(const std::vector<framework::Cookie>& cookies) {
  std::string header;
  for (const auto& cookie : cookies) {
    if (!header.empty()) {
      header += "; ";
    }
    header += cookie.name;
    header += '=';
    header += cookie.value;
  }
  if (header.empty()) {
    return std::nullopt;
  }
  return header;
}

bool is_session_token(std::string_view token) {
  if (token.size() > kMaxSessionTokenBytes) {
    return false;
  }
  int parts = 1;
  std::size_t part_length = 0;
  for (const char c : token) {
    if (c == '.') {
      if (part_length == 0) {
        return false;
      }
      ++parts;
      part_length = 0;
      continue;
    }
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) {
      return false;
    }
    ++part_length;
  }
  return parts == 3 && part_length > 0;
}

// ---- AppHost ----

AppHost::AppHost(const framework::App& app, asio::any_io_executor executor,
                 std::shared_ptr<BlockingPool> blocking, AppHostOptions options)
    : app_(app.downgrade()),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      options_(std::move(options)) {}

std::shared_ptr<ComputerHost> make_app_host(const framework::App& app) {
  return std::make_shared<AppHost>(app, task_executor(app), blocking_pool(app));
}

HostPermissions AppHost::check_permissions() { return HostPermissions{true, true}; }

namespace {

// Answers a text request once: with the first text sent, or with none when it goes unsent.
struct TextOnce {
  ComputerHost::TextDone done;
  std::atomic<bool> sent{false};
  explicit TextOnce(ComputerHost::TextDone d) : done(std::move(d)) {}
  TextOnce(const TextOnce&) = delete;
  TextOnce& operator=(const TextOnce&) = delete;
  ~TextOnce() { send(std::nullopt); }
  void send(std::optional<std::string> text) {
    if (!sent.exchange(true)) {
      done(std::move(text));
    }
  }
};

}  // namespace

void AppHost::cookie_header(TextDone done) {
  auto once = std::make_shared<TextOnce>(std::move(done));
  auto weak = app_;
  // A job that never runs, or fails, leaves `once` unsent, which answers none.
  blocking_->run([weak, once] {
    try {
      auto app = weak.lock();
      if (!app) {
        return;
      }
      auto main = app->webview_window("main");
      if (!main) {
        return;
      }
      auto shell = app->state<Shell>();
      // Blocks until the event loop answers; this is why it runs on the blocking pool.
      auto cookies = main->cookies_for_url(std::string(shell->app_url.href()));
      if (cookies) {
        once->send(cookie_header_text(*cookies));
      }
    } catch (...) {
      // A failed job gives no cookies.
    }
  });
}

namespace {

// One page-token request: answered once, by the token, by its sender going, or by the timer.
struct SessionWait {
  ComputerHost::TextDone done;
  std::atomic<bool> finished{false};
  std::mutex timer_mutex;
  std::unique_ptr<asio::steady_timer> timer;

  bool finish(std::optional<std::string> text) {
    if (finished.exchange(true)) {
      return false;
    }
    done(std::move(text));
    std::lock_guard lock(timer_mutex);
    if (timer) {
      timer->cancel();
    }
    return true;
  }
};

// The sending half kept in the pending requests. Dropping it unsent closes the channel.
struct SessionSender {
  std::shared_ptr<SessionWait> wait;
  SessionSender(const SessionSender&) = delete;
  SessionSender& operator=(const SessionSender&) = delete;
  explicit SessionSender(std::shared_ptr<SessionWait> w) : wait(std::move(w)) {}
  ~SessionSender() { wait->finish(std::nullopt); }
};

}  // namespace

void AppHost::session_token(TextDone done) {
  auto app = app_.lock();
  if (!app || !app->webview_window("main")) {
    done(std::nullopt);
    return;
  }
  auto shell = app->state<Shell>();
  const std::uint64_t id =
      options_.request_ids ? options_.request_ids->next() : next_session_request_id();
  auto wait = std::make_shared<SessionWait>();
  wait->done = std::move(done);
  {
    auto sender = std::make_shared<SessionSender>(wait);
    SessionReply reply = [sender](std::string token) { sender->wait->finish(std::move(token)); };
    SessionReply replaced;
    {
      auto pending = shell->session_requests.lock();
      auto [entry, inserted] = pending->try_emplace(id);
      replaced = std::exchange(entry->second, std::move(reply));
    }
  }
  (void)app->emit_to("main", kSessionRequestEvent, nrv::Json(id));

  // The wait ends by the timer unless the token (or the sender's going) came first. Either way
  // the entry of this id is taken out before the request completes.
  std::weak_ptr<Shell> weak_shell = shell;
  auto remove_entry = [weak_shell, id] {
    SessionReply removed;
    if (auto held = weak_shell.lock()) {
      auto pending = held->session_requests.lock();
      if (auto found = pending->find(id); found != pending->end()) {
        removed = std::move(found->second);
        pending->erase(found);
      }
    }
    // `removed` goes here, outside the lock, and its going answers none.
  };
  std::unique_lock lock(wait->timer_mutex);
  if (wait->finished.load()) {
    lock.unlock();
    remove_entry();
    return;
  }
  wait->timer = std::make_unique<asio::steady_timer>(executor_, options_.session_token_wait);
  // The handler holds no part of the request: the request lives in its entry, and taking the
  // entry out (here or by the page's answer) ends it. A token handed over at the deadline is
  // already on its way: its entry is gone, so removing nothing here leaves that answer standing.
  wait->timer->async_wait([remove_entry](const boost::system::error_code&) { remove_entry(); });
}

void AppHost::ask_clipboard_read(CancellationToken cancel, ClipboardDone done) {
  auto app = app_.lock();
  if (!app) {
    done(ClipboardAnswer::Denied);
    return;
  }
  auto shell = app->state<Shell>();
  if (settings_snapshot(shell->settings_store).clipboard_always) {
    done(ClipboardAnswer::AlwaysAllowed);
    return;
  }
  struct Question {
    ClipboardDone done;
    std::atomic<bool> answered{false};
    // Withdraws the question when the token fires; it goes with the question.
    std::optional<std::stop_callback<std::function<void()>>> withdrawal;
    bool claim() { return !answered.exchange(true); }
  };
  auto question = std::make_shared<Question>();
  question->done = std::move(done);

  // Called at most once by the dialog; its going uncalled is a closed dialog.
  struct ButtonOnce {
    std::shared_ptr<Question> question;
    std::weak_ptr<Shell> shell;
    std::atomic<bool> called{false};
    void press(ClipboardButton button) {
      if (called.exchange(true) || !question->claim()) {
        return;
      }
      const ClipboardAnswer answer = clipboard_answer_for(button);
      if (answer == ClipboardAnswer::AlwaysAllowed) {
        if (auto held = shell.lock()) {
          update_settings(held->settings_store,
                          [](Settings& settings) { settings.clipboard_always = true; });
        }
      }
      question->done(answer);
    }
    ~ButtonOnce() { press(std::nullopt); }
  };
  auto button = std::make_shared<ButtonOnce>();
  button->question = question;
  button->shell = shell;
  std::optional<std::string> parent;
  if (app->webview_window("main")) {
    parent = "main";
  }
  // The dialog is shown even when the token has already fired; the answer is then Denied at
  // once, and the person's later click changes nothing (not even "Always allow").
  options_.clipboard_dialog(*app, std::move(parent), [button](ClipboardButton pressed) {
    button->press(std::move(pressed));
  });
  button.reset();
  std::weak_ptr<Question> weak_question = question;
  question->withdrawal.emplace(cancel.stop_token(), std::function<void()>([weak_question] {
                                 if (auto held = weak_question.lock(); held && held->claim()) {
                                   held->done(ClipboardAnswer::Denied);
                                 }
                               }));
}

std::expected<void, std::string> AppHost::reveal_path(std::string_view target) {
  auto app = app_.lock();
  if (!app) {
    return std::unexpected(std::string("the application has ended"));
  }
  auto opener = app->state<framework::OpenerPlugin>();
  return opener->open_url(std::string(target));
}

void AppHost::on_status(const ComputerStatus& status) {
  if (auto app = app_.lock()) {
    fan_out_status(*app, status);
  }
}

}  // namespace nrv::app
