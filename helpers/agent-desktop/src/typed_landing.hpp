#pragma once

// Whether a typed text landed as it was sent: the text the element gained is compared with the
// text sent, and characters an app dropped (KWrite takes no emoji from the keyboard) are found
// by where they belong, so that they can be put in another way or named in the answer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "envelope.hpp"
#include "nrv/base/json.hpp"

using AtspiAccessible = struct _AtspiAccessible;

namespace nrv::desktop {

// Sent characters that the element did not gain, in a row, and the offset in the gained text at
// which they belong.
struct MissingRun {
  std::size_t at = 0;
  std::u32string characters;
  friend bool operator==(const MissingRun&, const MissingRun&) = default;
};

struct Landing {
  // The gained text differs from the sent one by more edits than are looked at: nothing is
  // known of which characters landed.
  bool judged = true;
  std::vector<MissingRun> missing;
  // The element gained characters that were not sent (an editor's own indent or closing
  // bracket): they do not make a sent character missing.
  bool extra = false;

  bool all_landed() const { return judged && missing.empty(); }
};

// How many edits between sent and gained text are looked at.
inline constexpr std::size_t kMostLandingEdits = 256;

// The shortest set of edits that turns `sent` into `gained`, read as what was dropped and what
// was added.
Landing compare_landing(std::u32string_view sent, std::u32string_view gained,
                        std::size_t most_edits = kMostLandingEdits);

// The missing characters, each once and in the order they were sent.
std::u32string missing_characters(const Landing& landing);

// Puts the missing characters in through the element's editable text at their places in the
// text that starts at `start`, last first so that earlier places stay where they were. False when
// the element offers no editable text or refused one.
bool insert_missing(AtspiAccessible* element, int start, const std::vector<MissingRun>& missing);

// Characters as UTF-8.
std::string utf8_of(std::u32string_view characters);
// Each character in quotes, comma-separated: "a", "b".
std::string quoted_characters(const std::u32string& characters);

// The error for characters that did not land and could not be put in.
HelperError characters_not_typed(const std::u32string& characters);

// How the check of what landed waits for an app that reports its text late (Firefox tells of
// the last keys a moment after it took them): it reads again until two reads `interval` apart
// agree, for at most `limit`, before it says a character is missing.
struct LandingWait {
  std::chrono::milliseconds interval{100};
  std::chrono::milliseconds limit{1'000};
};

// The gained text once it holds still: `read` again every `interval` (waited by `wait`) while
// the last read shows sent characters missing and differs from the one before, at most `limit`
// long. Nothing when a read fails.
std::optional<std::u32string> settled_landing(
    std::u32string_view sent, const std::function<std::optional<std::u32string>()>& read,
    const std::function<void(std::chrono::milliseconds)>& wait, LandingWait timing = {});

// The text of `element` from `start` to its caret, as characters; nothing when it cannot be read.
std::optional<std::u32string> text_to_caret(AtspiAccessible* element, int start);

// Checks a finished typing into `element`, whose text took it from `start` on: characters that
// did not land are put in through the element's editable text where it offers one, and `typed`
// (the typing's answer) then says which; otherwise the answer is the error naming them. Text the
// app added of its own (an editor's indent) sets "app_added_text" in `typed`. A text that cannot
// be read back, or that differs past telling, leaves `typed` as it is.
std::expected<Json, HelperError> check_landing(AtspiAccessible* element, int start,
                                               const std::u32string& sent, Json typed,
                                               LandingWait timing = {});

}  // namespace nrv::desktop
