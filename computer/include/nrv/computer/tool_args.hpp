#pragma once

// The argument checks every command passes before anything runs: the keys no tool accepts, and
// the decoders that turn a tool's argument object into its checked record or refuse it with a
// text for the agent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"
#include "nrv/computer/command.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {

inline constexpr std::size_t kMaxCommandUnits = 20'000;  // UTF-16 code units
inline constexpr std::size_t kMaxCwdUnits = 1'000;
inline constexpr std::int64_t kMaxTimeoutSeconds = 300;
inline constexpr std::size_t kMaxFileNameUnits = 200;
inline constexpr std::int64_t kMaxPageAmount = 10'000;

inline constexpr std::string_view kOpenAppRefusal = "open_app takes an app name or bundle id.";
inline constexpr std::string_view kOpenUrlRefusal = "Only http and https links can be opened.";

// The first key of the argument object (in sorted key order) that no tool may be given, or
// nothing.
std::optional<std::string> forbidden_arg_key(const Json& args);

std::expected<RunCommandArgs, std::string> decode_run_command(const Json& args);
std::expected<VaultFillArgs, std::string> decode_vault_fill(const Json& args);
std::expected<DownloadFileArgs, std::string> decode_download_file(const Json& args);
std::expected<VoiceAttestArgs, std::string> decode_voice_attest(const Json& args);
std::expected<BrowserPageArgs, std::string> decode_browser_page(const Json& args);
// These two have no refusal text of their own: nothing means kOpenAppRefusal / kOpenUrlRefusal.
std::optional<OpenAppArgs> decode_open_app(const Json& args);
std::optional<OpenUrlArgs> decode_open_url(const Json& args);

// The fixed refusals of open_app and open_url, under the command's id when it has one.
CommandRefusal open_app_refusal(std::optional<std::string_view> id);
CommandRefusal open_url_refusal(std::optional<std::string_view> id);

// A copy of the argument object; an absent or non-object value gives an empty object.
Json clone_args(const Json* args);

// The key's value when it is a non-blank text (untrimmed), else nothing.
std::optional<std::string> nonblank_string_field(const Json& object, std::string_view key);
// Nothing when the key is absent; the integer when the value is one; otherwise `message`.
std::expected<std::optional<std::int64_t>, std::string> optional_integer_field(
    const Json& object, std::string_view key, std::string_view message);

bool is_web_url(const Url& url) noexcept;

// "s", eight lower-case hex digits, ":", then one or more decimal digits (s0a1b2c3d:17).
bool is_element_token(std::string_view text) noexcept;

}  // namespace nrv
