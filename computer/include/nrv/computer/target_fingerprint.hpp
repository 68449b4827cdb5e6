#pragma once

// The target fingerprint: a small JSON object that says exactly what a step would act on, and
// its SHA-256 (the target hash) that binds an approval to that target. The hash is computed
// again when the approved command comes back; any change of the target voids the approval.

#include <optional>
#include <string>
#include <string_view>

#include "nrv/base/json.hpp"
#include "nrv/computer/step_description.hpp"

namespace nrv {

// The format version written as "v".
inline constexpr int kTargetFingerprintVersion = 2;

// The fingerprint as a JSON object: "v", "surface", "action", "elementKnown", and each optional
// field of the description that is present, unchanged (an empty text stays present).
// expected_focus is never part of it.
Json build_target_fingerprint(const StepDescription& step);

// The fingerprint's compact JSON text, the bytes that are hashed: keys in ascending byte order,
// no white space, only '"', '\\' and characters below U+0020 escaped, everything else as its
// UTF-8 bytes (a byte that is not well-formed UTF-8 is written as U+FFFD, as the JSON writer
// does).
std::string target_fingerprint_text(const StepDescription& step);

// The target hash: the SHA-256 of the fingerprint's JSON text as 64 lower-case hex digits.
std::string target_hash(const StepDescription& step);
std::string target_hash(const Json& fingerprint);

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The page address that goes into a browser step's fingerprint: for http and https the origin
// (default port left out) followed by the path, without query or fragment; for any other
// scheme the scheme alone; nothing when the text is not a URL.
std::optional<std::string> document_key(std::string_view url);

}  // namespace nrv
