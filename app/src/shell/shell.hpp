#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "nrv/computer/status.hpp"
#include "nrv/computer/url.hpp"
#include "settings/settings_file.hpp"
#include "shell/control_slot.hpp"
#include "shell/named_mutex.hpp"
#include "shell/set_once.hpp"
#include "shell/voice_call.hpp"

namespace nrv::app {

// The sending half of a page-token request: answered once with the page's token.
using SessionReply = std::move_only_function<void(std::string token)>;

// The application's one piece of process-wide state. Set-up creates it once and hands it to
// the framework's managed state, where every handler finds it by type; it lives until the
// process ends. Each field that changes has its own guard, and no lock is held while another
// is taken.
class Shell {
 public:
  Shell(Url app_url, SettingsStore settings);
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The address the main window opens and the origin everything is judged against.
  const Url app_url;
  // The only live copy of the settings, under "settings lock".
  SettingsStore settings_store;

  NamedMutex<VoiceCall> voice_call{"voice"};
  // Same name as the call's lock, but a mutex of its own.
  NamedMutex<OverlayLayout> overlay_layout{"voice"};
  std::atomic<std::uint64_t> overlay_moves{0};
  NamedMutex<std::optional<VoiceSource>> pending_overlay_show{"voice"};
  std::atomic<bool> hit_test_running{false};
  std::atomic<bool> overlay_stale{false};

  // The running relay: empty until set-up has started it, then filled once for good.
  SetOnce<ControlHandle> control;
  // The last status the relay published; empty until its first publication.
  NamedMutex<std::optional<ComputerStatus>> latest_status{"status"};

  // Page-token requests waiting for the page, by request id. Each entry is whole or absent
  // whatever a holder did, so this lock is used even when poisoned.
  TolerantMutex<std::map<std::uint64_t, SessionReply>> session_requests{"session requests"};

  NamedMutex<std::optional<std::string>> wake_error{"wake"};
  NamedMutex<std::optional<std::chrono::steady_clock::time_point>> last_action{"last action"};
  // Set once by Quit; from then on no exit is held.
  std::atomic<bool> quitting{false};
};

// Numbers page-token requests: the first id is 1, each request takes the next.
class RequestIdCounter {
 public:
  std::uint64_t next() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{1};
};

// The id of the next page-token request, from the one process-wide counter (not the Shell's).
std::uint64_t next_session_request_id();

}  // namespace nrv::app
