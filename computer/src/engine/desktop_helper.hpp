#pragma once

// What the agent-desktop engine's tools share once the engine runs with a helper: the runner,
// the platform, and the tables that outlive a call (element tokens and picture frames) behind
// one mutex. Also the reading rules for tool arguments.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/app_lookup.hpp"
#include "engine/filled_secrets.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_reply.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/computer/platform.hpp"

namespace nrv::desktop_detail {

// How many element tokens stay honoured; the oldest leaves first.
inline constexpr std::size_t kMaxElementTokens = 5'000;

// How picture coordinates of the latest picture of a screen or window map to the screen.
struct PictureFrame {
  double origin_x = 0;
  double origin_y = 0;
  double scale = 1;
  bool operator==(const PictureFrame&) const = default;
};

// The frame key of the whole screen's picture; a window's is "w-" and its id.
inline constexpr std::string_view kScreenFrame = "screen";

struct DesktopTables {
  std::uint32_t snapshot_counter = 0;
  std::unordered_map<std::string, std::string> token_refs;  // token -> helper reference
  std::deque<std::string> token_order;                      // keys of token_refs, oldest first
  std::map<std::string, PictureFrame, std::less<>> picture_frames;
  // What saved-secret fills put where: hidden in every later read.
  FilledSecrets filled;
};

struct DesktopHelper {
  SharedHelperRunner runner;
  Platform platform = Platform::Linux;
  AgentDesktopTimings timings;
  // The registered paths of executables, for launches on win32.
  AppPathResolver app_paths;

  // Held only for short work that never waits: never across a helper command.
  std::mutex tables_mutex;
  DesktopTables tables;
};

// Texts that name the computer: the darwin wording says "the Mac", the others "this computer".
std::string_view no_reason_text(Platform platform);
// helper_failure_reason with the platform's wording for a reply without a message.
std::string failure_reason(const std::optional<EnvelopeError>& error, Platform platform);

// Number arguments, the way a script's Number() converts: absent (nullptr) gives NaN; null 0;
// false and true 0 and 1; a text trimmed of white space is 0 when empty, its decimal value when
// it reads as one, else NaN; arrays and objects NaN.
double script_number(const Json* value);
// A number argument with a default for an absent key.
double number_argument(const Json& arguments, std::string_view key, double fallback);

// "{} isn't available on this computer." as an error outcome.
EngineOutcome unavailable_tool_outcome(std::string_view tool);
// The answer to a token the table no longer honours.
inline constexpr std::string_view kStaleTokenText = kOldReadText;
EngineOutcome stale_token_outcome();

}  // namespace nrv::desktop_detail
