// The Linux desktop pieces of the window backend that need no display: the one-instance lock
// and hand-over, and the desktop entries for the link scheme and start at login.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "gtk/desktop_files.hpp"
#include "gtk/single_instance.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::framework::gtk {
namespace {

using nrv::test::ScopedEnv;
using nrv::test::TempDir;

TEST(InstanceLockTest, FirstHoldsSecondHandsOverAndReleaseFreesBoth) {
  TempDir folder;
  InstanceLock first;
  ASSERT_EQ(first.claim(folder.path(), "ai.test"), true);
  InstanceLock second;
  ASSERT_EQ(second.claim(folder.path(), "ai.test"), false);

  const HandOver sent{{"/usr/bin/norvessa", "norvessa://x?a=1&b= 2", ""},
                      "/home/me/dir with space"};
  ASSERT_TRUE(send_hand_over(folder.path(), "ai.test", sent, std::chrono::milliseconds(0)));
  const auto received = first.accept_one();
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
  EXPECT_FALSE(lock.accept_one().has_value());  // nothing waiting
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

TEST(InstanceFolderTest, RuntimeFolderElsePrivateTmpFolder) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(instance_folder("ai.test"), std::filesystem::path("/run/user/1234"));
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", "relative/not/used");
  const std::string name = "ai.nrv-test-" + std::to_string(::getpid());
  const auto folder = instance_folder(name);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, std::filesystem::path("/tmp") / (name + "-" + std::to_string(::getuid())));
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Opened to others (as someone else could have made it): refused.
  ::chmod(folder->c_str(), 0777);
  EXPECT_FALSE(instance_folder(name).has_value());
  std::filesystem::remove(*folder);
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
