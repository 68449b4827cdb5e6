#include "ref_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "nrv/base/private_folders.hpp"
#include "nrv/base/state_file.hpp"
#include "state_folder.hpp"

namespace nrv::desktop {

namespace {

HelperError store_error(std::string message) {
  return helper_error("STATE_UNAVAILABLE", std::move(message),
                      "Check that the runtime folder belongs to this user.");
}

bool valid_session(std::string_view session) {
  if (session.empty() || session.size() > 64) {
    return false;
  }
  for (const char c : session) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The clock makes a store made again differ from every earlier one; the random part tells apart
// two made in the same second.
std::string new_epoch() {
  std::random_device device;
  return fmt::format("{:x}{:04x}", static_cast<std::uint64_t>(std::time(nullptr)),
                     device() & 0xffffU);
}

std::expected<void, HelperError> private_folder(const std::filesystem::path& folder) {
  if (auto made = make_private_state_folder(folder); !made) {
    return std::unexpected(store_error(std::move(made.error())));
  }
  return {};
}

std::optional<std::uint64_t> whole_number(std::string_view digits) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

std::optional<std::uint64_t> ref_number(std::string_view ref, std::string_view epoch) {
  if (!ref.starts_with(epoch) || ref.size() <= epoch.size() + 1 || ref[epoch.size()] != '.') {
    return std::nullopt;
  }
  return whole_number(ref.substr(epoch.size() + 1));
}

constexpr std::string_view kHeaderWord = "nrv-refs 3";

// Fields are separated by tabs and lines by newlines; a name may hold both.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) {
      return std::nullopt;
    }
    switch (text[i]) {
      case '\\':
        out.push_back('\\');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<std::int64_t> signed_number(std::string_view digits) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

// Child indexes written "0.3.1"; "-" for none (the frame itself).
std::string place_text(const std::vector<int>& place) {
  if (place.empty()) {
    return "-";
  }
  std::string text;
  for (const int index : place) {
    if (!text.empty()) {
      text.push_back('.');
    }
    text += std::to_string(index);
  }
  return text;
}

std::optional<std::vector<int>> parse_place(std::string_view text) {
  std::vector<int> place;
  if (text == "-") {
    return place;
  }
  while (true) {
    const std::size_t dot = text.find('.');
    const auto index = whole_number(text.substr(0, dot));
    if (!index || *index > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return std::nullopt;
    }
    place.push_back(static_cast<int>(*index));
    if (dot == std::string_view::npos) {
      return place;
    }
    text.remove_prefix(dot + 1);
  }
}

// A cell's place written "row,column"; "~" for an element made anew on every ask (found by its
// place), "-" for any other element.
constexpr std::string_view kMadeAnew = "~";
std::string cell_text(const std::optional<CellPlace>& cell, bool anew) {
  if (anew && !cell) {
    return std::string(kMadeAnew);
  }
  return cell ? fmt::format("{},{}", cell->row, cell->column) : std::string("-");
}

std::optional<std::optional<CellPlace>> parse_cell(std::string_view text) {
  if (text == "-" || text == kMadeAnew) {
    return std::optional<CellPlace>();
  }
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  const auto row = whole_number(text.substr(0, comma));
  const auto column = whole_number(text.substr(comma + 1));
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (!row || !column || *row > kMost || *column > kMost) {
    return std::nullopt;
  }
  return std::optional(
      CellPlace{static_cast<std::int32_t>(*row), static_cast<std::int32_t>(*column)});
}

// One ref's line: its number and its element; nothing when any field is missing or malformed.
std::optional<std::pair<std::uint64_t, RefTarget>> parse_line(std::string_view line) {
  std::array<std::string_view, 9> fields{};
  std::size_t count = 0;
  while (count < fields.size()) {
    const std::size_t tab = line.find('\t');
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(tab + 1);
  }
  if (count != fields.size() || !line.empty()) {
    return std::nullopt;
  }
  const auto number = whole_number(fields[0]);
  const auto pid = signed_number(fields[2]);
  auto place = parse_place(fields[5]);
  const auto cell = parse_cell(fields[6]);
  auto role = unescaped(fields[7]);
  auto name = unescaped(fields[8]);
  if (!number || !pid || !fields[1].starts_with("w-") || fields[3].empty() ||
      !fields[4].starts_with('/') || !place || !cell || !role || !name) {
    return std::nullopt;
  }
  return std::pair(*number, RefTarget{std::string(fields[1]), *pid, std::string(fields[3]),
                                      std::string(fields[4]), std::move(*role), std::move(*name),
                                      std::move(*place), *cell, fields[6] == kMadeAnew});
}

struct Header {
  std::string epoch;
  std::uint64_t next = 0;
};

// "nrv-refs 2 <epoch> <next>": anything else (a store of an earlier form included) is not read.
std::optional<Header> parse_header(std::string_view line) {
  if (!line.starts_with(kHeaderWord) || line.size() <= kHeaderWord.size() ||
      line[kHeaderWord.size()] != ' ') {
    return std::nullopt;
  }
  line.remove_prefix(kHeaderWord.size() + 1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) {
    return std::nullopt;
  }
  const std::string_view epoch = line.substr(0, blank);
  for (const char c : epoch) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return std::nullopt;
    }
  }
  const auto next = whole_number(line.substr(blank + 1));
  if (!next) {
    return std::nullopt;
  }
  return Header{std::string(epoch), *next};
}

enum class StoreFile { kAbsent, kDamaged, kRead };

// The store file's text, read as every state file is: a link, a device, a folder, a file of
// another user or an oversized file is damaged, and is never read.
StoreFile read_store_file(const std::filesystem::path& file, std::string& text) {
  StateFileRead got = read_state_file(file, kMaxStoreBytes);
  if (got.state == StateFileState::absent) {
    return StoreFile::kAbsent;
  }
  if (got.state == StateFileState::refused) {
    return StoreFile::kDamaged;
  }
  text = std::move(got.text);
  return StoreFile::kRead;
}

std::filesystem::path store_file(const std::filesystem::path& folder, std::string_view session) {
  return folder / fmt::format("refs-{}.lines", session);
}

void note_fresh_start() {
  std::fprintf(stderr, "agent-desktop: the element refs were unreadable; starting afresh\n");
}

bool blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string compared_name(std::string_view name) {
  while (!name.empty() && blank(static_cast<unsigned char>(name.front()))) {
    name.remove_prefix(1);
  }
  while (!name.empty() && blank(static_cast<unsigned char>(name.back()))) {
    name.remove_suffix(1);
  }
  if (name.size() > kMaxComparedName) {
    std::size_t cut = kMaxComparedName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0U) == 0x80U) {
      --cut;  // never inside a character
    }
    name = name.substr(0, cut);
  }
  return std::string(name);
}

std::filesystem::path default_state_folder() {
  // A runtime folder that others may write in (set to the shared temporary folder, say) would
  // let another user make the folder of this name first; a name of the user's own is used then.
  if (auto runtime = private_runtime_folder()) {
    return *runtime / "norvessa-agent-desktop";
  }
  // The temporary folder named by the environment may be missing; the folder made below is
  // checked to be the user's own wherever it lands.
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error || temp.empty()) {
    temp = "/tmp";
  }
  return temp / fmt::format("norvessa-agent-desktop-{}", ::geteuid());
}

std::expected<RefStore, HelperError> RefStore::open(const std::filesystem::path& folder,
                                                    std::string_view session) {
  if (!valid_session(session)) {
    return std::unexpected(
        helper_error("INVALID_ARGS", "A session name is 1 to 64 letters, digits, \"-\" or \"_\".",
                     "Pass --session norvessa."));
  }
  if (auto made = private_folder(folder); !made) {
    return std::unexpected(made.error());
  }
  RefStore store;
  store.file_ = store_file(folder, session);
  const auto lock_path = folder / fmt::format("refs-{}.lock", session);
  store.lock_ = UniqueFd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!store.lock_) {
    return std::unexpected(store_error("Couldn't open the lock of the element refs."));
  }
  while (::flock(store.lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(store_error("Couldn't lock the element refs."));
    }
  }

  store.epoch_ = new_epoch();
  std::string text;
  const StoreFile state = read_store_file(store.file_, text);
  if (state == StoreFile::kAbsent) {
    return store;
  }
  // A damaged store starts over under a new epoch, so none of its refs can come back.
  const std::size_t header_end = text.find('\n');
  const auto header = state == StoreFile::kRead && header_end != std::string::npos
                          ? parse_header(std::string_view(text).substr(0, header_end))
                          : std::nullopt;
  if (!header) {
    note_fresh_start();
    return store;
  }
  std::map<std::uint64_t, RefTarget> refs;
  std::string_view rest = std::string_view(text).substr(header_end + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      note_fresh_start();  // cut short: not a store this helper wrote whole
      return store;
    }
    auto entry = parse_line(rest.substr(0, end));
    if (!entry || entry->first >= header->next) {
      note_fresh_start();
      return store;
    }
    refs[entry->first] = std::move(entry->second);
    rest.remove_prefix(end + 1);
  }
  store.epoch_ = header->epoch;
  store.next_ = header->next;
  store.refs_ = std::move(refs);
  for (const auto& [number, target] : store.refs_) {
    store.numbers_.emplace(target, number);
  }
  return store;
}

std::expected<std::optional<RefTarget>, HelperError> RefStore::look_up(
    const std::filesystem::path& folder, std::string_view session, std::string_view ref) {
  if (!valid_session(session)) {
    return std::unexpected(
        helper_error("INVALID_ARGS", "A session name is 1 to 64 letters, digits, \"-\" or \"_\".",
                     "Pass --session norvessa."));
  }
  std::string text;
  if (read_store_file(store_file(folder, session), text) != StoreFile::kRead) {
    return std::nullopt;
  }
  const std::size_t header_end = text.find('\n');
  if (header_end == std::string::npos) {
    return std::nullopt;
  }
  const auto header = parse_header(std::string_view(text).substr(0, header_end));
  const auto number = header ? ref_number(ref, header->epoch) : std::nullopt;
  if (!number || *number >= header->next) {
    return std::nullopt;
  }
  const std::string key = fmt::format("\n{}\t", *number);
  const std::size_t at = text.find(key, header_end);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t start = at + 1;
  const std::size_t end = text.find('\n', start);
  if (end == std::string::npos) {
    return std::nullopt;
  }
  auto entry = parse_line(std::string_view(text).substr(start, end - start));
  if (!entry) {
    return std::nullopt;
  }
  return std::optional(std::move(entry->second));
}

std::string RefStore::assign(const RefTarget& target) {
  if (const auto known = numbers_.find(target); known != numbers_.end()) {
    return fmt::format("{}.{}", epoch_, known->second);
  }
  const std::uint64_t number = next_++;
  refs_[number] = target;
  numbers_.emplace(target, number);
  while (refs_.size() > kMaxStoredRefs) {
    const auto oldest = refs_.begin();
    if (const auto indexed = numbers_.find(oldest->second);
        indexed != numbers_.end() && indexed->second == oldest->first) {
      numbers_.erase(indexed);
    }
    refs_.erase(oldest);
  }
  return fmt::format("{}.{}", epoch_, number);
}

std::optional<RefTarget> RefStore::find(std::string_view ref) const {
  const auto number = ref_number(ref, epoch_);
  if (!number) {
    return std::nullopt;
  }
  const auto found = refs_.find(*number);
  return found == refs_.end() ? std::nullopt : std::optional(found->second);
}

std::expected<void, HelperError> RefStore::save() {
  std::string text = fmt::format("{} {} {}\n", kHeaderWord, epoch_, next_);
  for (const auto& [number, target] : refs_) {
    text += fmt::format("{}\t{}\t{}\t", number, target.window, target.pid);
    // Bus names and object paths hold no blanks; they are escaped all the same, so that no
    // element can write a line of its own into the store.
    append_escaped(text, target.bus_name);
    text.push_back('\t');
    append_escaped(text, target.object_path);
    text +=
        fmt::format("\t{}\t{}\t", place_text(target.place), cell_text(target.cell, target.anew));
    append_escaped(text, target.role);
    text.push_back('\t');
    append_escaped(text, target.name);
    text.push_back('\n');
  }

  // No fsync: the rename alone keeps readers from a half-written store, and the store is state
  // of the running session (in the runtime folder, gone at logout). A store that a power cut did
  // damage starts over under a new epoch, so none of its refs can come back wrong.
  if (!write_state_file(file_, text)) {
    return std::unexpected(store_error("Couldn't write the element refs."));
  }
  // The store of the earlier form names elements by their place among siblings; its refs are
  // answered as stale, and the file has no further use.
  ::unlink(std::filesystem::path(file_).replace_extension(".json").c_str());
  return {};
}

}  // namespace nrv::desktop
