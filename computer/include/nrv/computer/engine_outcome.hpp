#pragma once

// What a desktop-control engine or a tool step hands back, in plain types: the tool executor, the
// terminal runner, the result posting and the picture code use these without the asynchronous
// runtime. The engine interface itself is in engine.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"

namespace nrv {

// A picture a step produced: the file's bytes in base64 and its media type.
struct EnginePicture {
  std::string base64;
  std::string mime_type;  // "image/png", "image/jpeg"
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  bool operator==(const EnginePicture&) const = default;
};

// What one engine call or tool step produced, for the agent to read. A step that ran but failed
// has `is_error` set and says why in `text`.
struct EngineOutcome {
  std::string text;
  std::optional<EnginePicture> image;
  std::optional<Json> structured;
  bool is_error = false;

  bool operator==(const EngineOutcome&) const = default;
};

// An engine call either answers an outcome or fails with a whole sentence for the agent.
using EngineResult = std::expected<EngineOutcome, std::string>;

// Texts more than one engine uses, word for word.
inline constexpr std::string_view kEngineNotRunning = "Computer control isn't running.";
inline constexpr std::string_view kEngineMissing =
    "The computer-control component is missing from this install. Reinstall Norvessa.";
inline constexpr std::string_view kEngineCouldNotStart =
    "Norvessa couldn't start the part of itself that controls this computer. Quit and reopen "
    "the app; if it keeps happening, reinstall it.";

}  // namespace nrv
