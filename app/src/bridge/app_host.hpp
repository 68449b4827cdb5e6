#pragma once

// The application's side of computer control: what the relay asks of the desktop application
// (credentials from the signed-in page, permissions, the clipboard question, opening links) and
// where it sends every new status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "nrv/computer/host.hpp"
#include "nrv/framework/app.hpp"

namespace nrv::app {

class BlockingPool;
class RequestIdCounter;

// The longest wait for the signed-in page's session token.
inline constexpr std::chrono::milliseconds kSessionTokenWait{8'000};

inline constexpr const char* kSessionRequestEvent = "computer://session-request";

inline constexpr const char* kClipboardTitle = "Let your Norvessa read your clipboard?";
inline constexpr const char* kClipboardMessage =
    "The clipboard can hold passwords or codes copied from anywhere. You can withdraw \"Always "
    "allow\" by turning computer control off and on again.";
inline constexpr const char* kAllowOnceLabel = "Allow once";
inline constexpr const char* kAlwaysAllowLabel = "Always allow";
inline constexpr const char* kDontAllowLabel = "Don't allow";

// How the clipboard dialog reports the pressed button: its label, or the dialog layer's generic
// "yes", "no", "ok" or "cancel"; nothing when the dialog was closed without a button.
using ClipboardButton = std::optional<std::string>;
// Shows the three-button clipboard question (parented to `parent` when given) and calls back at
// most once; a callback dropped uncalled counts as a closed dialog.
using ClipboardDialog =
    std::function<void(const framework::App& app, std::optional<std::string> parent,
                       std::function<void(ClipboardButton)> answer)>;

// The answer a pressed button gives: "Allow once" or yes allows once, "Always allow" or no
// allows always, anything else refuses. Labels are compared byte for byte.
ClipboardAnswer clipboard_answer_for(const ClipboardButton& button);

// The framework's message dialog with the buttons "Allow once", "Always allow" and "Don't allow",
// reporting the pressed button's label; closing it or Escape reports no button, which refuses.
void show_clipboard_dialog(const framework::App& app, std::optional<std::string> parent,
                           std::function<void(ClipboardButton)> answer);

// The cookies as one Cookie header value ("a=1; b="), in the order given; nothing for none.
std::optional<std::string> cookie_header_text(const std::vector<framework::Cookie>& cookies);

// Accepted session tokens: at most 8,192 bytes, three non-empty parts separated by ".", each of
// A-Z, a-z, 0-9, "-" and "_".
inline constexpr std::size_t kMaxSessionTokenBytes = 8'192;
bool is_session_token(std::string_view token);

struct AppHostOptions {
  std::chrono::milliseconds session_token_wait = kSessionTokenWait;
  // Numbers the page-token requests; null: the process-wide counter.
  std::shared_ptr<RequestIdCounter> request_ids;
  ClipboardDialog clipboard_dialog = show_clipboard_dialog;
};

class AppHost final : public ComputerHost {
 public:
  // `executor` runs the session-token timers, `blocking` the cookie reads.
  AppHost(const framework::App& app, boost::asio::any_io_executor executor,
          std::shared_ptr<BlockingPool> blocking, AppHostOptions options = {});

  void cookie_header(TextDone done) override;
  void session_token(TextDone done) override;
  HostPermissions check_permissions() override;
  void ask_clipboard_read(CancellationToken cancel, ClipboardDone done) override;
  std::expected<void, std::string> reveal_path(std::string_view target) override;
  void on_status(const ComputerStatus& status) override;

 private:
  // Weak: the host lives in the relay's state, which the application's own state holds.
  framework::WeakApp app_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<BlockingPool> blocking_;
  AppHostOptions options_;
};

// The host the set-up gives the relay: on the application's runtime and blocking pool.
std::shared_ptr<ComputerHost> make_app_host(const framework::App& app);

// The status fan-out: keeps the latest status, emits "computer://status" to every app-origin
// window but "voice", refreshes the tray and notifies on the transitions that call for it.
void fan_out_status(const framework::App& app, const ComputerStatus& status);

inline constexpr const char* kStatusEvent = "computer://status";
inline constexpr const char* kPhoneNotificationTitle = "Your phone is using this computer";
inline constexpr const char* kPhoneNotificationBody =
    "A call you started on your phone can use this computer until it ends. Stop it any time "
    "from the tray icon.";
inline constexpr const char* kControlNotificationTitle = "Your Norvessa can use this computer";
inline constexpr const char* kControlNotificationTemplate =
    "Computer control is on. Stop it any time from the {} icon.";

}  // namespace nrv::app
