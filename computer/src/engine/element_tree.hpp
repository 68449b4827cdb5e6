#pragma once

// The helper's tree of a window's controls and the element tokens the agent sees instead of the
// helper's own references. The caller of collect, render and mint holds the tables' mutex for
// the whole read; lookup takes it itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/desktop_helper.hpp"
#include "nrv/base/json.hpp"

namespace nrv::desktop_detail {

// Rendered lines are indented two blanks per level, up to this many levels.
inline constexpr std::size_t kMaxTreeIndentLevels = 12;
// A control's value is cut to this many characters in its line.
inline constexpr std::size_t kMaxTreeValueChars = 200;
// The last line of a tree text that does not show the whole tree.
inline constexpr std::string_view kTreeCutNote = "(The element tree was cut short.)";
// Beside an element its app lists but does not show the person (the helper's "hidden").
inline constexpr std::string_view kHiddenFromPersonMark = " (hidden from the person)";
// What a read shows for the value of a field that may hold a secret.
inline constexpr std::string_view kHiddenSecretValue = "(filled in; hidden, as it may be a secret)";

// One window read: its snapshot number and the tokens minted for it, so that a reference met
// twice in one read gets one token.
struct SnapshotMap {
  std::uint32_t snapshot = 0;
  std::unordered_map<std::string, std::string> tokens;  // helper reference -> token
  // Once the listed controls have their tokens: no more are minted, so that every token a read
  // shows is one of its listed controls (a control left out by a query or the limit shows
  // without one).
  bool listed_only = false;
};

// "s" + the snapshot number as 8 lower-case hexadecimal digits + ":" + the sequence number.
std::string element_token_text(std::uint32_t snapshot, std::size_t sequence);

// Appends the nodes whose "ref_id" is a non-empty text, a node before its children.
void collect_ref_nodes(const Json& node, std::vector<const Json*>& nodes);

// Appends the node's lines and its children's.
void render_element_tree(const Json& node, SnapshotMap& snapshot, DesktopTables& tables,
                         std::size_t depth, std::vector<std::string>& lines);

// The lines joined by line breaks, at most `limit` characters. A text that would be longer keeps
// the whole lines that fit and ends with the line kTreeCutNote, the note counted in the limit;
// `cut` tells whether that happened.
std::string tree_text_within(const std::vector<std::string>& lines, std::size_t limit, bool& cut);

// Replaces the value of every node that the secret-field test classes as secret (judged on what
// a read remembers of an element: its role and label, never its value) with kHiddenSecretValue,
// and drops its "value_length". An empty or absent value stays as it is.
void hide_secret_values(Json& node);

// Replaces with kHiddenSecretValue the value of every node that a saved-secret fill filled, and
// every value, name or description that is a secret filled in this run (a label that repeats a
// field's text), dropping its "value_length".
void hide_filled_values(Json& node, const FilledSecrets& filled);

// The reference's token in this read, minted and entered into the tables on first meeting; the
// oldest token leaves when more than kMaxElementTokens are honoured.
std::string mint_element_token(SnapshotMap& snapshot, DesktopTables& tables,
                               const std::string& reference);

// The helper reference of a token value written as a script writes it, under the mutex.
std::optional<std::string> lookup_element_ref(DesktopHelper& helper, const Json& token);

}  // namespace nrv::desktop_detail
