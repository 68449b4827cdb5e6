/*
 * Tests how the settings record is read, written and stored. read_settings_json takes either an
 * object keyed by member name or an array of up to seven values in declared order. It refuses a
 * malformed or wrongly typed file as a whole, but reads voice positions leniently, one by one.
 * write_settings_json produces one fixed pretty form that reads back equal. load_settings reads
 * the file once, from a folder it makes private, repairs the device id and writes the record back.
 * update_settings changes memory under a lock and then rewrites the whole file through a temporary
 * one, so a failed or killed save leaves the old file whole. An injected ByteWriter lets the tests
 * fail or kill a save partway through.
 */
#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/test/deep_json.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::app {
namespace {

using nrv::test::read_file;
using nrv::test::TempDir;
using nrv::test::write_file;

// 32 lowercase hex digits, the same shape is_fresh_id expects from new_device_id.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// The settings as a file of the reading rules gives them: unset fields at their defaults and
// the device id as written (empty when missing).
Settings read_as(const std::function<void(Settings&)>& change) {
  Settings settings;
  change(settings);
  return settings;
}

// Keeps the permission bits, including the setuid, setgid and sticky bits, and drops the file-type
// bits, so the result compares directly with 0700 or 0600.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace

// Declared outside the anonymous namespace but in the namespace of Settings, so gtest finds it by
// argument-dependent lookup and prints failing records as their written JSON.
void PrintTo(const Settings& s, std::ostream* out) { *out << write_settings_json(s); }

namespace {

// Stricter than is_valid_device_id: exactly 32 bytes, all lowercase hex. This is the form a
// freshly made id takes.
bool is_fresh_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sorted so comparisons do not depend on directory order. The tests use it to show that no
// temporary file is left beside the settings.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each text must be refused as a whole. This covers empty or blank text, a top level that is not a
// record, a byte-order mark or \v, trailing text, comments, and repeated known keys. It also
// covers known members of the wrong type or null, and an epoch that is negative, -0, fractional,
// written with an exponent, or 2^64 and above. The array form is refused when it has more than
// seven values or a wrong type, and so is invalid UTF-8. A number that overflows a double is
// refused even inside an unknown member.
TEST(SettingsRead, RefusesWholeFilesThatAreNotOneCleanRecord) {
  const std::string cases[] = {
      "",
      " \t\r\n",
      "null",
      "true",
      "\"text\"",
      "3",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "\v{}",            // not one of the four white-space bytes
      "{} x",
      "{}{}",
      "[] []",
      "{} // note",
      "{",
      "{,}",
      "{\"deviceId\": \"a\", \"deviceId\": \"b\"}",
      "{\"wakeWordEnabled\": true, \"wakeWordEnabled\": true}",
      "{\"deviceId\": 5}",
      "{\"deviceId\": null}",
      "{\"computerEnabled\": null}",
      "{\"clipboardAlways\": \"true\"}",
      "{\"allowPhoneCalls\": 1}",
      "{\"wakeWordEnabled\": 0}",
      "{\"phoneConsentEpoch\": -1}",
      "{\"phoneConsentEpoch\": -0}",
      "{\"phoneConsentEpoch\": 1.5}",
      "{\"phoneConsentEpoch\": 1.0}",
      "{\"phoneConsentEpoch\": 1e3}",
      "{\"phoneConsentEpoch\": 18446744073709551616}",
      "{\"phoneConsentEpoch\": \"1\"}",
      "{\"phoneConsentEpoch\": null}",
      "[\"id\", true, false, false, 0, false, {}, 8]",  // more than seven values
      "[1]",
      "[null]",
      "[\"id\", \"true\"]",
      "{\"deviceId\": \"caf\xff\"}",  // not UTF-8
      // A number beyond the float range is no number at all, wherever it stands.
      "{\"voicePositions\": {\"a\": {\"x\": 1e999, \"y\": 2}}}",
      "{\"unknown\": -1e999}",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(read_settings_json(text), std::nullopt) << text;
  }
}

// Missing members take their defaults, and keys are matched exactly after unescaping, so
// differently cased keys count as unknown. An epoch of 0 equals the default. The largest accepted
// epoch is 18446744073709551615.
TEST(SettingsRead, TakesWhatItCanAndDefaultsTheRest) {
  const std::string id64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  struct Case {
    std::string text;
    Settings settings;
  };
  const Case cases[] = {
      {"{}", Settings{}},
      {" \r\n\t{}\n\t\r ", Settings{}},
      {"[]", Settings{}},
      {R"({"deviceId": "x"})", read_as([](Settings& s) { s.device_id = "x"; })},
      {"{\"deviceId\": \"" + id64 + "\"}", read_as([&](Settings& s) { s.device_id = id64; })},
      {R"({"device\u0049d": "escaped key"})",
       read_as([](Settings& s) { s.device_id = "escaped key"; })},
      // Keys are exact: another case is another (unknown) member.
      {R"({"DeviceId": "x", "COMPUTERENABLED": true})", Settings{}},
      {R"({"computerEnabled": true, "clipboardAlways": true, "allowPhoneCalls": true,
           "wakeWordEnabled": true})",
       read_as([](Settings& s) {
         s.computer_enabled = s.clipboard_always = s.allow_phone_calls = s.wake_word_enabled = true;
       })},
      {R"({"phoneConsentEpoch": 18446744073709551615})",
       read_as([](Settings& s) { s.phone_consent_epoch = 18446744073709551615ULL; })},
      {R"({"phoneConsentEpoch": 0})", Settings{}},
      // Unknown members may hold anything well-formed, repeated keys included.
      {R"({"extra": {"a": 1, "a": [2, {"b": null}]}, "computerEnabled": true})",
       read_as([](Settings& s) { s.computer_enabled = true; })},
      // The array form, in declared order, short lists padded with defaults.
      {R"(["id", true])", read_as([](Settings& s) {
         s.device_id = "id";
         s.computer_enabled = true;
       })},
      {R"(["id", false, true, true, 7, true, {"m": [1, 2]}])", read_as([](Settings& s) {
         s.device_id = "id";
         s.clipboard_always = s.allow_phone_calls = s.wake_word_enabled = true;
         s.phone_consent_epoch = 7;
         s.voice_positions = {{"m", {1, 2}}};
       })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_settings_json(c.text), c.settings) << c.text;
  }
}

// A member nested past the limit spoils the file, as any malformed text does: defaults then.
TEST(SettingsRead, RefusesAFileNestedPastTheLimit) {
  // The record itself is the first level.
  const auto file = [](std::size_t levels) {
    // Counting the record itself as level one, file(kMaxJsonDepth - 1) reaches exactly the limit
    // and is read. One level more makes the whole file unreadable, just as a million levels do.
    return R"({"computerEnabled": true, "extra": )" + nrv::test::nested_arrays(levels) + "}";
  };
  const Settings enabled = read_as([](Settings& s) { s.computer_enabled = true; });
  struct Case {
    std::string name;
    std::string text;
    std::optional<Settings> settings;
  };
  const Case cases[] = {
      {"limit - 1", file(kMaxJsonDepth - 2), enabled},
      {"limit", file(kMaxJsonDepth - 1), enabled},
      {"limit + 1", file(kMaxJsonDepth), std::nullopt},
      {"1,000,000 deep", file(1'000'000), std::nullopt},
      {"1,000,000 deep array form", nrv::test::nested_arrays(1'000'000), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_settings_json(c.text), c.settings) << c.name;
  }
}

// Each position is read on its own: a bad one is dropped without spoiling the file. A value that
// is not an object gives no positions. Coordinates round half away from zero, so 10.4 gives 10,
// -3.5 gives -4, 2.5 gives 3 and -0.5 gives -1. A position needs numeric x and y members, or an
// array of exactly two numbers. Keys must be non-empty and at most 64 bytes.
TEST(SettingsRead, PositionsAreReadLenientlyOneByOne) {
  const std::string key64(64, 'k');
  // 32 two-byte characters make exactly 64 bytes, the longest key kept; one more byte is dropped.
  const std::string key64_multibyte = [] {
    std::string key;
    for (int i = 0; i < 32; ++i) {
      key += "\u00e9";
    }
    return key;
  }();
  struct Case {
    std::string positions;  // the value of "voicePositions"
    std::map<std::string, Point> kept;
  };
  const Case cases[] = {
      {"null", {}},
      {"[[1, 2]]", {}},
      {"12", {}},
      {"\"DP-1\"", {}},
      {"{}", {}},
      {R"({"a": {"x": 10.4, "y": -3.5}})", {{"a", {10, -4}}}},
      {R"({"a": {"x": 2.5, "y": -2.5}})", {{"a", {3, -3}}}},
      {R"({"a": {"x": 0.49, "y": -0.5}})", {{"a", {0, -1}}}},
      {R"({"a": [1, 2]})", {{"a", {1, 2}}}},
      {R"({"a": [1e2, -7]})", {{"a", {100, -7}}}},
      {R"({"a": {"x": 1, "y": 2, "z": "other"}})", {{"a", {1, 2}}}},
      {R"({"a": {"y": 2, "x": 1}})", {{"a", {1, 2}}}},
      {R"({"a": [1]})", {}},
      {R"({"a": [1, 2, 3]})", {}},
      {R"({"a": {"x": 1}})", {}},
      {R"({"a": {"x": "1", "y": 2}})", {}},
      {R"({"a": {"x": true, "y": 2}})", {}},
      {R"({"a": [null, 2]})", {}},
      {R"({"a": null})", {}},
      {R"({"": {"x": 1, "y": 2}})", {}},
      {"{\"" + key64 + "\": [1, 2]}", {{key64, {1, 2}}}},
      {"{\"" + key64 + "k\": [1, 2]}", {}},
      {"{\"" + key64_multibyte + "\": [1, 2]}", {{key64_multibyte, {1, 2}}}},
      {"{\"" + key64_multibyte + "k\": [1, 2]}", {}},
      // A repeated key inside the positions keeps its later member.
      {R"({"a": [1, 1], "a": [2, 2]})", {{"a", {2, 2}}}},
      {R"({"a": {"x": 1, "x": 5, "y": 1}})", {{"a", {5, 1}}}},
      // Good and bad side by side: only the bad ones go.
      {R"({"DP-1": [1520, -8], "bad": [1], "HDMI-1": {"x": 3, "y": 4}})",
       {{"DP-1", {1520, -8}}, {"HDMI-1", {3, 4}}}},
  };
  for (const auto& c : cases) {
    // The surrounding members must survive whatever the positions hold.
    const std::string text =
        R"({"deviceId": "id", "wakeWordEnabled": true, "voicePositions": )" + c.positions + "}";
    const auto read = read_settings_json(text);
    ASSERT_TRUE(read.has_value()) << c.positions;
    EXPECT_EQ(read->voice_positions, c.kept) << c.positions;
    EXPECT_EQ(read->device_id, "id");
    EXPECT_TRUE(read->wake_word_enabled);
  }
}

// Members come in a fixed order with two-space indents. Coordinates always carry a fraction, so
// 1520 is written 1520.0. The epoch is an integer up to 2^64-1, and empty positions are written
// {}.
TEST(SettingsWrite, WritesTheFixedPrettyFormByteForByte) {
  Settings settings;
  settings.device_id = std::string(kId);
  settings.computer_enabled = true;
  settings.allow_phone_calls = true;
  settings.phone_consent_epoch = 3;
  settings.voice_positions = {{"DP-1", {1520, -8}}};
  const std::string fourteen_lines = R"({
  "deviceId": "0123456789abcdef0123456789abcdef",
  "computerEnabled": true,
  "clipboardAlways": false,
  "allowPhoneCalls": true,
  "phoneConsentEpoch": 3,
  "wakeWordEnabled": false,
  "voicePositions": {
    "DP-1": {
      "x": 1520.0,
      "y": -8.0
    }
  }
})";
  EXPECT_EQ(write_settings_json(settings), fourteen_lines);

  settings.voice_positions.clear();
  settings.wake_word_enabled = true;
  settings.phone_consent_epoch = 18446744073709551615ULL;
  EXPECT_EQ(write_settings_json(settings), R"({
  "deviceId": "0123456789abcdef0123456789abcdef",
  "computerEnabled": true,
  "clipboardAlways": false,
  "allowPhoneCalls": true,
  "phoneConsentEpoch": 18446744073709551615,
  "wakeWordEnabled": true,
  "voicePositions": {}
})");
}

TEST(SettingsWrite, OrdersPositionsByKeyBytesAndEscapesStrings) {
  Settings settings;
  settings.device_id = "q\"b\\s/\u00e9";
  settings.voice_positions = {{"b", {1, 2}},
                              {"\u00e9", {0, 0}},
                              {"B", {-1, -2}},
                              {std::string("c\b\t\n\f\r\x01\x1f\x7f", 9), {5, 6}}};
  const std::string text = write_settings_json(settings);
  EXPECT_EQ(text, R"({
  "deviceId": "q\"b\\s/)"
                  "\u00e9"
                  R"(",
  "computerEnabled": false,
  "clipboardAlways": false,
  "allowPhoneCalls": false,
  "phoneConsentEpoch": 0,
  "wakeWordEnabled": false,
  "voicePositions": {
    "B": {
      "x": -1.0,
      "y": -2.0
    },
    "b": {
      "x": 1.0,
      "y": 2.0
    },
    "c\b\t\n\f\r\u0001\u001f)"
                  "\x7f"
                  R"(": {
      "x": 5.0,
      "y": 6.0
    },
    ")"
                  "\u00e9"
                  R"(": {
      "x": 0.0,
      "y": 0.0
    }
  }
})");
  EXPECT_EQ(read_settings_json(text), settings);  // what is written reads back the same
}

// The shortest decimal that reads back exactly. Fixed notation with at least ".0" is used from
// 0.00001 up to 9999999999999998. Smaller and larger magnitudes switch to an exponent with an
// explicit sign, as in 9.9e-6 and 1e+16. -0.0 keeps its sign, and infinities and NaN become null.
TEST(SettingsWrite, CoordinatesUseTheShortestExactDecimal) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1520, "1520.0"},
      {-8, "-8.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-12345.678, "-12345.678"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.0000099, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {1e-300, "1e-300"},
      {1e15, "1000000000000000.0"},
      {9999999999999998, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_coordinate(c.value), c.text) << c.value;
  }
}

// A valid id is 16 to 64 bytes of ASCII letters, digits, '-' and '_'. Length is counted in bytes,
// and the last case fails because é is not ASCII. Two fresh ids must differ.
TEST(DeviceId, RuleAndFreshIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {std::string(16, 'a'), true},
      {std::string(64, 'Z'), true},
      {"abc-DEF_0123456789", true},
      {std::string(15, 'a'), false},
      {std::string(65, 'a'), false},
      {"abc", false},
      {"", false},
      {"0123456789abcdef.", false},
      {"0123456789abcdef ", false},
      {"0123456789abcdef\u00e9", false},
      {"0123456789abcde\u00e9", false},  // 17 bytes, 16 characters, one not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_device_id(c.id), c.valid) << c.id;
  }
  const std::string first = new_device_id();
  EXPECT_TRUE(is_fresh_id(first)) << first;
  EXPECT_TRUE(is_valid_device_id(first));
  EXPECT_NE(first, new_device_id());
}

// Each test gets its own temporary folder. The settings folder sits two levels below it, so
// load_settings has to make both levels. The capture collects log lines.
class SettingsLoad : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path folder = dir / "config" / "ai.norvessa.desktop";
  std::filesystem::path file = folder / "settings.json";
  test::LogCapture log;
};

// With no file, the record is all defaults with a fresh id and is written at once. Both new
// folders get 0700 and the file 0600, nothing else is left in the folder, and nothing is logged.
TEST_F(SettingsLoad, FirstStartWritesDefaultsIntoAPrivateFolder) {
  SettingsStore store = load_settings(folder);
  EXPECT_EQ(store.path(), file);
  const Settings settings = settings_snapshot(store);
  EXPECT_TRUE(is_fresh_id(settings.device_id)) << settings.device_id;
  Settings expected;
  expected.device_id = settings.device_id;
  EXPECT_EQ(settings, expected);
  EXPECT_EQ(read_file(file), write_settings_json(expected));
  EXPECT_EQ(mode_of(folder), 0700U);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700U);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(log.lines(), "");
}

TEST_F(SettingsLoad, RepairsTheDeviceIdAndRewritesWithoutUnknownMembers) {
  // 30 + 30 + 4 = 64 characters, the longest valid id.
  const std::string id64 = std::string(30, 'A') + std::string(30, 'z') + "0-_9";
  struct Case {
    std::string device_member;  // "" for none
    bool kept;
  };
  const Case cases[] = {
      {"", false},
      {R"("deviceId": "abc",)", false},
      {"\"deviceId\": \"" + std::string(65, 'a') + "\",", false},
      {R"("deviceId": "0123456789abcdef.x",)", false},
      {R"("deviceId": "0123456789abcdef x",)", false},
      {"\"deviceId\": \"" + id64 + "\",", true},
  };
  for (const auto& c : cases) {
    // Made again each round because load_settings has rewritten the file from the previous case.
    std::filesystem::create_directories(folder);
    write_file(file, "{" + c.device_member + R"(
        "computerEnabled": true, "unknown": {"deep": [1, 2]}, "phoneConsentEpoch": 9,
        "voicePositions": {"DP-1": [1520, -8], "bad": "x"}})");
    // An invalid or missing id is replaced with a fresh one. The rewrite drops the unknown member
    // and the bad position but keeps the rest.
    SettingsStore store = load_settings(folder);
    const Settings settings = settings_snapshot(store);
    if (c.kept) {
      EXPECT_EQ(settings.device_id, id64);
    } else {
      EXPECT_TRUE(is_fresh_id(settings.device_id)) << c.device_member;
    }
    Settings expected;
    expected.device_id = settings.device_id;
    expected.computer_enabled = true;
    expected.phone_consent_epoch = 9;
    expected.voice_positions = {{"DP-1", {1520, -8}}};
    EXPECT_EQ(settings, expected) << c.device_member;
    const std::string written = read_file(file);
    EXPECT_EQ(written, write_settings_json(expected));
    EXPECT_EQ(written.find("unknown"), std::string::npos);
  }
}

// Any unreadable text discards even its readable members: everything becomes the default, with a
// fresh id, rewritten as a 0600 file.
TEST_F(SettingsLoad, UnreadableFilesGiveDefaultsWithAFreshIdAndAreRewritten) {
  const std::string contents[] = {
      "",
      "   \n",
      "null",
      "\xEF\xBB\xBF{\"computerEnabled\": true}",
      "{\"computerEnabled\": true} trailing",
      "{\"deviceId\": \"0123456789abcdef0\", \"deviceId\": \"0123456789abcdef1\"}",
      "{\"computerEnabled\": null}",
      "{\"computerEnabled\": true",  // cut short, as an interrupted in-place write would leave it
  };
  for (const auto& content : contents) {
    std::filesystem::create_directories(folder);
    write_file(file, content);
    SettingsStore store = load_settings(folder);
    const Settings settings = settings_snapshot(store);
    EXPECT_TRUE(is_fresh_id(settings.device_id)) << content;
    Settings expected;
    expected.device_id = settings.device_id;
    EXPECT_EQ(settings, expected) << content;
    EXPECT_EQ(read_file(file), write_settings_json(expected));
    EXPECT_EQ(mode_of(file), 0600U);
  }
}

// A pipe, a symbolic link, or a file over 65536 bytes is not read. Each gives the defaults and one
// warning naming the reason. A file of exactly the limit is read. In every case the record is
// written back as a regular file of its own.
TEST_F(SettingsLoad, WhatIsNotASmallRegularFileGivesDefaultsAndALogLine) {
  const std::string enabled = R"({"computerEnabled": true})";
  // Valid settings of exactly `size` bytes.
  auto padded = [&](std::size_t size) {
    // Inserts spaces before the closing brace so the text is exactly `size` bytes. `size` must be
    // at least the length of `enabled`.
    return enabled.substr(0, enabled.size() - 1) + std::string(size - enabled.size(), ' ') + "}";
  };
  struct Case {
    const char* name;
    // Puts something at the settings' path; returns what undoes what it started, if anything.
    std::function<std::function<void()>()> plant;
    std::string why;  // in the log line; empty: the file is read
  };
  const Case cases[] = {
      {"a pipe whose writer sends valid settings",
       [&]() -> std::function<void()> {
         EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
         // A second name for the pipe: the save that follows the read replaces the first.
         const auto other = dir / "pipe";
         std::filesystem::create_hard_link(file, other);
         // Held open for reading and writing, the pipe takes the settings at once and never
         // has a writer without a reader (no blocked open, no SIGPIPE), whatever the load does.
         auto pipe = std::make_shared<UniqueFd>(::open(other.c_str(), O_RDWR | O_CLOEXEC));
         EXPECT_TRUE(*pipe);
         EXPECT_EQ(::write(pipe->get(), enabled.data(), enabled.size()),
                   static_cast<ssize_t>(enabled.size()));
         // The lambda holds the descriptor, so the pipe stays open with both ends until `undo` is
         // destroyed at the end of the round. Calling it does nothing.
         return [pipe] {};
       },
       "not a regular file"},
      {"a link to valid settings",
       [&]() -> std::function<void()> {
         write_file(dir / "elsewhere.json", enabled);
         std::filesystem::create_symlink(dir / "elsewhere.json", file);
         // Checked after the load: the link's target must be untouched when the link is replaced.
         return [&] { EXPECT_EQ(read_file(dir / "elsewhere.json"), enabled); };
       },
       "a symbolic link"},
      {"valid settings past the size limit",
       [&]() -> std::function<void()> {
         write_file(file, padded(kSettingsFileLimit + 1));
         // An empty function, so the `if (undo)` below skips the call.
         return {};
       },
       "larger than 65536 bytes"},
      {"valid settings of exactly the size limit",
       [&]() -> std::function<void()> {
         write_file(file, padded(kSettingsFileLimit));
         return {};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's settings and whatever was planted there.
    std::filesystem::remove_all(dir / "config");
    std::filesystem::create_directories(folder);
    const std::string before = log.lines();
    const auto undo = c.plant();
    SettingsStore store = load_settings(folder);
    if (undo) {
      undo();
    }
    const Settings settings = settings_snapshot(store);
    // Only the case that is read sees computerEnabled; every refused case falls back to the
    // defaults.
    EXPECT_EQ(settings.computer_enabled, c.why.empty());
    // Only the lines logged since this case began.
    const std::string logged = log.lines().substr(before.size());
    if (c.why.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged, "[norvessa_desktop_lib::settings][WARN] settings: cannot read " +
                            file.string() + ": " + c.why + "; using the defaults\n");
    }
    // Written back as a file of its own.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(read_file(file), write_settings_json(settings));
  }
}

// update_settings returns the changed record, and memory and file both hold it afterwards.
TEST_F(SettingsLoad, UpdatesChangeMemoryThenRewriteTheWholeFile) {
  SettingsStore store = load_settings(folder);
  const Settings changed = update_settings(store, [](Settings& s) {
    s.wake_word_enabled = true;
    s.voice_positions["display"] = {10, 20};
  });
  EXPECT_TRUE(changed.wake_word_enabled);
  EXPECT_EQ(settings_snapshot(store), changed);
  EXPECT_EQ(read_file(file), write_settings_json(changed));
  // The file is read once, at load: a later load gets exactly what was saved.
  SettingsStore again = load_settings(folder);
  EXPECT_EQ(settings_snapshot(again), changed);
}

TEST_F(SettingsLoad, AFailedWriteIsLoggedAndMemoryKeepsTheChange) {
  // A folder in the file's place makes the read fail and also makes every later replace fail.
  std::filesystem::create_directories(file);  // a folder where the file belongs
  SettingsStore store = load_settings(folder);
  const Settings changed = update_settings(store, [](Settings& s) { s.computer_enabled = true; });
  EXPECT_TRUE(settings_snapshot(store).computer_enabled);
  EXPECT_EQ(changed, settings_snapshot(store));
  const std::string lines = log.lines();
  const std::string unread = "[norvessa_desktop_lib::settings][WARN] settings: cannot read " +
                             file.string() + ": not a regular file; using the defaults\n";
  const std::string prefix = "[norvessa_desktop_lib::settings][ERROR] settings: cannot replace ";
  // rfind with position 0 is a starts-with test: the read warning comes first, followed at once by
  // the first failed save.
  ASSERT_EQ(lines.rfind(unread + prefix, 0), 0U) << lines;
  EXPECT_NE(lines.find("Is a directory\n", unread.size() + prefix.size()), std::string::npos)
      << lines;
  // The read, then two saves (the load's and the update's): three records; no temporary file
  // left behind.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"settings.json"});

  // Under a file, not even the folder can be made.
  TempDir other;
  write_file(other / "blocker", "x");
  // The folder cannot be created under a regular file, yet the store in memory still holds a valid
  // id.
  SettingsStore blocked = load_settings(other / "blocker" / "config");
  EXPECT_TRUE(is_valid_device_id(settings_snapshot(blocked).device_id));
}

// A writer that lets `limit` bytes through and then fails as a full disk does.
ByteWriter failing_after(std::size_t limit) {
  // Writes at most `limit` bytes through write_all, then always reports a full disk. An error from
  // write_all itself is returned first.
  return [limit](int fd, std::string_view bytes) -> std::expected<void, std::string> {
    if (auto first = write_all(fd, bytes.substr(0, std::min(limit, bytes.size()))); !first) {
      return first;
    }
    return std::unexpected(std::string("No space left on device"));
  };
}

// The save is cut off after 0 bytes, 1 byte, half the text, or all but its last byte. Each time
// the old file must stay byte for byte, the temporary file must be gone, and a "cannot write"
// error must be logged.
TEST_F(SettingsLoad, ASaveThatFailsMidwayLeavesTheOldFileWhole) {
  SettingsStore first = load_settings(folder);
  update_settings(first, [](Settings& s) { s.voice_positions["DP-1"] = {1, 2}; });
  const std::string before = read_file(file);
  const std::size_t size = before.size();
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, size / 2, size - 1}) {
    test::LogCapture failures;
    // Built directly from path, record and writer, so no load runs and no save happens before the
    // update.
    SettingsStore store(file, settings_snapshot(first), failing_after(limit));
    update_settings(store, [](Settings& s) { s.voice_positions.clear(); });
    EXPECT_EQ(read_file(file), before) << limit;
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"settings.json"});
    const std::string lines = failures.lines();
    EXPECT_EQ(lines.rfind("[norvessa_desktop_lib::settings][ERROR] settings: cannot write ", 0), 0U)
        << lines;
    EXPECT_NE(lines.find(": No space left on device\n"), std::string::npos) << lines;
  }
}

TEST_F(SettingsLoad, AProcessKilledMidSaveLeavesTheOldFileWhole) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's folder
  SettingsStore first = load_settings(folder);
  update_settings(first, [](Settings& s) { s.computer_enabled = true; });
  const std::string before = read_file(file);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{7}, before.size() - 1}) {
    // The child writes part of the new text and then ends at once with code 9. No cleanup code of
    // the store runs.
    SettingsStore store(
        file, settings_snapshot(first),
        [limit](int fd, std::string_view bytes) -> std::expected<void, std::string> {
          (void)write_all(fd, bytes.substr(0, limit));
          ::_exit(9);  // dies with the new text half written
        });
    // EXPECT_EXIT runs the update in a child process. The parent then checks what the dead save
    // left on disk.
    EXPECT_EXIT(update_settings(store, [](Settings& s) { s.computer_enabled = false; }),
                ::testing::ExitedWithCode(9), "");
    EXPECT_EQ(read_file(file), before) << limit;
    EXPECT_EQ(folder_names(folder).size(), 2U);  // the dead save's temporary file is left over
    // The next start reads the old record and clears what the dead save left.
    SettingsStore next = load_settings(folder);
    EXPECT_EQ(settings_snapshot(next), settings_snapshot(first));
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"settings.json"});
  }
}

// Three threads make four updates each, 12 in all. The lock serialises the changes, so the epoch
// ends at 12, the file holds that last record, and no temporary file remains.
TEST_F(SettingsLoad, ConcurrentUpdatesEndWithTheLatestRecordOnDisk) {
  SettingsStore store = load_settings(folder);
  // Every save reaches the disk, so a few racing writers are enough.
  constexpr int kThreads = 3;
  constexpr int kUpdates = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store] {
      for (int i = 0; i < kUpdates; ++i) {
        update_settings(store, [](Settings& s) { ++s.phone_consent_epoch; });
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto on_disk = read_settings_json(read_file(file));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->phone_consent_epoch, std::uint64_t{kThreads * kUpdates});
  EXPECT_EQ(folder_names(folder), std::vector<std::string>{"settings.json"});
}

// When the change throws, the exception reaches the caller and nothing is saved. The lock is then
// poisoned: any later snapshot or update ends the process with a message that mentions the
// settings lock.
TEST_F(SettingsLoad, AChangeThatThrowsPoisonsTheSettingsLock) {
  SettingsStore store = load_settings(folder);
  const std::string before = read_file(file);
  EXPECT_THROW(update_settings(store,
                               [](Settings& s) {
                                 s.computer_enabled = true;
                                 throw std::runtime_error("half done");
                               }),
               std::runtime_error);
  EXPECT_EQ(read_file(file), before);  // nothing half-changed was saved
  EXPECT_DEATH(settings_snapshot(store), "settings lock");
  EXPECT_DEATH(update_settings(store, [](Settings&) {}), "settings lock");
}

}  // namespace
}  // namespace nrv::app
