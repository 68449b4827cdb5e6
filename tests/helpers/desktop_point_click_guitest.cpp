// Clicks at a screen point through the relay, on a desktop of the test's own with two real GTK
// windows, one over the other: a click that names the covered window brings it to the front
// and reaches it, its approval naming that window; a click that names only the covered window's
// process is refused while another window covers the point, and nothing is clicked.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr const char* kCovered = "Covered Window";
constexpr const char* kCovering = "Covering Window";

class DesktopPointClicks : public CommandRoadTest {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{
        .window_manager = true, .width = 1024, .height = 768, .apps = std::vector<std::string>{}});
    if (!desktop_->ready()) {
      return;
    }
    records_ = std::make_unique<TempDir>();
    covered_program_ = desktop_->start(
        {NRV_DESKTOP_TEST_WINDOW, "--title", kCovered, "--record", record(kCovered).string()});
    covered_ = desktop_->wait_for_window(kCovered).value_or(Json(nullptr));
    // The same window at the same place, started later: it lies on top.
    covering_program_ = desktop_->start(
        {NRV_DESKTOP_TEST_WINDOW, "--title", kCovering, "--record", record(kCovering).string()});
    covering_ = desktop_->wait_for_window(kCovering).value_or(Json(nullptr));
  }
  static void TearDownTestSuite() {
    covering_program_.reset();
    covered_program_.reset();
    desktop_.reset();
    records_.reset();
  }

  static std::filesystem::path record(const std::string& title) {
    return records_->path() / (title + ".record");
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    ASSERT_TRUE(covered_.is_object() && covering_.is_object()) << "a test window never showed";
    environment_ = engine_environment(*desktop_);
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
    relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());
  }

  void TearDown() override {
    end_relay();
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  // Posts one step; its posted result. A step that asks the person's OK is approved for the
  // target it showed, and the asking result is kept in `asked`.
  Json run(const std::string& tool, Json args, Json* asked = nullptr) {
    Json made = command(tool, std::move(args));
    for (int tries = 0; tries < 2; ++tries) {
      made["id"] = "cmd-click-" + std::to_string(++steps_);
      server_.script("poll", Answer::json(200, poll_with(made)));
      server_.release("poll");
      EXPECT_TRUE(server_.wait_for_requests("result", steps_, kComeUpLimit)) << "no result";
      auto results = server_.requests("result");
      const Json posted = results.size() >= steps_ ? results[steps_ - 1].json() : Json();
      if (!posted.contains("needsApproval")) {
        return posted;
      }
      if (asked != nullptr) {
        *asked = posted;
      }
      made["approvedTarget"] = posted["needsApproval"]["targetHash"];
    }
    ADD_FAILURE() << "approved and still asked";
    return Json();
  }

  // The middle of the "Press me" button of a window, on the screen.
  static std::pair<long, long> button_middle(const Json& window) {
    const HelperRun found =
        desktop_->helper({"find", "--window-id", window.at("id").get<std::string>(), "--state",
                          "focusable=true", "--limit", "50", "--session", "norvessa"});
    for (const Json& match : found.envelope.value("/data/matches"_json_pointer, Json::array())) {
      if (match.value("name", "") == "Press me" && match.contains("bounds")) {
        const Json& b = match["bounds"];
        return {b["x"].get<long>() + b["width"].get<long>() / 2,
                b["y"].get<long>() + b["height"].get<long>() / 2};
      }
    }
    ADD_FAILURE() << found.envelope.dump();
    return {-1, -1};
  }

  static std::int64_t number_of(const Json& window) {
    return std::stoll(window.at("id").get<std::string>().substr(2));
  }

  static inline std::unique_ptr<PrivateDesktop> desktop_;
  static inline std::unique_ptr<TempDir> records_;
  static inline std::unique_ptr<Program> covered_program_;
  static inline std::unique_ptr<Program> covering_program_;
  static inline Json covered_;
  static inline Json covering_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
  std::size_t steps_ = 0;
};

TEST_F(DesktopPointClicks,
       ByProcessAClickOnACoveredWindowIsRefusedAndByWindowItIsRaisedAndReached) {
  const auto [x, y] = button_middle(covered_);
  ASSERT_GE(x, 0);
  // Both windows show their button at the same point; the covering window is in front.
  EXPECT_EQ(button_middle(covering_), std::make_pair(x, y));

  const Json by_pid = run("click", {{"pid", covered_program_->pid()}, {"x", x}, {"y", y}});
  EXPECT_EQ(by_pid["ok"], false) << by_pid;
  EXPECT_NE(by_pid.dump().find("nothing was clicked"), std::string::npos) << by_pid;

  Json asked;
  const Json by_window =
      run("click", {{"window_id", number_of(covered_)}, {"x", x}, {"y", y}}, &asked);
  EXPECT_EQ(by_window["ok"], true) << by_window;
  // The approval named the window that was clicked, not the one in front when it was asked.
  EXPECT_EQ(asked.value("/needsApproval/facts/window"_json_pointer, Json()), kCovered) << asked;
  EXPECT_TRUE(nrv::test::wait_until(kComeUpLimit, [] {
    return count_of(record(kCovered), "clicked Press me") == 1;
  })) << "the click never reached the covered window";
  EXPECT_EQ(count_of(record(kCovering), "clicked Press me"), 0u);

  // Now in front, the window of that process takes a click by its process.
  const Json in_front = run("click", {{"pid", covered_program_->pid()}, {"x", x}, {"y", y}});
  EXPECT_EQ(in_front["ok"], true) << in_front;
  EXPECT_TRUE(nrv::test::wait_until(
      kComeUpLimit, [] { return count_of(record(kCovered), "clicked Press me") == 2; }));
  EXPECT_EQ(count_of(record(kCovering), "clicked Press me"), 0u);
}

}  // namespace
}  // namespace nrv::test
