/*
 * Loads, repairs and saves the settings file. `load_settings` removes temporaries left by an
 * interrupted replace and reads the file, refusing anything that is not a small regular file. It
 * parses the text with `read_settings_json`, which takes an object or a positional array, and
 * falls back to the defaults. It then replaces a bad device id and saves straight back. Saving
 * builds the JSON text by hand in a fixed key order from a fresh snapshot and hands it to
 * `replace_file` under the store's save mutex, so saves never overlap.
 */
#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "nrv/base/log.hpp"
#include "nrv/base/private_folders.hpp"
#include "nrv/base/unique_fd.hpp"

namespace nrv::app {
namespace {

// The file is read with plain nlohmann values: the keys of the top-level object are checked for
// repeats while parsing, and inside `voicePositions` a repeated key keeps its later member.
using JsonValue = nlohmann::json;

// The four JSON whitespace characters, skipped to find the first significant byte.
constexpr std::string_view kWhitespace = " \t\n\r";
// Position keys that are empty or longer than this are dropped on read.
constexpr std::size_t kMaxPositionKeyBytes = 64;

// The members in declared order: the array form reads its values in this order too.
enum class Field : std::uint8_t {
  DeviceId,
  ComputerEnabled,
  ClipboardAlways,
  AllowPhoneCalls,
  PhoneConsentEpoch,
  WakeWordEnabled,
  VoicePositions,
};
// Indexed by Field's numeric value: `read_settings_json` casts a loop index to Field and looks up
// the key here, so the two orders must stay aligned.
constexpr std::array<std::string_view, 7> kFieldKeys = {
    "deviceId",          "computerEnabled", "clipboardAlways", "allowPhoneCalls",
    "phoneConsentEpoch", "wakeWordEnabled", "voicePositions",
};

// Takes {"x": .., "y": ..}, where other members are ignored, or a two-item array [x, y]. Any other
// shape, a non-number, or a value that is not finite gives nothing. Example: [10.5, -3.5] gives
// (11, -4).
std::optional<Point> read_point(const JsonValue& value) {
  const JsonValue* x = nullptr;
  const JsonValue* y = nullptr;
  if (value.is_object()) {
    const auto found_x = value.find("x");
    const auto found_y = value.find("y");
    if (found_x == value.end() || found_y == value.end()) {
      return std::nullopt;
    }
    x = &*found_x;
    y = &*found_y;
  } else if (value.is_array() && value.size() == 2) {
    x = &value[0];
    y = &value[1];
  } else {
    return std::nullopt;
  }
  if (!x->is_number() || !y->is_number()) {
    return std::nullopt;
  }
  const double px = x->get<double>();
  const double py = y->get<double>();
  if (!std::isfinite(px) || !std::isfinite(py)) {
    return std::nullopt;
  }
  // std::round takes halves away from zero, as the saved positions do.
  return Point{std::round(px), std::round(py)};
}

// Never fails: what does not read as a position is dropped.
std::map<std::string, Point> read_positions(const JsonValue& value) {
  std::map<std::string, Point> positions;
  if (!value.is_object()) {
    return positions;
  }
  for (const auto& [key, member] : value.items()) {
    if (key.empty() || key.size() > kMaxPositionKeyBytes) {
      continue;
    }
    // A position that fails to read drops only that entry, not the whole map.
    if (auto point = read_point(member)) {
      positions.emplace(key, *point);
    }
  }
  return positions;
}

// Applies one member to the settings; false when its value makes the whole file unusable.
bool read_field(Field field, const JsonValue& value, Settings& settings) {
  switch (field) {
    case Field::DeviceId:
      if (!value.is_string()) {
        return false;
      }
      // Taken as it stands, even empty; `load_settings` replaces an id that breaks the device-id
      // rule.
      settings.device_id = value.get<std::string>();
      return true;
    case Field::ComputerEnabled:
    case Field::ClipboardAlways:
    case Field::AllowPhoneCalls:
    case Field::WakeWordEnabled: {
      // The four flags share one type check. A string such as "true" or a number such as 1 rejects
      // the whole file.
      if (!value.is_boolean()) {
        return false;
      }
      const bool flag = value.get<bool>();
      if (field == Field::ComputerEnabled) {
        settings.computer_enabled = flag;
      } else if (field == Field::ClipboardAlways) {
        settings.clipboard_always = flag;
      } else if (field == Field::AllowPhoneCalls) {
        settings.allow_phone_calls = flag;
      } else {
        settings.wake_word_enabled = flag;
      }
      return true;
    }
    case Field::PhoneConsentEpoch:
      // The parser keeps a literal without sign, fraction or exponent that fits 64 bits as an
      // unsigned integer; a signed one was written with "-", everything else is a float.
      if (!value.is_number_unsigned()) {
        return false;
      }
      // Example: 1700000000 is accepted, while -1, 1.0 and 1e9 each make the file unusable.
      settings.phone_consent_epoch = value.get<std::uint64_t>();
      return true;
    case Field::VoicePositions:
      // Always succeeds: a non-object value gives an empty map instead of rejecting the file.
      settings.voice_positions = read_positions(value);
      return true;
  }
  // Reached only by a Field value outside the enumerators.
  return false;
}

// Parses without exceptions: malformed text, or text with comments, gives a discarded value and so
// nothing here. The callback keeps its own nesting count and returns true for every event, so no
// part of the value is dropped. A repeated top-level key marks the parse as failed even though the
// text itself parsed.
std::optional<JsonValue> parse_with_unique_top_keys(std::string_view bytes, bool top_is_object) {
  int level = 0;
  std::set<std::string> top_keys;
  bool repeated = false;
  auto watch = [&](int /*depth*/, JsonValue::parse_event_t event, JsonValue& parsed) {
    switch (event) {
      case JsonValue::parse_event_t::object_start:
      case JsonValue::parse_event_t::array_start:
        ++level;
        break;
      case JsonValue::parse_event_t::object_end:
      case JsonValue::parse_event_t::array_end:
        --level;
        break;
      case JsonValue::parse_event_t::key:
        // The top object's keys arrive at level 1, after its object_start has raised the count.
        // Keys of nested objects sit at level 2 or deeper and may repeat.
        if (top_is_object && level == 1 && !top_keys.insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  JsonValue value = JsonValue::parse(bytes.begin(), bytes.end(), watch,
                                     /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded() || repeated) {
    return std::nullopt;
  }
  return value;
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The file's bytes, or nothing when it is missing or cannot be read safely (why is logged).
// Only a regular file of at most kSettingsFileLimit bytes is read: opening does not wait for a
// pipe's writer nor follow a link, and a device or a file growing without end is not read on.
std::optional<std::string> read_settings_file(const std::filesystem::path& path) {
  // Every refusal goes through here and returns nothing, so the caller falls back to the defaults.
  auto unreadable = [&](std::string_view why) -> std::optional<std::string> {
    log_warn(kSettingsLogTarget, "settings: cannot read {}: {}; using the defaults", path.string(),
             why);
    return std::nullopt;
  };
  // O_NONBLOCK keeps the open from blocking on a FIFO that has no writer. O_NOFOLLOW makes a final
  // symbolic link fail with ELOOP, which is reported below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::nullopt;  // a first start
    }
    return unreadable(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return unreadable(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return unreadable("not a regular file");
  }
  const std::string too_large = fmt::format("larger than {} bytes", kSettingsFileLimit);
  // The size from fstat refuses a large file early. The loop below checks again because the file
  // may grow after fstat.
  if (static_cast<std::uint64_t>(info.st_size) > kSettingsFileLimit) {
    return unreadable(too_large);
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return unreadable(std::strerror(errno));
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Reading stops as soon as the total passes the limit, so at most one buffer more than the
    // limit is ever held.
    if (bytes.size() > kSettingsFileLimit) {
      return unreadable(too_large);
    }
  }
  return bytes;
}

// Files that an earlier save left behind when the process died in the middle of it.
void remove_replace_leftovers(const std::filesystem::path& path) {
  std::error_code ec;
  // If the folder cannot be listed, nothing is removed. Removal errors are ignored, and `ec` is
  // simply reused.
  std::filesystem::directory_iterator entries(path.parent_path(), ec);
  if (ec) {
    return;
  }
  for (const auto& entry : entries) {
    if (is_replace_leftover(path, entry.path())) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace

std::optional<Settings> read_settings_json(std::string_view bytes) {
  const std::size_t first = bytes.find_first_not_of(kWhitespace);
  // A byte-order mark, like any byte but "{" and "[", fails here before the parser could skip it.
  if (first == std::string_view::npos || (bytes[first] != '{' && bytes[first] != '[')) {
    return std::nullopt;
  }
  const bool top_is_object = bytes[first] == '{';
  const auto value = parse_with_unique_top_keys(bytes, top_is_object);
  if (!value) {
    return std::nullopt;
  }

  Settings settings;
  if (top_is_object) {
    // Members are looked up by name, in Field order. A missing member keeps its default and an
    // unknown key is ignored, but a known member with a wrong type rejects the whole file.
    for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
      const auto member = value->find(kFieldKeys[i]);
      if (member != value->end() && !read_field(static_cast<Field>(i), *member, settings)) {
        return std::nullopt;
      }
    }
  } else {
    // Positional form: item i sets Field i. Example: ["abcdefghijklmnop", true] sets only the
    // device id and computerEnabled. More than seven items rejects the file.
    if (value->size() > kFieldKeys.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (!read_field(static_cast<Field>(i), (*value)[i], settings)) {
        return std::nullopt;
      }
    }
  }
  return settings;
}

// A non-finite value gives "null", and zero keeps its sign. Otherwise the shortest scientific form
// is split into digits and an exponent. Example: 1234.5 gives "1.2345e+03", so the digits are
// "12345" and the exponent is 3. That makes 4 whole digits, and the result is "1234.5".
std::string format_coordinate(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  if (value == 0.0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  // The shortest digits that read back as the same value, as d.ddde±x.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e_at);
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e_at + 1);
  // The exponent text looks like "+03" or "-07". from_chars does not accept a leading "+", so that
  // sign is skipped.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }

  // Plain notation from 0.00001 up to (not including) 10^16.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      // Example: 1e3 has the digits "1" and 4 whole places, which gives "1000.0".
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out.push_back('.');
        out += digits.substr(whole);
      }
    } else {
      // Example: 0.00012 is "1.2e-04", exponent -4, so "0." is followed by 3 zeros and then "12",
      // giving "0.00012".
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Example: 1e20 becomes "1e+20" and 1.5e-7 becomes "1.5e-7". A single digit gets no decimal
  // point.
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

// Keys, indentation and the map's key order are all fixed, so equal Settings always give identical
// text.
std::string write_settings_json(const Settings& settings) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out = "{\n  \"deviceId\": ";
  write_string(out, settings.device_id);
  out += ",\n  \"computerEnabled\": ";
  out += flag(settings.computer_enabled);
  out += ",\n  \"clipboardAlways\": ";
  out += flag(settings.clipboard_always);
  out += ",\n  \"allowPhoneCalls\": ";
  out += flag(settings.allow_phone_calls);
  out += ",\n  \"phoneConsentEpoch\": ";
  // Plain unsigned decimal, which `read_field` accepts back as an unsigned integer.
  out += std::to_string(settings.phone_consent_epoch);
  out += ",\n  \"wakeWordEnabled\": ";
  out += flag(settings.wake_word_enabled);
  out += ",\n  \"voicePositions\": ";
  if (settings.voice_positions.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [key, point] : settings.voice_positions) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      write_string(out, key);
      out += ": {\n      \"x\": ";
      out += format_coordinate(point.x);
      out += ",\n      \"y\": ";
      out += format_coordinate(point.y);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

SettingsStore::SettingsStore(std::filesystem::path path, Settings settings, ByteWriter writer)
    : path_(std::move(path)),
      settings_("settings lock", std::move(settings)),
      writer_(std::move(writer)) {}

// The save mutex is not moved: the new store gets a fresh, unlocked one.
SettingsStore::SettingsStore(SettingsStore&& other)
    : path_(std::move(other.path_)),
      settings_(std::move(other.settings_)),
      writer_(std::move(other.writer_)) {}

SettingsStore load_settings(const std::filesystem::path& folder, ByteWriter writer) {
  std::filesystem::path path = folder / kSettingsFileName;
  // Runs before the read, so temporaries from a save that died midway never pile up.
  remove_replace_leftovers(path);
  std::optional<Settings> read;
  if (const auto bytes = read_settings_file(path)) {
    read = read_settings_json(*bytes);
  }
  // A missing, unreadable or rejected file all end here with the defaults and a freshly drawn id.
  Settings settings = read ? std::move(*read) : default_settings();
  // An id from the file is kept only if it passes the rule; otherwise a new one is drawn.
  if (!is_valid_device_id(settings.device_id)) {
    settings.device_id = new_device_id();
  }
  SettingsStore store(std::move(path), std::move(settings), std::move(writer));
  // Saving at once puts a repaired or newly drawn id on disk during the first start.
  save_settings(store);
  return store;
}

// The store's lock is held only while the copy is made.
Settings settings_snapshot(SettingsStore& store) { return store.settings_.copy(); }

void save_settings(SettingsStore& store) {
  // The snapshot is taken after this mutex is acquired, so whichever save finishes last writes the
  // newest settings.
  std::lock_guard one_save(store.save_mutex_);
  const std::string text = write_settings_json(settings_snapshot(store));
  // A folder that cannot be made shows up as the write's own failure just below.
  (void)create_private_folders(store.path_.parent_path());
  // A failed write is only logged: the settings in memory keep their values, and the next save
  // tries again.
  if (auto written = replace_file(store.path_, text, store.writer_); !written) {
    log_error(kSettingsLogTarget, "settings: {}", written.error());
  }
}

}  // namespace nrv::app
