#pragma once

// The computer-control component's one way to the desktop application it lives in: the web
// app's credentials, the operating-system permissions, the person's answers, the system's link
// handler and the status fan-out. The application implements it once. Plain C++ types only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/status.hpp"

namespace nrv {

// The person's answer to the clipboard question.
enum class ClipboardAnswer : std::uint8_t { Denied, AllowedOnce, AlwaysAllowed };

// The operating-system permissions the desktop engine needs.
struct HostPermissions {
  bool accessibility = true;
  bool screen_recording = true;

  friend bool operator==(const HostPermissions&, const HostPermissions&) = default;
};

// Shared (std::shared_ptr) and called from several threads at once: every operation must be
// safe to call concurrently.
//
// The waiting operations answer through `done`, exactly once, from any thread, possibly before
// they return; `done` is quick and never blocks. The caller may stop waiting before the answer
// comes: a late answer is then dropped.
class ComputerHost {
 public:
  using TextDone = std::move_only_function<void(std::optional<std::string>)>;
  using ClipboardDone = std::move_only_function<void(ClipboardAnswer)>;

  virtual ~ComputerHost() = default;

  // The cookie header for the web app's origin ("name=value; name=value"), or nothing.
  virtual void cookie_header(TextDone done) = 0;

  // A session token handed over by a signed-in page of the web app, or nothing.
  virtual void session_token(TextDone done) = 0;

  // Answers at once, without blocking: it is asked at the start of every poll cycle. A host on
  // a platform without such permissions answers both granted.
  virtual HostPermissions check_permissions() = 0;

  // Asks the person whether the clipboard may be read; the question ends with Denied when
  // `cancel` fires first.
  virtual void ask_clipboard_read(CancellationToken cancel, ClipboardDone done) = 0;

  // Hands a link or a path to the system's default handler; an error text when it refuses.
  virtual std::expected<void, std::string> reveal_path(std::string_view target) = 0;

  // A copy of the whole status after every change. Never called with the relay's status lock
  // held, so it may read the status itself; returns at once.
  virtual void on_status(const ComputerStatus& status) = 0;

  // A cloud token (the cloud-token form), or nothing. A host without one keeps this body.
  virtual void cloud_token(TextDone done) { done(std::nullopt); }
};

}  // namespace nrv
