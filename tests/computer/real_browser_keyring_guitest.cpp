// The private browser on a desktop that carries the keyring service (gnome-keyring, which
// Seahorse and the network applet bring) with no keyring unlocked, as a fresh Xfce login has it:
// the browser keeps its storage key in its own profile and never asks the person's keyring.

#include "real_browser_fixture.hpp"

namespace nrv {
namespace {

using namespace real_browser;

// The keyring folders of the test's home: the XDG data folder's and the default one.
std::vector<fs::path> keyring_folders(const fs::path& home) {
  return {home / "data" / "keyrings", home / ".local" / "share" / "keyrings"};
}

// The first step of each start works as it does anywhere: no prompt for a keyring's password
// holds the browser, nothing asks the keyring's service at all, and no keyring is made.
TEST_F(RealBrowser, WithTheKeyringServiceOnTheBusTheBrowserNeverAsksIt) {
  ASSERT_TRUE(fs::exists("/usr/bin/gnome-keyring-daemon"))
      << "gnome-keyring is not installed (scripts/install-deps installs it)";
  // The service is there to be asked, as on a person's desktop.
  const std::string services =
      read_all(home_ / "data" / "dbus-1" / "services" / "org.freedesktop.secrets.service");
  ASSERT_NE(services.find("gnome-keyring-daemon"), std::string::npos) << services;
  // A page that keeps a cookie, which the browser seals with its storage key.
  const std::string site =
      serve({{"index.html",
              "<!doctype html><title>Harbour</title><h1>Quay</h1>"
              "<script>document.cookie = 'visit=1; max-age=3600; path=/';</script>"}});
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const Json went = act(Json{{"action", "navigate"}, {"url", site + "/index.html"}});
    ASSERT_EQ(went["isError"], false) << went.dump() << "\n" << read_all(program_output_);
    const Json read = page_step(Json{{"op", "read"}});
    EXPECT_EQ(read["isError"], false) << read.dump();
    EXPECT_NE(read.value("text", "").find("Quay"), std::string::npos) << read.dump();
    quit_program();
  }
  EXPECT_EQ(keyring_services_asked(), std::vector<std::string>{});
  for (const fs::path& folder : keyring_folders(home_)) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
}

}  // namespace
}  // namespace nrv
