#pragma once

// The consent questions and the two switches that use them: computer control on and off, and the
// phone-call permission. Each keeps three places in step, in this order: the settings file, the
// relay's state (whose status the pages see) and the tray.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/status.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

inline constexpr const char* kAllowLabel = "Allow";
inline constexpr const char* kCancelLabel = "Cancel";

inline constexpr const char* kControlConsentTitleTemplate =
    "Let your Norvessa see and use this {}?";
inline constexpr const char* kControlConsentMessage =
    "While the app is open, your Norvessa can take screenshots, click, type, open apps or links, "
    "and run terminal commands as you (with access to your files). It asks first in chat before "
    "anything that sends money, buys, signs, or permanently deletes. Turn it off any time from "
    "the menu bar or tray icon; that stops any command it is running.";
inline constexpr const char* kPhoneConsentTitle =
    "Allow calls from your phone to use this computer?";
inline constexpr const char* kPhoneConsentMessage =
    "When you start a call from the Norvessa app on your phone and choose this computer, your "
    "Norvessa can use it during that call, exactly as it can from a call you start here. This "
    "computer confirms every such call itself, shows \"Your phone is using this computer\" while "
    "it lasts, and asks for your OK (Face ID on the phone) before anything sensitive. Turn it off "
    "any time.";

// "Let your Norvessa see and use this computer?"
std::string control_consent_title();

// Asks in an information dialog with "Allow" and "Cancel", parented to the main window when it
// exists. True only for "Allow": closing the dialog, Escape, a dialog that cannot be shown or an
// answer that never comes all refuse.
boost::asio::awaitable<bool> ask_consent(framework::App app, std::string title,
                                         std::string message);

// Turns computer control on or off (asking first when `ask` and control is off). Nothing when
// the relay was never started; otherwise the status at the end, also after a refusal.
boost::asio::awaitable<std::optional<ComputerStatus>> set_control_enabled(framework::App app,
                                                                          bool enabled, bool ask);

// The tray's stop item: turns control off without asking; the result is dropped.
boost::asio::awaitable<void> turn_control_off_task(framework::App app);

// Allows or withdraws calls from the phone (asking first when allowing anew). Nothing when the
// relay was never started; otherwise the status at the end, also after a refusal.
boost::asio::awaitable<std::optional<ComputerStatus>> set_phone_calls_allowed(framework::App app,
                                                                              bool allow);

}  // namespace nrv::app
