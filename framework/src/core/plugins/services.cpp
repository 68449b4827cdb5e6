// The plugins that hand their work to a platform service: opener, dialog, notification, global
// shortcut and start at login. Each puts itself into the managed state when it starts, where
// the application finds it by type.

#include "core/runtime.hpp"
#include "nrv/framework/backend.hpp"
#include "nrv/framework/plugins/autostart.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/global_shortcut.hpp"
#include "nrv/framework/plugins/notification.hpp"
#include "nrv/framework/plugins/opener.hpp"

namespace nrv::framework {
namespace {

// The error that on_main returns when the application has already ended. The notification plugin
// also passes it to on_failure.
const std::string kEnded = "the application has ended";

// Runs a backend call on the main thread, waiting for it when called elsewhere.
template <class Call>
auto on_main(const WeakApp& weak, Call call) -> decltype(call()) {
  // The plugin holds the application only weakly. Locking keeps it alive for the call, and an
  // application that has gone becomes the kEnded error.
  const auto app = weak.lock();
  if (!app) {
    return std::unexpected(kEnded);
  }
  // The outer expected reports whether the call could run on the main thread at all, and its error
  // is passed on. The inner value is the call's own result, success or failure, and it is returned
  // unchanged.
  auto done = app->run_on_main(std::move(call));
  if (!done) {
    return std::unexpected(done.error());
  }
  return std::move(*done);
}

}  // namespace

// --- opener ---

std::expected<void, BuildFailure> OpenerPlugin::start(const App& app,
                                                      const std::shared_ptr<Backend>& backend) {
  // Each plugin's start keeps a weak handle and the backend, then puts the plugin into managed
  // state. The cast makes the application find it under its own concrete type.
  app_ = app.downgrade();
  backend_ = backend;
  app.manage(std::static_pointer_cast<OpenerPlugin>(shared_from_this()));
  return {};
}

std::expected<void, std::string> OpenerPlugin::open_url(const std::string& url) const {
  // The backend pointer and the argument are copied into the lambda, so the main thread works on
  // its own copies rather than on this plugin's members.
  auto backend = backend_;
  return on_main(app_, [backend, url] { return backend->open_url(url); });
}

std::expected<void, std::string> OpenerPlugin::reveal_item_in_dir(
    const std::filesystem::path& path) const {
  auto backend = backend_;
  return on_main(app_, [backend, path] { return backend->reveal_item_in_dir(path); });
}

// --- dialog ---

std::expected<void, BuildFailure> DialogPlugin::start(const App& app,
                                                      const std::shared_ptr<Backend>& backend) {
  app_ = app.downgrade();
  backend_ = backend;
  app.manage(std::static_pointer_cast<DialogPlugin>(shared_from_this()));
  return {};
}

// The answer is wrapped so an empty function is never called. Each early way out answers false, so
// a caller waiting for the answer still hears one when nothing can be shown.
void DialogPlugin::message(MessageDialog dialog, std::function<void(bool)> answer) const {
  const auto app = app_.lock();
  auto safe_answer = [answer](bool yes) {
    if (answer) {
      answer(yes);
    }
  };
  if (!app) {
    safe_answer(false);
    return;
  }
  auto runtime = runtime_of(*app);
  auto backend = backend_;
  // The parent window is looked up on the posted task, when the dialog is about to show. A window
  // that is missing or destroyed by then gives a dialog with no parent.
  const bool posted = app->post([runtime, backend, dialog, safe_answer] {
    NativeWindow* parent = nullptr;
    if (dialog.parent) {
      if (auto window = runtime->find_window(*dialog.parent); window && !window->destroyed) {
        parent = window->native.get();
      }
    }
    backend->show_message_dialog(dialog, parent, safe_answer);
  });
  if (!posted) {
    // A question that cannot be asked counts as answered no.
    safe_answer(false);
  }
}

// This works like message but with the caller's buttons, and std::nullopt stands for a dialog
// closed without a choice.
void DialogPlugin::choose(MessageDialog dialog, std::vector<std::string> buttons,
                          std::function<void(DialogChoice)> answer) const {
  const auto app = app_.lock();
  auto safe_answer = [answer](DialogChoice choice) {
    if (answer) {
      answer(choice);
    }
  };
  if (!app) {
    safe_answer(std::nullopt);
    return;
  }
  auto runtime = runtime_of(*app);
  auto backend = backend_;
  const bool posted = app->post([runtime, backend, dialog, buttons, safe_answer] {
    NativeWindow* parent = nullptr;
    if (dialog.parent) {
      if (auto window = runtime->find_window(*dialog.parent); window && !window->destroyed) {
        parent = window->native.get();
      }
    }
    backend->show_choice_dialog(dialog, buttons, parent, safe_answer);
  });
  if (!posted) {
    // A question that cannot be asked counts as closed without an answer.
    safe_answer(std::nullopt);
  }
}

// --- notification ---

std::expected<void, BuildFailure> NotificationPlugin::start(
    const App& app, const std::shared_ptr<Backend>& backend) {
  app_ = app.downgrade();
  backend_ = backend;
  app.manage(std::static_pointer_cast<NotificationPlugin>(shared_from_this()));
  return {};
}

void NotificationPlugin::show(Notification notification,
                              std::function<void(const std::string&)> on_failure) const {
  const auto app = app_.lock();
  if (!app) {
    if (on_failure) {
      on_failure(kEnded);
    }
    return;
  }
  auto backend = backend_;
  // This returns at once and the notification is shown later by the posted task. A failure from
  // the backend reaches the caller only through on_failure, from inside that task.
  const bool posted = app->post([backend, notification, on_failure] {
    auto shown = backend->show_notification(notification);
    if (!shown && on_failure) {
      on_failure(shown.error());
    }
  });
  if (!posted && on_failure) {
    on_failure("the event loop has ended");
  }
}

// --- global shortcut ---

std::expected<void, BuildFailure> GlobalShortcutPlugin::start(
    const App& app, const std::shared_ptr<Backend>& backend) {
  app_ = app.downgrade();
  backend_ = backend;
  app.manage(std::static_pointer_cast<GlobalShortcutPlugin>(shared_from_this()));
  return {};
}

std::expected<void, std::string> GlobalShortcutPlugin::register_shortcut(
    const std::string& shortcut, ShortcutHandler handler) const {
  // The text is parsed on the calling thread, so a malformed shortcut fails before any main-thread
  // work is done.
  const auto accelerator = parse_accelerator(shortcut);
  if (!accelerator) {
    return std::unexpected(accelerator.error());
  }
  auto backend = backend_;
  const WeakApp weak = app_;
  const Accelerator keys = *accelerator;
  return on_main(app_, [backend, weak, keys, shortcut, handler] {
    // The backend keeps this callback. It reaches the application through a weak handle, so a
    // press after the application has ended calls nothing. The handler gets the original shortcut
    // text, not the parsed keys.
    return backend->register_global_shortcut(keys, [weak, shortcut, handler](bool pressed) {
      const auto app = weak.lock();
      if (app && handler) {
        handler(*app, shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released);
      }
    });
  });
}

// --- start at login ---

AutostartPlugin::AutostartPlugin(std::vector<std::string> launcher_arguments,
                                 std::optional<std::string> app_name)
    : arguments_(std::move(launcher_arguments)), app_name_(std::move(app_name)) {}

std::expected<void, BuildFailure> AutostartPlugin::start(const App& app,
                                                         const std::shared_ptr<Backend>& backend) {
  app_ = app.downgrade();
  backend_ = backend;
  // The name is fixed once, at start. It is the name given to the constructor, or else the
  // configured product name, and is_enabled, enable and disable all use it.
  resolved_name_ = app_name_.value_or(app.context().config.product_name);
  app.manage(std::static_pointer_cast<AutostartPlugin>(shared_from_this()));
  return {};
}

std::expected<bool, std::string> AutostartPlugin::is_enabled() const {
  auto backend = backend_;
  auto name = resolved_name_;
  return on_main(app_, [backend, name] { return backend->autostart_enabled(name); });
}

// This differs from disable only in the flag. Both pass the launcher arguments along with the
// resolved name.
std::expected<void, std::string> AutostartPlugin::enable() const {
  auto backend = backend_;
  auto name = resolved_name_;
  auto args = arguments_;
  return on_main(app_, [backend, name, args] { return backend->set_autostart(name, true, args); });
}

std::expected<void, std::string> AutostartPlugin::disable() const {
  auto backend = backend_;
  auto name = resolved_name_;
  auto args = arguments_;
  return on_main(app_, [backend, name, args] { return backend->set_autostart(name, false, args); });
}

}  // namespace nrv::framework
