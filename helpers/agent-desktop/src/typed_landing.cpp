/*
 * Checks whether text typed into an accessible element arrived as it was sent, and puts in the
 * characters the app dropped where it can. check_landing reads the element's text from the
 * typing's start up to its caret through AT-SPI, reading again through settled_landing until the
 * text holds still. compare_landing then runs a bounded shortest-edit comparison between the sent
 * and gained characters, grouping dropped characters into runs by their gained offset.
 * insert_missing puts those runs in through the editable-text interface, and the text is read once
 * more to confirm. When that fails, the answer is the CHARACTERS_NOT_TYPED error, and landing_of
 * forgives dropped blanks when the app added text of its own.
 */
#include "typed_landing.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "element_focus.hpp"
#include "glib_handles.hpp"
#include "standard_input.hpp"

namespace nrv::desktop {

// Encodes by code-point range into one to four bytes. For example, U+00E9 gives 0xC3 (0xc0 |
// 0xe9>>6 = 0xc0 | 3) followed by 0xA9 (0x80 | 0x29).
std::string utf8_of(std::u32string_view characters) {
  std::string out;
  for (const char32_t c : characters) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The greedy shortest-edit search (Myers): for each number of edits d, the furthest reach on
// every diagonal k = x - y, x counting sent characters and y gained ones. The reaches of each
// round are kept to walk back along the edits found.
Landing compare_landing(std::u32string_view sent, std::u32string_view gained,
                        std::size_t most_edits) {
  Landing landing;
  // Equal texts return a judged landing with nothing missing and nothing extra, without running
  // the search.
  if (sent == gained) {
    return landing;
  }
  const auto n = static_cast<long>(sent.size());
  const auto m = static_cast<long>(gained.size());
  // n + m edits always suffice for any pair, so the cap only matters for long or very different
  // texts.
  const long most = std::min(n + m, static_cast<long>(most_edits));
  // offset shifts diagonals -most-1 to most+1 onto indexes 0 to 2*most+2, so reading k-1 and k+1
  // at the edge diagonals stays inside reach.
  const long offset = most + 1;
  std::vector<long> reach(static_cast<std::size_t>(2 * most + 3), 0);
  std::vector<std::vector<long>> rounds;
  long found = -1;
  for (long d = 0; d <= most && found < 0; ++d) {
    // A copy of reach is saved before round d, so rounds[d] holds the reaches left by round d-1,
    // which the walk back needs.
    rounds.push_back(reach);
    for (long k = -d; k <= d; k += 2) {
      const auto at = static_cast<std::size_t>(k + offset);
      // Takes whichever neighbour reached further: from diagonal k+1 with x unchanged (a gained
      // character was added) or from k-1 with x+1 (a sent character was dropped). At the edges
      // only one neighbour exists.
      long x = (k == -d || (k != d && reach[at - 1] < reach[at + 1])) ? reach[at + 1]
                                                                      : reach[at - 1] + 1;
      long y = x - k;
      // Follows the diagonal for as long as the characters agree, which costs no edit.
      while (x < n && y < m &&
             sent[static_cast<std::size_t>(x)] == gained[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      reach[at] = x;
      if (x >= n && y >= m) {
        // found is the number of edits in the shortest script.
        found = d;
        break;
      }
    }
  }
  if (found < 0) {
    // More edits than most: judged is false and missing stays empty.
    landing.judged = false;
    return landing;
  }
  // Back from the end: each edit either drops a sent character (it is missing at the gained
  // offset it would have had) or adds a gained one.
  std::vector<std::pair<std::size_t, char32_t>> dropped;  // gained offset, character
  long x = n;
  long y = m;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& before = rounds[static_cast<std::size_t>(d)];
    const long k = x - y;
    const auto at = static_cast<std::size_t>(k + offset);
    // Repeats the forward pass's choice on that round's saved reaches to tell which move ended on
    // diagonal k.
    const bool added = k == -d || (k != d && before[at - 1] < before[at + 1]);
    const long previous_k = added ? k + 1 : k - 1;
    const long previous_x = before[static_cast<std::size_t>(previous_k + offset)];
    const long previous_y = previous_x - previous_k;
    if (added) {
      landing.extra = true;
    } else {
      // The dropped character is sent[previous_x], placed at previous_y. For example, sent "abc"
      // against gained "ac" records b at gained offset 1.
      dropped.emplace_back(static_cast<std::size_t>(previous_y),
                           sent[static_cast<std::size_t>(previous_x)]);
    }
    x = previous_x;
    y = previous_y;
  }
  // The walk back finds drops last first; reversing them restores sent order.
  std::reverse(dropped.begin(), dropped.end());
  for (const auto& [at, character] : dropped) {
    // Drops at the same gained offset are consecutive sent characters and join one run, so "abcd"
    // against "ad" gives one run {1, "bc"}.
    if (landing.missing.empty() || landing.missing.back().at != at) {
      landing.missing.push_back(MissingRun{at, {}});
    }
    landing.missing.back().characters += character;
  }
  return landing;
}

std::u32string missing_characters(const Landing& landing) {
  std::u32string out;
  std::set<char32_t> seen;
  for (const MissingRun& run : landing.missing) {
    for (const char32_t c : run.characters) {
      // seen keeps each character once across all runs, in the order the runs give.
      if (seen.insert(c).second) {
        out += c;
      }
    }
  }
  return out;
}

bool insert_missing(AtspiAccessible* element, int start, const std::vector<MissingRun>& missing) {
  GObjectPtr<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(element));
  // Needs both the editable-text interface and the editable state, so a read-only field returns
  // false before any insert.
  if (!editable || !element_has_state(element, ATSPI_STATE_EDITABLE)) {
    return false;
  }
  // Back to front: an insert shifts only the text after it, so the earlier runs' offsets into the
  // gained text still point where they should. A failure returns at once, with any later runs
  // already in.
  for (auto run = missing.rbegin(); run != missing.rend(); ++run) {
    const std::string text = utf8_of(run->characters);
    ErrorSlot error;
    // The offset is start plus the run's gained offset, and the length passed is the UTF-8 text's
    // byte count.
    if (!atspi_editable_text_insert_text(editable.get(), start + static_cast<int>(run->at),
                                         text.c_str(), static_cast<int>(text.size()),
                                         error.out()) ||
        error) {
      return false;
    }
  }
  return true;
}

namespace {

// The landing, where an editor that puts its own blanks for a tab or an indent (it gained
// characters that were not sent) is taken to have taken those keys its way.
Landing landing_of(std::u32string_view sent, std::u32string_view gained) {
  Landing landing = compare_landing(sent, gained);
  // Only when the app added text are dropped spaces, tabs and newlines forgiven, and runs left
  // empty by that are removed.
  if (landing.extra) {
    for (MissingRun& run : landing.missing) {
      std::erase_if(run.characters,
                    [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n'; });
    }
    std::erase_if(landing.missing, [](const MissingRun& run) { return run.characters.empty(); });
  }
  return landing;
}

}  // namespace

std::optional<std::u32string> text_to_caret(AtspiAccessible* element, int start) {
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) {
    return std::nullopt;
  }
  ErrorSlot error;
  const int caret = atspi_text_get_caret_offset(text.get(), error.out());
  // A caret before start leaves no typed text to read, so this gives none.
  if (error || caret < start) {
    return std::nullopt;
  }
  GCharPtr got(atspi_text_get_text(text.get(), start, caret, error.out()));
  if (error || !got) {
    return std::nullopt;
  }
  return decode_utf8(got.get());
}

std::optional<std::u32string> settled_landing(
    std::u32string_view sent, const std::function<std::optional<std::u32string>()>& read,
    const std::function<void(std::chrono::milliseconds)>& wait, LandingWait timing) {
  // A failed first read gives none at once. The loop ends when all characters landed, when two
  // reads agree, when a read fails, or when limit is spent: the defaults allow at most ten waits
  // of 100 ms.
  std::optional<std::u32string> last = read();
  std::chrono::milliseconds waited{0};
  while (last && !landing_of(sent, *last).all_landed() && waited < timing.limit) {
    wait(timing.interval);
    waited += timing.interval;
    std::optional<std::u32string> next = read();
    // Reads are compared as whole texts, so an incomplete text that stops changing ends the wait
    // early.
    const bool still = next == last;
    last = std::move(next);
    if (still) {
      break;
    }
  }
  return last;
}

std::expected<Json, HelperError> check_landing(AtspiAccessible* element, int start,
                                               const std::u32string& sent, Json typed,
                                               LandingWait timing) {
  const auto gained = settled_landing(
      sent,
      [&] {
        // Clearing the cache before each read makes the next read fetch the element's current text
        // instead of a stored one.
        atspi_accessible_clear_cache(element);
        return text_to_caret(element, start);
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }, timing);
  if (!gained) {
    return typed;
  }
  Landing landing = landing_of(sent, *gained);
  // app_added_text is set only when nothing is missing once blanks are forgiven, yet the app added
  // text.
  if (landing.judged && landing.missing.empty() && landing.extra) {
    typed["app_added_text"] = true;
  }
  if (!landing.judged || landing.missing.empty()) {
    return typed;
  }
  const std::u32string missing = missing_characters(landing);
  if (insert_missing(element, start, landing.missing)) {
    // What the element holds now decides, not what the insertion answered.
    GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
    ErrorSlot error;
    std::size_t inserted = 0;
    for (const MissingRun& run : landing.missing) {
      inserted += run.characters.size();
    }
    // The end covers the gained text plus every inserted character: start 5, gained length 3 and
    // one run of 2 give 10.
    const int end = start + static_cast<int>(gained->size() + inserted);
    GCharPtr now(atspi_text_get_text(text.get(), start, end, error.out()));
    // Only when the text read again lands in full is the caret moved past the inserts and typed
    // told which characters were inserted.
    if (text && !error && now && landing_of(sent, decode_utf8(now.get())).all_landed()) {
      atspi_text_set_caret_offset(text.get(), end, error.out());
      typed["inserted_as_text"] = utf8_of(missing);
      return typed;
    }
  }
  // Reached when the insert was refused or the text read again is still short; the error names
  // each missing character once.
  return std::unexpected(characters_not_typed(missing));
}

std::string quoted_characters(const std::u32string& characters) {
  std::string listed;
  for (const char32_t c : characters) {
    // Each character is encoded on its own and quoted, and only characters after the first get a
    // comma before them.
    listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", utf8_of(std::u32string(1, c)));
  }
  return listed;
}

HelperError characters_not_typed(const std::u32string& characters) {
  // Pasting goes through the same toolkit and is no other road here: the advice names none.
  return helper_error(
      "CHARACTERS_NOT_TYPED",
      fmt::format("The text was typed except these characters, which the app did not take from "
                  "the keyboard: {}.",
                  quoted_characters(characters)),
      "Read the field again with get_window_state to see what it holds, and write those "
      "characters another way (in words).");
}

}  // namespace nrv::desktop
