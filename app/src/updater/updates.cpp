/*
 * Runs update checks and installs through the UpdateServices in the app's managed state and tells
 * the person the outcome with message dialogs. check_for_updates first requires an "updater"
 * plugin entry with a pubkey that is not blank, then calls the check service. An offered update
 * goes to show_offer, whose dialog answer reaches on_update_prompt_answer, which hands
 * install_update to the spawn service. install_update blocks a second install with the shared
 * installing flag and restarts into the installed program on success. Callbacks hold only weak app
 * handles, so a dialog or task that outlives the app does nothing.
 */
#include "updater/updates.hpp"

#include <fmt/format.h>

#include <exception>

#include "nrv/base/log.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/updater.hpp"

namespace nrv::app {

namespace {

using framework::App;

// Builds a fresh Updater for each check and shares it with the offer's install closure, so the
// updater that found the update is the one that installs it after this function returns.
std::expected<std::optional<OfferedUpdate>, std::string> framework_check(const App& app) {
  auto plugin = app.try_state<framework::UpdaterPlugin>();
  if (!plugin) {
    return std::unexpected(std::string("the updater plugin is not running"));
  }
  auto built = plugin->updater();
  if (!built) {
    return std::unexpected(built.error());
  }
  auto updater = std::make_shared<framework::Updater>(std::move(*built));
  auto found = updater->check();
  if (!found) {
    return std::unexpected(found.error());
  }
  // An empty result means the feed has nothing newer: a success with no offer, not an error.
  if (!*found) {
    return std::optional<OfferedUpdate>();
  }
  OfferedUpdate offered;
  offered.version = (*found)->version;
  // The closure owns the found update; calling it runs the blocking download on whatever thread
  // calls it.
  offered.download_and_install = [updater, update = std::move(**found)] {
    return updater->download_and_install(update);
  };
  return std::optional<OfferedUpdate>(std::move(offered));
}

// True when the text holds only white space (Unicode's White_Space, as a trim removes it).
bool is_blank(std::string_view text) {
  // Walks the text one whole character at a time: a space or a byte in the control range is one
  // byte, the other accepted sequences two or three. The first position that starts none of them
  // returns false, and an empty text is blank.
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
      ++at;
      continue;
    }
    // The white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
    // U+2029, U+202F, U+205F, U+3000.
    const auto rest = text.substr(at);
    const auto starts = [&](std::string_view bytes) { return rest.starts_with(bytes); };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) {
      at += 2;
      continue;
    }
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
        starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
      at += 3;
      continue;
    }
    // The size check keeps rest[2] in bounds, since the two-byte prefix test alone also matches a
    // text that ends right after it.
    if (rest.size() >= 3 && starts("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      at += 3;
      continue;
    }
    return false;
  }
  return true;
}

void show_offer(const App& app, OfferedUpdate update) {
  auto dialogs = app.try_state<framework::DialogPlugin>();
  // Without the dialog plugin the offer is dropped silently, even for an interactive check.
  if (!dialogs) {
    return;
  }
  framework::MessageDialog dialog;
  dialog.title = std::string(kOfferTitle);
  dialog.message = offer_text(update.version);
  dialog.kind = framework::MessageDialog::Kind::Info;
  dialog.buttons = framework::MessageDialog::Buttons::OkCancel;
  dialog.ok_label = std::string(kOfferRestart);
  dialog.cancel_label = std::string(kOfferLater);
  // The dialog callback owns the update until it is answered; an answer that comes after the app
  // is gone does nothing.
  dialogs->message(std::move(dialog),
                   [weak = app.downgrade(), update = std::move(update)](bool accepted) mutable {
                     if (auto live = weak.lock()) {
                       on_update_prompt_answer(std::move(update), *live, accepted);
                     }
                   });
}

}  // namespace

std::string offer_text(std::string_view version) {
  return fmt::format("Norvessa {} is available. Download it and restart?", version);
}

// spawn posts work to the update threads, so interactive checks and installs do not block their
// caller.
UpdateServices default_update_services() {
  UpdateServices services;
  services.check = framework_check;
  services.restart = [](const App& app, const std::filesystem::path& program) {
    app.restart_into(program);
  };
  services.spawn = run_on_update_threads;
  return services;
}

UpdateServices& update_services(const App& app) {
  if (auto found = app.try_state<UpdateServices>()) {
    return *found;
  }
  app.manage(std::make_shared<UpdateServices>(default_update_services()));
  return *app.state<UpdateServices>();
}

// A missing entry, an entry that is not an object, a missing or non-string pubkey, or one of only
// white space all mean not set up; a pubkey of three spaces is blank.
bool updates_set_up(const framework::PluginConfig& plugins) {
  const auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->second.is_object()) {
    return false;
  }
  const auto* pubkey = nrv::json_map_get(entry->second, "pubkey");
  return pubkey != nullptr && pubkey->is_string() && !is_blank(pubkey->get<std::string>());
}

void show_message(const App& app, std::string_view text) {
  auto dialogs = app.try_state<framework::DialogPlugin>();
  if (!dialogs) {
    return;
  }
  framework::MessageDialog dialog;
  dialog.title = std::string(kMessageTitle);
  dialog.message = std::string(text);
  dialog.kind = framework::MessageDialog::Kind::Info;
  dialog.buttons = framework::MessageDialog::Buttons::Ok;
  // A notice with its one button: closing it is all the person can do, and nothing follows.
  dialogs->message(std::move(dialog), [](bool) {});
}

void check_for_updates(const App& app, bool interactive) {
  // The set-up test runs before the services are touched, so an unconfigured build never installs
  // the default services here.
  if (!updates_set_up(app.context().config.plugins)) {
    if (interactive) {
      show_message(app, kUpdatesNotSetUp);
    }
    return;
  }
  auto& services = update_services(app);
  // Starts as an error, so an empty check service counts as a failed check rather than as up to
  // date.
  std::expected<std::optional<OfferedUpdate>, std::string> outcome =
      std::unexpected(std::string("no updater"));
  // An exception from the check takes the same path as a returned error and is logged with its
  // text.
  try {
    if (services.check) {
      outcome = services.check(app);
    }
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string(error.what()));
  }
  // A failure is logged in both modes, but only an interactive check shows it.
  if (!outcome) {
    nrv::log_warn(kUpdaterLogTarget, "update check: {}", outcome.error());
    if (interactive) {
      show_message(app, kUpdateCheckFailed);
    }
    return;
  }
  if (!*outcome) {
    if (interactive) {
      show_message(app, kUpToDate);
    }
    return;
  }
  // An offer is shown in both modes, so a background check also opens the dialog.
  show_offer(app, std::move(**outcome));
}

void on_update_prompt_answer(OfferedUpdate update, const App& app, bool accepted) {
  if (!accepted) {
    return;  // the update is let go; the next check offers it again
  }
  auto& services = update_services(app);
  auto task = [weak = app.downgrade(), update = std::move(update)]() mutable {
    if (auto live = weak.lock()) {
      install_update(*live, std::move(update));
    }
  };
  // Without a spawn service the install runs inline and blocks the thread of the dialog callback.
  if (services.spawn) {
    services.spawn(std::move(task));
  } else {
    task();
  }
}

void install_update(const App& app, OfferedUpdate update) {
  auto& services = update_services(app);
  const auto installing = services.installing;
  // exchange sets the flag and returns its old value in one step, so of two accepted offers only
  // the first goes on. The flag is cleared only on failure, since success ends in a restart; with
  // no restart service set it stays set.
  if (installing->exchange(true)) {
    return;
  }
  // Starts as an error, so an offer without an install operation is reported like a failed
  // install.
  std::expected<std::filesystem::path, std::string> installed =
      std::unexpected(std::string("the update cannot be installed"));
  try {
    if (update.download_and_install) {
      installed = update.download_and_install();
    }
  } catch (const std::exception& error) {
    installed = std::unexpected(std::string(error.what()));
  }
  if (!installed) {
    nrv::log_error(kUpdaterLogTarget, "update install: {}", installed.error());
    show_message(app, kUpdateInstallFailed);
    installing->store(false);
    return;
  }
  if (services.restart) {
    services.restart(app, *installed);
  }
}

// Makes the same spawn-or-inline choice as the install; a task whose app is gone does nothing.
void spawn_update_check(const App& app) {
  auto& services = update_services(app);
  auto task = [weak = app.downgrade()] {
    if (auto live = weak.lock()) {
      check_for_updates(*live, true);
    }
  };
  if (services.spawn) {
    services.spawn(std::move(task));
  } else {
    task();
  }
}

}  // namespace nrv::app
