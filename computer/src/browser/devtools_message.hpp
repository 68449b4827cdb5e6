#pragma once

// DevTools messages read at their top level only: the members of a message, each with where its
// value lies in the text, so that a message passed on is looked into as little as its routing
// needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nrv {

// The members of a JSON object's top level, each with where its value lies in the text; read
// without building the value, so a message of any size or depth costs one pass. Nothing when
// the text is no object.
struct TopLevelMember {
  std::string key;
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<std::vector<TopLevelMember>> top_level_members(std::string_view text);

const TopLevelMember* find_member(const std::vector<TopLevelMember>& members, std::string_view key);
std::string_view member_text(std::string_view text, const TopLevelMember& item);
// A string member's text (CDP's method names and session ids carry no escapes worth keeping).
std::optional<std::string> string_member(std::string_view text,
                                         const std::vector<TopLevelMember>& members,
                                         std::string_view key);
// A message id: digits only, as every DevTools client writes them.
std::optional<std::uint64_t> id_member(std::string_view text,
                                       const std::vector<TopLevelMember>& members);
// The text with the member's value replaced.
std::string replace_span(std::string_view text, const TopLevelMember& item, std::string_view value);

}  // namespace nrv
