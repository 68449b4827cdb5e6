// New windows and downloads of the shell's windows on the real GTK/WebKitGTK backend: a page's
// window.open() of an app page opens a child window, and a download lands in the Downloads
// folder under a free name and is shown by the desktop's file manager (a recording stand-in on
// the test's session bus).

#include <fmt/format.h>
#include <glib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "../framework/gui_harness.hpp"
#include "app/start.hpp"
#include "gtk/gobject_ptr.hpp"
#include "nrv/framework/platform.hpp"
#include "nrv/test/program.hpp"
#include "nrv/test/wait.hpp"
#include "nrv/test/xdotool.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {
namespace {

using framework::gtk::GCharPtr;
using framework::testing::GuiEnvironment;
using framework::testing::kGuiWait;
using framework::testing::page;
using framework::testing::run_driven;
using framework::testing::wait_for_report;
using nrv::test::Answer;
using nrv::test::FakeApiServer;
using nrv::test::read_file;
using nrv::test::wait_until;

class ShellWindowsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nrv::test::have_desktop()) {
      GTEST_SKIP() << "needs a display and a session bus: run under dbus-run-session xvfb-run";
    }
    server.set_fallback("/report", Answer::empty(204));
  }

  // Runs the application as the program assembles it, with the Shell on the test server and the
  // main window at `first_path`; `drive` runs on a thread of its own and the loop ends after it.
  void run(const std::string& first_path, const std::function<void(framework::App)>& drive) {
    auto backend = framework::make_platform_backend();
    ASSERT_TRUE(backend.has_value()) << backend.error();
    framework::AppBuilder builder(*backend);
    register_plugins(builder, [](const framework::App&, const std::vector<std::string>&,
                                 const std::filesystem::path&) {});
    const std::string app_url = server.url("/dashboard");
    const auto settings = environment.root / "config" / "settings.json";
    builder.setup([&](framework::App& app) -> std::expected<void, std::string> {
      app.manage(std::make_shared<Shell>(Url::parse(app_url).value(),
                                         SettingsStore(settings, default_settings())));
      auto main = create_main_window(app, Url::parse(server.url(first_path)).value());
      if (!main) {
        return std::unexpected(main.error());
      }
      return {};
    });
    auto application = std::move(builder).build(build_context_on_config_thread());
    ASSERT_TRUE(application.has_value()) << application.error().message;
    const auto code = run_driven(std::move(*application), drive);
    ASSERT_TRUE(code.has_value()) << code.error();
  }

  // The person's Downloads folder as the desktop names it (made, with a report.txt already
  // there).
  std::filesystem::path downloads_folder() {
    const auto downloads = environment.root / "home" / "Fetched";
    std::filesystem::create_directories(downloads);
    std::ofstream(environment.root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    std::ofstream(downloads / "report.txt") << "kept";
    return downloads;
  }

  // Starts the stand-in file manager on the session bus; false when it did not come up.
  bool start_file_manager() {
    const auto ready = environment.root / "file-manager-ready";
    file_manager.emplace(
        nrv::test::Launch{.arguments = {NRV_FAKE_FILE_MANAGER, shown.string(), ready.string()}});
    return file_manager->pid() > 0 &&
           wait_until(kGuiWait, [&] { return std::filesystem::exists(ready); });
  }

  // Waits until the file manager was asked to show something.
  bool wait_until_shown() {
    return wait_until(kGuiWait, [&] { return read_file(shown).find('\n') != std::string::npos; });
  }

  // What the file manager records when asked to show `file`.
  static std::string show_items_line(const std::filesystem::path& file) {
    const GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
    return uri != nullptr ? fmt::format("ShowItems {}\n", uri.get()) : std::string("(no uri)");
  }

  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  GuiEnvironment environment;
  FakeApiServer server;
  const std::filesystem::path shown = environment.root / "shown.txt";
  std::optional<nrv::test::Program> file_manager;
};

TEST_F(ShellWindowsGuiTest, WindowOpenOfAnAppPageFromTheMainWindowOpensAChildWindow) {
  server.set_fallback("/dashboard",
                      Answer::html(200, page("<script>report('main');"
                                             "window.open('/dashboard/task-engine/tasks');"
                                             "</script>")));
  server.set_fallback("/dashboard/task-engine/tasks",
                      Answer::html(200, page("<script>report('tasks');</script>")));
  run("/dashboard", [&](framework::App app) {
    ASSERT_EQ(wait_for_report(server, "tasks"), "tasks");
    auto found = app.run_on_main([&] {
      std::vector<std::string> labels;
      for (const auto& [label, window] : app.webview_windows()) {
        labels.push_back(label);
      }
      return labels;
    });
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (std::vector<std::string>{"child-1", "main"}));
    auto child = app.webview_window("child-1");
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->url(), server.url("/dashboard/task-engine/tasks"));
    // The main window kept its page.
    EXPECT_EQ(app.webview_window("main")->url(), server.url("/dashboard"));
    auto size = child->inner_size();
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 1100u);
    EXPECT_EQ(size->height, 760u);
  });
}

TEST_F(ShellWindowsGuiTest, ADownloadLandsUnderAFreeNameAndIsShownInItsFolder) {
  const auto downloads = downloads_folder();
  const bool owned = start_file_manager();
  server.set_fallback("/dashboard",
                      Answer::html(200, page("<a id=get href='/files/report.txt' download>get</a>"
                                             "<script>report('main');"
                                             "document.getElementById('get').click();"
                                             "</script>")));
  server.set_fallback("/files/report.txt",
                      Answer::text(200, "fresh contents", "application/octet-stream")
                          .header("content-disposition", "attachment; filename=\"report.txt\""));
  const auto saved = downloads / "report (1).txt";
  if (owned) {
    run("/dashboard", [&](framework::App) {
      EXPECT_TRUE(wait_until_shown()) << "the file manager was not asked";
    });
  }
  file_manager->end();
  ASSERT_TRUE(owned) << "the stand-in file manager did not start";

  EXPECT_EQ(read_file(downloads / "report.txt"), "kept");
  EXPECT_EQ(read_file(saved), "fresh contents");
  EXPECT_EQ(read_file(shown), show_items_line(saved));
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"report (1).txt", "report.txt"}));
}

// The person closes a child window while its download is still coming in: the download goes on
// to its end and is shown in its folder all the same.
TEST_F(ShellWindowsGuiTest, ADownloadOutlivesTheWindowThatStartedIt) {
  constexpr std::uint64_t kLength = 3'000'000;
  constexpr std::uint64_t kFirst = 64 * 1024;
  const auto downloads = downloads_folder();
  const bool owned = start_file_manager();
  server.set_fallback("/dashboard",
                      Answer::html(200, page("<script>report('main');"
                                             "window.open('/dashboard/task-engine/tasks');"
                                             "</script>")));
  server.set_fallback("/dashboard/task-engine/tasks",
                      Answer::html(200, page("<a id=get href='/files/big.bin' download>get</a>"
                                             "<script>report('child');"
                                             "document.getElementById('get').click();"
                                             "</script>")));
  server.set_fallback("/files/big.bin",
                      Answer::bytes(200, kLength)
                          .header("content-disposition", "attachment; filename=\"big.bin\"")
                          .hold_after(kFirst));
  const auto saved = downloads / "big.bin";
  if (owned) {
    run("/dashboard", [&](framework::App app) {
      // Under way: its file is named and its first bytes are sent, the rest held back.
      ASSERT_TRUE(wait_until(kGuiWait, [&] {
        return server.held("/files/big.bin") == 1 && std::filesystem::exists(saved);
      })) << "the download did not start";
      {
        auto child = app.webview_window("child-1");
        ASSERT_TRUE(child.has_value());
        ASSERT_TRUE(child->close().has_value());
      }
      ASSERT_TRUE(wait_until(kGuiWait, [&] { return !app.webview_window("child-1"); }));
      // The framework lets go of a closed window on a later turn of the loop: let it.
      for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(app.run_on_main([] {}).has_value());
      }
      server.release("/files/big.bin");
      EXPECT_TRUE(wait_until_shown()) << "the file manager was not asked";
    });
  }
  file_manager->end();
  ASSERT_TRUE(owned) << "the stand-in file manager did not start";

  EXPECT_EQ(read_file(saved), FakeApiServer::generated_bytes(kLength));
  EXPECT_EQ(read_file(shown), show_items_line(saved));
  EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"big.bin", "report.txt"}));
}

}  // namespace
}  // namespace nrv::app
