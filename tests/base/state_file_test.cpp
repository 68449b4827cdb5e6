/*
 * Checks the state-file helpers against whatever may stand at a path. read_state_file and
 * read_state_text must read only a regular file owned by the user and within a byte limit.
 * write_state_file must replace what stands at the path with a fresh 0600 regular file and never
 * write through links or pipes. remove_state_file must take away a link but not a folder. Each
 * case gets its own temporary folder, plants something at the path, then compares the outcome and
 * the folder's listing before and after the call.
 */
#include "nrv/base/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nrv/base/unique_fd.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;

// The read limit in bytes for these tests; the 16- and 17-byte cases sit on either side of it.
constexpr std::size_t kLimit = 16;

// Everything in the folder but the names given, so that a write is seen to leave nothing behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so that two listings compare equal whatever order the directory iterator yields.
  std::sort(names.begin(), names.end());
  return names;
}

// Binds a Unix stream socket at path so that a socket stands there, and leaves the descriptor in
// holder so the caller decides how long it stays bound. The size check is strict because sun_path
// must also hold the terminating null copied by strcpy.
void make_socket(const fs::path& path, UniqueFd& holder) {
  holder.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// Each case names the state expected (absent, read or refused) and the text when read;
// read_state_text must agree, giving the text only for read and nullopt otherwise. A missing file
// and a missing folder are both absent, while every link (even one to the user's own file), a
// pipe, a folder and a socket are refused.
TEST(StateFile, ReadsOnlyARegularFileOfTheUsersOwnWithinTheLimit) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& dir)> make;
    StateFileState state;
    std::string text;  // when read
  };
  // Declared outside the case table so the socket made by its case stays bound while that case's
  // read runs.
  UniqueFd socket_holder;
  const std::vector<Case> cases = {
      {"missing", [](auto&, auto&) {}, StateFileState::absent, ""},
      {"its folder missing", [](auto&, auto&) {}, StateFileState::absent, ""},
      {"a regular file", [](auto& f, auto&) { test::write_file(f, "{\"pid\":7}\n"); },
       StateFileState::read, "{\"pid\":7}\n"},
      {"an empty file", [](auto& f, auto&) { test::write_file(f, ""); }, StateFileState::read, ""},
      {"exactly at the limit", [](auto& f, auto&) { test::write_file(f, std::string(16, 'x')); },
       StateFileState::read, std::string(16, 'x')},
      {"one byte over the limit", [](auto& f, auto&) { test::write_file(f, std::string(17, 'x')); },
       StateFileState::refused, ""},
      {"a link to a file of the user's",
       [](auto& f, auto& d) {
         test::write_file(d / "theirs", "x");
         fs::create_symlink(d / "theirs", f);
       },
       StateFileState::refused, ""},
      {"a link to /dev/zero", [](auto& f, auto&) { fs::create_symlink("/dev/zero", f); },
       StateFileState::refused, ""},
      {"a link to nothing", [](auto& f, auto& d) { fs::create_symlink(d / "nowhere", f); },
       StateFileState::refused, ""},
      {"a pipe without a writer", [](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       StateFileState::refused, ""},
      {"a folder", [](auto& f, auto&) { fs::create_directory(f); }, StateFileState::refused, ""},
      {"a socket", [&](auto& f, auto&) { make_socket(f, socket_holder); }, StateFileState::refused,
       ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path file =
        c.name == "its folder missing" ? dir / "gone" / "record.json" : dir / "record.json";
    c.make(file, dir.path());
    const StateFileRead got = read_state_file(file, kLimit);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
    // A reason is required exactly when the file is refused; absent and read results carry an
    // empty one.
    EXPECT_EQ(got.reason.empty(), c.state != StateFileState::refused) << c.name << got.reason;
    EXPECT_EQ(read_state_text(file, kLimit),
              c.state == StateFileState::read ? std::optional(c.text) : std::nullopt)
        << c.name;
  }
}

// A small file under a big limit takes room for what it holds: room for the whole limit was
// written over at every read, half a second of every desktop helper command under a 64 MiB limit.
TEST(StateFile, ASmallFileTakesRoomForWhatItHolds) {
  test::TempDir dir;
  const fs::path file = dir / "refs.lines";
  test::write_file(file, std::string(3000, 'r'));
  // The limit is 64 MiB (64 << 20) while the capacity must stay under 64 KiB (64 << 10), which
  // fails if the read reserves room for the limit rather than the 3,000 bytes held.
  const StateFileRead got = read_state_file(file, std::size_t{64} << 20U);
  ASSERT_EQ(got.state, StateFileState::read);
  EXPECT_EQ(got.text, std::string(3000, 'r'));
  EXPECT_LT(got.text.capacity(), std::size_t{64} << 10U);
}

TEST(StateFile, AFileOfAnotherUserIsNoRecord) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  test::TempDir dir;
  const fs::path file = dir / "record.json";
  test::write_file(file, "{}");
  // Hands the file to uid and gid 65534 so that it is not the running user's; chown to another
  // user needs root, hence the skip above.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  const StateFileRead got = read_state_file(file, kLimit);
  EXPECT_EQ(got.state, StateFileState::refused);
  EXPECT_EQ(got.reason, "a file of another user");
}

// Whether nothing, a longer older record, a link or a pipe stood at the path, the write must leave
// a 0600 regular file holding the new text. Only a folder stops it, and then with an error and the
// folder's content untouched.
TEST(StateFile, AWriteReplacesWhatStandsAtThePlaceAndNeverWritesThroughIt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& dir)> make;
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](auto&, auto&) {}, true},
      {"an earlier record", [](auto& f, auto&) { test::write_file(f, "old and longer\n"); }, true},
      {"a link to a file of the person's",
       [](auto& f, auto& d) {
         test::write_file(d / "theirs", "the person's\n");
         fs::create_symlink(d / "theirs", f);
       },
       true},
      {"a link to /dev/zero", [](auto& f, auto&) { fs::create_symlink("/dev/zero", f); }, true},
      {"a pipe without a reader", [](auto& f, auto&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       true},
      {"a folder",
       [](auto& f, auto&) {
         fs::create_directory(f);
         test::write_file(f / "inside", "kept\n");
       },
       false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path file = dir / "record.json";
    c.make(file, dir.path());
    // Listed after planting, so the comparison below sees only what the write itself adds or
    // removes.
    const auto before = names_in(dir.path());
    const auto written = write_state_file(file, "{\"pid\":7}\n");
    EXPECT_EQ(written.has_value(), c.written) << c.name;
    if (c.written) {
      EXPECT_EQ(read_state_text(file, kLimit), std::optional<std::string>("{\"pid\":7}\n"))
          << c.name;
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0) << c.name;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
      EXPECT_EQ(info.st_mode & 07777U, 0600U) << c.name;
    } else {
      EXPECT_FALSE(written.error().empty()) << c.name;
      EXPECT_EQ(test::read_file(file / "inside"), "kept\n") << c.name;
    }
    // Nothing is left beside it, and a linked file keeps what it held.
    auto after = names_in(dir.path());
    // With nothing planted the folder started empty, so the write must leave record.json alone; in
    // every other case the names must match exactly, which shows no temporary file stays behind
    // and a link's target is not removed.
    if (before.empty()) {
      EXPECT_EQ(after, std::vector<std::string>{"record.json"}) << c.name;
    } else {
      EXPECT_EQ(after, before) << c.name;
    }
    // Only the link case makes theirs; its content must be unchanged, because the write replaces
    // the link instead of following it.
    if (fs::exists(dir / "theirs")) {
      EXPECT_EQ(test::read_file(dir / "theirs"), "the person's\n") << c.name;
    }
  }
}

// A missing parent folder fails the write, the error names that folder, and nothing at all is
// created in its place.
TEST(StateFile, AWriteNeedsItsFolder) {
  test::TempDir dir;
  const auto written = write_state_file(dir / "gone" / "record.json", "x");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("gone"), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Removal takes away the link itself and not its target; a second removal with nothing there still
// reports success, while a folder is refused and stays.
TEST(StateFile, RemovingTakesAwayALinkAndLeavesItsTargetAndAFolder) {
  test::TempDir dir;
  test::write_file(dir / "theirs", "the person's\n");
  fs::create_symlink(dir / "theirs", dir / "record.json");
  EXPECT_TRUE(remove_state_file(dir / "record.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "record.json")));
  EXPECT_EQ(test::read_file(dir / "theirs"), "the person's\n");
  EXPECT_TRUE(remove_state_file(dir / "record.json"));  // nothing there: nothing left
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(remove_state_file(dir / "folder"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace nrv
