// The Linux desktop pieces of the window backend that need no display: the one-instance lock
// and hand-over, and the desktop entries for the link scheme and start at login.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtk/desktop_files.hpp"
#include "gtk/single_instance.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::framework::gtk {
namespace {

using namespace std::chrono_literals;
using nrv::UniqueFd;
using nrv::test::ScopedEnv;
using nrv::test::TempDir;

// The longest a test waits for the reading thread to do something; only a hang reaches it.
constexpr std::chrono::milliseconds kWait{30'000};

// Whether `fd` becomes readable within kWait.
bool readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(kWait.count())) == 1;
}

// The next complete hand-over the lock has read, waiting for it.
std::optional<HandOver> next_hand_over(InstanceLock& lock) {
  if (!readable(lock.ready_fd())) {
    return std::nullopt;
  }
  return lock.take_hand_over();
}

// A connection to the lock's socket, as any local process of this user can make.
UniqueFd connect_to(const std::filesystem::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

void send_text(const UniqueFd& fd, const std::string& text) {
  EXPECT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// Whether the other end closed the connection (within kWait).
bool closed_by_peer(const UniqueFd& fd) {
  char byte = 0;
  return readable(fd.get()) && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST(InstanceLockTest, FirstHoldsSecondHandsOverAndReleaseFreesBoth) {
  TempDir folder;
  InstanceLock first;
  ASSERT_EQ(first.claim(folder.path(), "ai.test"), true);
  InstanceLock second;
  ASSERT_EQ(second.claim(folder.path(), "ai.test"), false);

  const HandOver sent{{"/usr/bin/norvessa", "norvessa://x?a=1&b= 2", ""},
                      "/home/me/dir with space"};
  ASSERT_TRUE(send_hand_over(folder.path(), "ai.test", sent, std::chrono::milliseconds(0)));
  const auto received = next_hand_over(first);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, sent.arguments);
  EXPECT_EQ(received->working_folder, sent.working_folder);

  first.release();
  EXPECT_FALSE(std::filesystem::exists(folder / "ai.test.sock"));
  InstanceLock third;
  EXPECT_EQ(third.claim(folder.path(), "ai.test"), true);
}

TEST(InstanceLockTest, StaleSocketFileNeverBlocksAndNobodyListeningIsAnError) {
  TempDir folder;
  // Left by a process that was killed: a socket file with no one behind it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = (folder / "ai.test.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  EXPECT_FALSE(
      send_hand_over(folder.path(), "ai.test", {{"a"}, "/"}, std::chrono::milliseconds(0)));
  InstanceLock lock;
  EXPECT_EQ(lock.claim(folder.path(), "ai.test"), true);
  EXPECT_FALSE(lock.take_hand_over().has_value());  // nothing waiting
}

TEST(InstanceLockTest, WhatIsNotAHandOverInTimeIsDroppedAndTheNextOneStillArrives) {
  TempDir folder;
  InstanceLock lock({.bytes = 64, .deadline = 20ms, .at_once = 8});
  ASSERT_EQ(lock.claim(folder.path(), "ai.test"), true);
  const std::string whole = encode_hand_over({{"a"}, "/"});
  struct Case {
    const char* name;
    std::string sent;
    bool finished;  // the sender closes its side after sending
  };
  const Case cases[] = {
      {"never finished", whole.substr(0, 5), false},
      {"larger than the limit", std::string(65, ' '), false},
      {"not a hand-over", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd sender = connect_to(folder / "ai.test.sock");
    send_text(sender, c.sent);
    if (c.finished) {
      ::shutdown(sender.get(), SHUT_WR);
    }
    EXPECT_TRUE(closed_by_peer(sender));
    EXPECT_FALSE(lock.take_hand_over().has_value());
  }
  ASSERT_TRUE(send_hand_over(folder.path(), "ai.test", {{"a"}, "/"}, 0ms));
  const auto received = next_hand_over(lock);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, std::vector<std::string>{"a"});
}

TEST(InstanceLockTest, PastTheCapConnectionsWaitTheirTurn) {
  TempDir folder;
  // Connections end only when their senders end them.
  InstanceLock lock({.deadline = std::chrono::hours(1), .at_once = 2});
  ASSERT_EQ(lock.claim(folder.path(), "ai.test"), true);
  const auto socket = folder / "ai.test.sock";
  UniqueFd first = connect_to(socket);
  const UniqueFd second = connect_to(socket);
  send_text(first, "{");
  send_text(second, "{");
  // Written whole into the socket's queue: the sender is done, and its hand-over waits its turn.
  ASSERT_TRUE(send_hand_over(folder.path(), "ai.test", {{"third"}, "/"}, 0ms));
  EXPECT_FALSE(lock.take_hand_over().has_value());

  first.reset();  // a place is free
  auto received = next_hand_over(lock);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, std::vector<std::string>{"third"});

  // Hand-overs not yet taken count too: with one waiting and one connection read, the next
  // waits till the waiting one is taken.
  ASSERT_TRUE(send_hand_over(folder.path(), "ai.test", {{"fourth"}, "/"}, 0ms));
  ASSERT_TRUE(readable(lock.ready_fd()));
  ASSERT_TRUE(send_hand_over(folder.path(), "ai.test", {{"fifth"}, "/"}, 0ms));
  received = lock.take_hand_over();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, std::vector<std::string>{"fourth"});
  received = next_hand_over(lock);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, std::vector<std::string>{"fifth"});
}

TEST(InstanceLockTest, HandOverTextsRoundTripAndBadOnesAreRefused) {
  const HandOver sent{{"p", "ü", "\"quoted\""}, "/tmp"};
  const auto back = decode_hand_over(encode_hand_over(sent));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->arguments, sent.arguments);
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}",
                          "{\"args\":\"a\",\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":\"/\"} x"}) {
    EXPECT_FALSE(decode_hand_over(bad).has_value()) << bad;
  }
}

// The runtime folder when it is this user's own and closed to others; else (shared with others,
// another user's, a link, missing or not a full path) the private folders of this user's in the
// temporary folder and under the state folder, in that order; one of them that is not a private
// folder of this user's is left out.
TEST(InstanceFolderTest, APrivateRuntimeFolderElsePrivateTemporaryAndStateFolders) {
  const std::string name = "ai.nrv-test-" + std::to_string(::getpid());
  TempDir runtime;
  TempDir temporary;
  TempDir state;
  const ScopedEnv temporary_env("TMPDIR", temporary.path().c_str());
  const ScopedEnv state_env("XDG_STATE_HOME", state.path().c_str());
  const auto in_temporary = temporary / (name + "-" + std::to_string(::geteuid()));
  const auto in_state = state / name;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    EXPECT_EQ(instance_folders(name), std::vector<std::filesystem::path>{runtime.path()});
  }
  std::filesystem::create_directory(runtime / "shared");
  ASSERT_EQ(::chmod((runtime / "shared").c_str(), 01777), 0);
  std::filesystem::create_directory(runtime / "group");
  ASSERT_EQ(::chmod((runtime / "group").c_str(), 0750), 0);
  std::filesystem::create_directory_symlink(runtime.path(), runtime / "link");
  std::vector<std::string> others = {(runtime / "shared").string(), (runtime / "group").string(),
                                     (runtime / "link").string(), (runtime / "missing").string(),
                                     "relative/not/used"};
  if (::geteuid() == 0) {
    std::filesystem::create_directory(runtime / "nobody's");
    ASSERT_EQ(::chown((runtime / "nobody's").c_str(), 65534, 65534), 0);
    others.push_back((runtime / "nobody's").string());
  }
  for (const auto& value : others) {
    SCOPED_TRACE(value);
    ScopedEnv env("XDG_RUNTIME_DIR", value.c_str());
    const auto folders = instance_folders(name);
    ASSERT_TRUE(folders.has_value()) << folders.error();
    EXPECT_EQ(*folders, (std::vector<std::filesystem::path>{in_temporary, in_state}));
  }
  for (const auto& folder : {in_temporary, in_state}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // Opened to others (as someone else could have made it): left out; both so: none.
  ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  ::chmod(in_temporary.c_str(), 0777);
  EXPECT_EQ(instance_folders(name), std::vector<std::filesystem::path>{in_state});
  ::chmod(in_state.c_str(), 0755);
  EXPECT_FALSE(instance_folders(name).has_value());
}

// Launches take the locks of all the folders in order: one that finds any held hands over, and
// finds the running instance wherever it listens.
// A runtime folder whose socket path would not fit a socket's address (107 bytes) still gets
// the socket, in that folder, and every launch reaches it.
TEST(InstanceLockTest, AFolderOfAnyLengthGetsItsSocketAndIsReached) {
  for (const std::size_t length :
       {std::size_t{60}, std::size_t{99}, std::size_t{125}, std::size_t{240}}) {
    SCOPED_TRACE(length);
    TempDir top;
    std::filesystem::path folder = top.path() / "r";
    while (folder.native().size() < length) {
      folder += "x";
    }
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    InstanceLock running;
    ASSERT_EQ(running.claim(folder, "ai.norvessa.desktop"), true);
    EXPECT_TRUE(std::filesystem::is_socket(folder / "ai.norvessa.desktop.sock"));
    InstanceLock later;
    ASSERT_EQ(later.claim(folder, "ai.norvessa.desktop"), false);
    const HandOver sent{{"/usr/bin/norvessa", "norvessa://open?path=/dashboard"}, "/home"};
    ASSERT_TRUE(send_hand_over(folder, "ai.norvessa.desktop", sent, 0ms));
    const auto got = next_hand_over(running);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->arguments, sent.arguments);
  }
}

// A process that cannot listen does not keep the lock: a later launch would hand its link to
// nobody.
TEST(InstanceLockTest, WithoutItsSocketTheLockIsLetGo) {
  TempDir folder;
  // Something of the user's own at the socket's place that cannot be replaced.
  std::filesystem::create_directories(folder / "ai.test.sock" / "inside");
  InstanceLock lock;
  const auto claimed = lock.claim(folder.path(), "ai.test");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_NE(claimed.error().find("cannot listen"), std::string::npos) << claimed.error();
  UniqueFd lock_file(::open((folder / "ai.test.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock_file);
  EXPECT_EQ(::flock(lock_file.get(), LOCK_EX | LOCK_NB), 0) << "the lock is still held";
}

TEST(InstanceLockTest, OverSeveralFoldersTheHolderOfAnyIsTheRunningInstance) {
  TempDir first_folder;
  TempDir second_folder;
  InstanceLock running;
  // It ran when only the second folder was usable.
  ASSERT_EQ(running.claim(std::vector<std::filesystem::path>{second_folder.path()}, "ai.test"),
            true);
  InstanceLock later;
  const std::vector<std::filesystem::path> both{first_folder.path(), second_folder.path()};
  ASSERT_EQ(later.claim(both, "ai.test"), false);
  const HandOver sent{{"/usr/bin/norvessa", "norvessa://open"}, "/home"};
  ASSERT_TRUE(send_hand_over(both, "ai.test", sent, 0ms));
  const auto got = next_hand_over(running);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->arguments, sent.arguments);
  // The later launch let go of the first folder's lock as it ended.
  InstanceLock after;
  EXPECT_EQ(after.claim(std::vector<std::filesystem::path>{first_folder.path()}, "ai.test"), true);
}

TEST(DesktopFilesTest, ExecArgumentsAreQuotedWhereNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/norvessa", "/usr/bin/norvessa"},
      {"/opt/my app/norvessa", "\"/opt/my app/norvessa\""},
      {"50%", "\"50%%\""},
      {"a\"b", "\"a\\\\\"b\""},
      {"$HOME", "\"\\\\$HOME\""},
      {"", "\"\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(desktop_exec_argument(argument), quoted) << argument;
  }
}

TEST(DesktopFilesTest, SchemeHandlerIsWrittenAndMadeTheDefault) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
  std::filesystem::create_directories(home / "config");
  nrv::test::write_file(
      home / "config" / "mimeapps.list",
      "[Default Applications]\nx-scheme-handler/norvessa=old.desktop\n"
      "text/html=firefox.desktop\n[Added Associations]\ntext/plain=gedit.desktop\n");
  ASSERT_TRUE(register_scheme_handler("norvessa", "/opt/Norvessa/bin/norvessa"));
  const auto entry =
      nrv::test::read_file(home / "data" / "applications" / "norvessa-handler.desktop");
  EXPECT_NE(entry.find("Exec=/opt/Norvessa/bin/norvessa %u\n"), std::string::npos);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/norvessa;\n"), std::string::npos);
  EXPECT_EQ(nrv::test::read_file(home / "config" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/norvessa=norvessa-handler.desktop\n"
            "text/html=firefox.desktop\n[Added Associations]\ntext/plain=gedit.desktop\n");
  EXPECT_FALSE(register_scheme_handler("bad scheme\n", "/bin/x"));
}

TEST(DesktopFilesTest, AutostartEntryComesAndGoes) {
  TempDir home;
  ScopedEnv config("XDG_CONFIG_HOME", home.path().c_str());
  EXPECT_EQ(autostart_enabled("Norvessa"), false);
  ASSERT_TRUE(set_autostart("Norvessa", true, "/usr/bin/norvessa", {"--minimized", "a b"}));
  EXPECT_EQ(autostart_enabled("Norvessa"), true);
  const auto entry = nrv::test::read_file(home / "autostart" / "Norvessa.desktop");
  EXPECT_NE(entry.find("Exec=/usr/bin/norvessa --minimized \"a b\"\n"), std::string::npos);
  ASSERT_TRUE(set_autostart("Norvessa", false, "/usr/bin/norvessa", {}));
  EXPECT_EQ(autostart_enabled("Norvessa"), false);
  ASSERT_TRUE(set_autostart("Norvessa", false, "/usr/bin/norvessa", {}));  // already off
}

}  // namespace
}  // namespace nrv::framework::gtk
