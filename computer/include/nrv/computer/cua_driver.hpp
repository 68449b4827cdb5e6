#pragma once

// The driver engine: one long-lived `cua-driver` server listening on a Unix socket, and one
// short `cua-driver call` client process per desktop action. The server runs with the driver's
// approvals turned off, so its socket lives in a folder only this user can enter, and the server
// is killed when its record is dropped and when this process ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/engine.hpp"

namespace nrv {

// The waits of a start and of a call; tests shorten them.
struct CuaDriverTimings {
  // "--version" must have ended and said everything within this.
  std::chrono::milliseconds version_limit{10'000};
  // The server must answer a probe before this passes (looked at after a failed probe).
  std::chrono::milliseconds ready_deadline{20'000};
  // One readiness probe.
  std::chrono::milliseconds probe_limit{5'000};
  // Pause between failed probes.
  std::chrono::milliseconds probe_retry{250};
  // One desktop action.
  std::chrono::milliseconds call_limit{60'000};
};

// The version answered when the server runs but no version was recorded.
inline constexpr std::string_view kCuaDriverDefaultVersion = "0.37.0";
// The tool of the readiness probe.
inline constexpr std::string_view kCuaDriverProbeTool = "get_recording_state";
// Set for the server and every client: the driver sends nothing home.
inline constexpr std::string_view kCuaDriverTelemetryVariable = "CUA_DRIVER_RS_TELEMETRY_ENABLED";
// Screenshots of the desktop wider or taller than this are shrunk to fit it.
inline constexpr std::uint32_t kCuaDriverScreenshotSide = 1280;
// Error texts of a failed client are cut to this many characters.
inline constexpr std::size_t kCuaDriverErrorChars = 2000;
// The longest socket path a sockaddr_un holds (108 bytes with the closing NUL).
inline constexpr std::size_t kUnixSocketPathMax = 107;

inline constexpr std::string_view kCuaDriverAborted = "The operation was aborted.";
inline constexpr std::string_view kCuaDriverTimedOut = "Computer control didn't answer in time.";
inline constexpr std::string_view kCuaDriverNoAnswer = "Computer control didn't answer.";

// The standard output of one client that ran to its end.
struct DriverCallOutput {
  std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
  std::string stderr_text;
  bool success = false;  // exit code 0
};

// Runs `program call --socket <socket> <tool>` with the arguments as compact sorted JSON on its
// standard input. Fails with a sentence when the client cannot start, is cancelled, or outlives
// `limit`; the client is killed then.
boost::asio::awaitable<std::expected<DriverCallOutput, std::string>> run_cua_call(
    std::filesystem::path program, std::string socket, std::string tool, Json arguments,
    CancellationToken cancel, std::chrono::milliseconds limit);

// The folder the server sockets go in: $XDG_RUNTIME_DIR/ai.norvessa.desktop.cua, or without a
// runtime folder <temp>/ai.norvessa.desktop.cua-<uid>; created with mode 0700 when missing, and
// refused unless it is a real folder (no link) of this user that nobody else may enter.
std::expected<std::filesystem::path, std::string> cua_driver_socket_folder();

class CuaDriverEngine final : public ComputerEngine {
 public:
  CuaDriverEngine(std::optional<std::filesystem::path> driver_path,
                  std::optional<std::string> host_bundle_id, CuaDriverTimings timings = {});
  ~CuaDriverEngine() override;

  std::string_view engine_name() const override { return "cua-driver"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override;
  bool is_running() const override { return socket_path().has_value(); }
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json arguments,
                                                 CancellationToken cancel) override;
  boost::asio::awaitable<void> stop_engine() override;

  // The socket of a live server; a server found ended is forgotten.
  std::optional<std::string> socket_path() const;
  // Screen pixels per pixel of the last desktop screenshot handed out.
  double screenshot_scale() const;
  // The version the last successful start found.
  std::optional<std::string> version() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nrv
