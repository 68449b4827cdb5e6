// The whole road on a desktop of the test's own: steps posted by the fake web API server reach
// the relay, the agent-desktop engine runs our real helper against a GTK window, and the results
// come back to the server. The floor's secret-field rule sees a password field through the role
// the helper reports, so typing into it by its token is refused before any helper runs.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/helper_runner.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr const char* kTitle = "Relay Test Window";
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// The real helper, with every command line it was given kept in order.
class RecordingRunner final : public HelperRunner {
 public:
  boost::asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                              HelperRunOptions options) override {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(arguments);
    }
    co_return co_await real_.run_helper(std::move(arguments), std::move(options));
  }

  std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  DesktopHelperRunner real_{NRV_AGENT_DESKTOP};
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
};

// The entry of `elements` with this label that `keep` accepts, or null.
Json element_where(const Json& elements, const std::string& label,
                   const std::function<bool(const std::string& role)>& keep) {
  for (const Json& element : elements) {
    if (element.value("label", "") == label && keep(element.value("role", ""))) {
      return element;
    }
  }
  return nullptr;
}

// A field and the text that labels it share their label: the role tells them apart.
Json element_of(const Json& elements, const std::string& role, const std::string& label) {
  return element_where(elements, label, [&](const std::string& its) { return its == role; });
}
Json field_labelled(const Json& elements, const std::string& label) {
  return element_where(elements, label, [](const std::string& role) { return role != "text"; });
}

class DesktopThroughTheRelay : public CommandRoadTest {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{
        .window_manager = true, .width = kScreenWidth, .height = kScreenHeight});
    if (!desktop_->ready()) {
      return;
    }
    window_program_ = desktop_->start({NRV_DESKTOP_TEST_WINDOW, "--title", kTitle});
    window_ = desktop_->wait_for_window(kTitle).value_or(Json(nullptr));
  }
  static void TearDownTestSuite() {
    window_program_.reset();
    desktop_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    ASSERT_TRUE(window_.is_object()) << "the test window never showed";
    // The engine's helpers inherit this process's environment, as they inherit the program's
    // on a person's desktop: here it is the private desktop's.
    for (const auto& [name, value] : desktop_->environment()) {
      environment_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
    }
    for (const char* name : {"NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS"}) {
      environment_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

  void TearDown() override {
    // The relay ends (and with it every helper run) before the environment goes back.
    if (relay_.state) {
      relay_.state->shutdown.cancel();
      stop_running_command(*relay_.state);
      restart_polling(*relay_.state);
      server_.release_all();
      if (auto task = relay_.task->take()) {
        EXPECT_TRUE(task->wait_for(std::chrono::milliseconds(5'000))) << "the relay did not end";
      }
      relay_ = {};
    }
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  // Posts the steps one poll each, then holds every later poll.
  void run_steps(const std::vector<Json>& steps) {
    for (const Json& step : steps) {
      server_.script("poll", Answer::json(200, poll_with(step)));
    }
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, runner_, Platform::Linux);
    relay_ = start_relay(io_executor(), config(), host_, engine, {}, road_timings());
  }

  // A step with its own id, so that each posted result says which step it answers.
  static Json step(const std::string& id, const std::string& tool, Json args) {
    Json made = command(tool, std::move(args));
    made["id"] = id;
    return made;
  }

  // The n-th posted result; the real helper reads a real desktop, so the wait is the desktop's.
  Json posted(std::size_t n) {
    EXPECT_TRUE(server_.wait_for_requests("result", n, kComeUpLimit)) << "no result " << n;
    auto results = server_.requests("result");
    return results.size() >= n ? results[n - 1].json() : Json();
  }

  static std::int64_t window_number() {
    return std::stoll(window_.at("id").get<std::string>().substr(2));
  }

  static inline std::unique_ptr<PrivateDesktop> desktop_;
  static inline std::unique_ptr<Program> window_program_;
  static inline Json window_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

TEST_F(DesktopThroughTheRelay, TellsTheScreenSizeAndListsTheWindowWithItsProcess) {
  run_steps({step("cmd-0001-size", "get_screen_size", Json::object()),
             step("cmd-0002-list", "list_windows", Json::object())});

  const Json size = posted(1);
  EXPECT_EQ(size["id"], "cmd-0001-size");
  EXPECT_EQ(size["ok"], true) << size;
  EXPECT_EQ(size["result"]["text"], "1024x768") << size;
  EXPECT_EQ(size["result"]["structured"],
            (Json{{"width", kScreenWidth}, {"height", kScreenHeight}}));

  const Json list = posted(2);
  EXPECT_EQ(list["id"], "cmd-0002-list");
  ASSERT_EQ(list["ok"], true) << list;
  const Json& windows = list["result"]["structured"]["windows"];
  const auto found = std::find_if(windows.begin(), windows.end(), [](const Json& window) {
    return window.value("title", "") == kTitle;
  });
  ASSERT_NE(found, windows.end()) << list;
  EXPECT_EQ((*found)["pid"], window_program_->pid());
  EXPECT_EQ((*found)["window_id"], window_number());
  EXPECT_EQ((*found)["app_name"], window_.at("app_name"));
  EXPECT_EQ((*found)["is_on_screen"], true);
  EXPECT_NE(list["result"]["text"].get<std::string>().find(kTitle), std::string::npos) << list;
}

TEST_F(DesktopThroughTheRelay, ReadsTheWindowWithTokensAndRefusesTypingIntoItsPasswordField) {
  run_steps({step("cmd-0001-read", "get_window_state",
                  {{"window_id", window_number()}, {"pid", window_program_->pid()}})});

  const Json read = posted(1);
  ASSERT_EQ(read["ok"], true) << read;
  const Json& state = read["result"]["structured"];
  EXPECT_EQ(state["window_title"], kTitle);
  EXPECT_EQ(state["app_name"], window_.at("app_name"));
  const Json& elements = state["elements"];
  const Json button = element_of(elements, "button", "Press me");
  const Json name = element_of(elements, "textbox", "Your name");
  // The password field is found by its label, so that a role reported wrongly shows as such.
  const Json password = field_labelled(elements, "Password");
  ASSERT_TRUE(button.is_object()) << elements;
  ASSERT_TRUE(name.is_object()) << elements;
  ASSERT_TRUE(password.is_object()) << elements;
  EXPECT_EQ(password["role"], "password");
  for (const Json* element : {&button, &name, &password}) {
    EXPECT_TRUE((*element)["element_token"].get<std::string>().starts_with("s")) << *element;
  }
  // The rendered tree names each control by its token.
  const std::string text = read["result"]["text"];
  EXPECT_NE(text.find(password["element_token"].get<std::string>()), std::string::npos) << text;
  // The picture of the window came with the controls; the password never did.
  const Json& image = read["result"]["image"];
  EXPECT_FALSE(image.value("base64", "").empty()) << read.dump().substr(0, 2'000);
  // It shows the window's listed area at its own size (smaller than the fitting side), so that
  // points in the picture are points on the screen.
  EXPECT_EQ(image.value("width", 0), window_.at("/bounds/width"_json_pointer));
  EXPECT_EQ(image.value("height", 0), window_.at("/bounds/height"_json_pointer));
  EXPECT_EQ(read.dump().find("hunter2"), std::string::npos);

  const std::size_t helper_runs = runner_->commands().size();
  server_.script("poll",
                 Answer::json(200, poll_with(step("cmd-0002-type", "type_text",
                                                  {{"element_token", password["element_token"]},
                                                   {"text", "swordfish"}}))));
  server_.release("poll");

  const Json refused = posted(2);
  EXPECT_EQ(refused["id"], "cmd-0002-type");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_NE(refused.dump().find(std::string(kSecretFieldRefusal)), std::string::npos) << refused;
  EXPECT_EQ(refused.dump().find("swordfish"), std::string::npos);
  // No helper ran for the refused step: nothing typed, not even the focus looked at.
  EXPECT_EQ(runner_->commands().size(), helper_runs);
}

}  // namespace
}  // namespace nrv::test
