// The desktop helper's commands that change text, on a desktop of the tests' own: the CLIPBOARD
// selection read, owned and cleared, as the engine runs them (one process per command).

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

// Whether a process is gone (or only waits to be reaped by whoever adopted it).
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class InputDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{});
  }
  static void TearDownTestSuite() { desktop_.reset(); }

  void SetUp() override { ASSERT_TRUE(desktop_->ready()) << desktop_->failure(); }

  // Clipboard owners outlive the commands by design: each test ends the ones it made.
  void TearDown() override {
    desktop_->helper({"clipboard-clear"});
    for (const long pid : owners_) {
      if (!process_ended(pid)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }

  HelperRun run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    return desktop_->helper(args, {}, {}, input);
  }

  Json ok_data(const std::vector<std::string>& args,
               const std::optional<std::string>& input = std::nullopt) {
    const HelperRun done = run(args, input);
    EXPECT_EQ(done.envelope.value("ok", false), true) << done.stdout_text;
    return done.envelope.value("data", Json(nullptr));
  }

  // Puts a text on the clipboard and remembers its owner for the teardown.
  long set_clipboard(const std::string& text) {
    const Json data = ok_data({"clipboard-set", "--stdin"}, text);
    const long pid = data.value("owner_pid", 0L);
    EXPECT_GT(pid, 0) << data.dump();
    if (pid > 0) {
      owners_.push_back(pid);
    }
    return pid;
  }

  std::unique_ptr<Program> open_window(const std::string& title,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{NRV_DESKTOP_TEST_WINDOW, "--title", title};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto program = desktop_->start(arguments);
    EXPECT_TRUE(desktop_->wait_for_window(title).has_value()) << title << " never showed";
    return program;
  }

  static std::unique_ptr<PrivateDesktop> desktop_;
  std::vector<long> owners_;
};
std::unique_ptr<PrivateDesktop> InputDesktopTest::desktop_;

TEST_F(InputDesktopTest, TextSetByOneProcessIsReadByTheNextAndClearedByAThird) {
  const std::string text = "héllo wörld €";
  const long owner = set_clipboard(text);
  EXPECT_EQ(ok_data({"clipboard-get"}).value("text", ""), text);

  const auto out = desktop_->home() / "probe.png";
  const Json probe = ok_data({"clipboard-get", "--format", "auto", "--out", out.string()});
  EXPECT_EQ(probe.value("found", true), false) << probe.dump();
  EXPECT_FALSE(std::filesystem::exists(out));

  ok_data({"clipboard-clear"});
  const Json empty = ok_data({"clipboard-get"});
  EXPECT_FALSE(empty.contains("text")) << empty.dump();
  // The owner ends once another (here: nobody) holds the clipboard.
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return process_ended(owner); }));
}

TEST_F(InputDesktopTest, ANewTextReplacesTheOldOneAndEndsItsOwner) {
  const long first = set_clipboard("first");
  set_clipboard("");
  EXPECT_EQ(ok_data({"clipboard-get"}).value("text", "missing"), "");
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return process_ended(first); }));
}

TEST_F(InputDesktopTest, AnEmptyClipboardReadsOkWithoutTextAndFindsNothing) {
  ok_data({"clipboard-clear"});
  const Json plain = ok_data({"clipboard-get"});
  EXPECT_EQ(plain, Json::object());
  const auto out = desktop_->home() / "nothing.png";
  const Json probe = ok_data({"clipboard-get", "--format", "auto", "--out", out.string()});
  EXPECT_EQ(probe, (Json{{"found", false}}));
}

TEST_F(InputDesktopTest, APictureOnTheClipboardIsFoundAndWrittenAsPng) {
  auto window = open_window("Picture Owner", {"--clipboard-image"});
  const Json plain = ok_data({"clipboard-get"});
  EXPECT_FALSE(plain.contains("text")) << plain.dump();

  const auto out = desktop_->home() / "clipboard.png";
  const Json probe = ok_data({"clipboard-get", "--format", "auto", "--out", out.string()});
  EXPECT_EQ(probe.value("found", false), true) << probe.dump();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, out.c_str()));
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  EXPECT_EQ(image.width, 16U);
  EXPECT_EQ(image.height, 12U);
  EXPECT_EQ(rgb[0], 0xff);
  EXPECT_EQ(rgb[1], 0);
}

TEST_F(InputDesktopTest, ATextSentInPiecesIsReadWhole) {
  constexpr long kBytes = 300'000;  // above what GTK sends in one piece
  auto window = open_window("Long Text Owner", {"--clipboard-text", std::to_string(kBytes)});
  const std::string text = ok_data({"clipboard-get"}).value("text", "");
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kBytes));
  for (long i = 0; i < kBytes; i += 9'973) {
    ASSERT_EQ(text[static_cast<std::size_t>(i)], static_cast<char>('a' + i % 26)) << i;
  }
}

TEST_F(InputDesktopTest, BadClipboardArgumentsAndTextsAreRefusedAndChangeNothing) {
  set_clipboard("kept");
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string code;
  } cases[] = {
      {{"clipboard-get", "--format", "png", "--out", "/tmp/x.png"}, std::nullopt, "INVALID_ARGS"},
      {{"clipboard-get", "--format", "auto"}, std::nullopt, "INVALID_ARGS"},
      {{"clipboard-set"}, std::string("text"), "INVALID_ARGS"},
      {{"clipboard-set", "--stdin"}, std::string("bad \xff byte"), "INVALID_INPUT"},
      {{"clipboard-clear", "now"}, std::nullopt, "INVALID_ARGS"},
  };
  for (const auto& each : cases) {
    const HelperRun done = run(each.args, each.input);
    EXPECT_EQ(done.envelope.value("ok", true), false) << done.stdout_text;
    EXPECT_EQ(done.envelope["error"].value("code", ""), each.code) << done.stdout_text;
  }
  EXPECT_EQ(ok_data({"clipboard-get"}).value("text", ""), "kept");
}

}  // namespace
}  // namespace nrv::test
