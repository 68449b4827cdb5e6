// The whole road on a desktop of the test's own: steps posted by the fake web API server reach
// the relay, the agent-desktop engine runs our real helper against a GTK window, and the results
// come back to the server. The floor's secret-field rule sees a password field through the role
// the helper reports, so typing into it by its token is refused before any helper runs. Acting
// steps reach the window (which records what reached it), a paste puts the person's clipboard
// back, and a launched app comes up on the desktop.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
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

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const Json& child : *children) {
      each_node(child, visit);
    }
  }
}

bool ran(const std::vector<std::vector<std::string>>& commands, const std::string& verb) {
  return std::any_of(commands.begin(), commands.end(), [&](const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), verb) != args.end();
  });
}

std::size_t count_ran(const std::vector<std::vector<std::string>>& commands,
                      const std::string& verb) {
  return static_cast<std::size_t>(
      std::count_if(commands.begin(), commands.end(), [&](const std::vector<std::string>& args) {
        return std::find(args.begin(), args.end(), verb) != args.end();
      }));
}

class DesktopThroughTheRelay : public CommandRoadTest {
 protected:
  static void SetUpTestSuite() {
    // Apps are opened by name: none of the machine's, only the entries the tests write.
    desktop_ = std::make_unique<PrivateDesktop>(
        PrivateDesktop::Options{.window_manager = true,
                                .width = kScreenWidth,
                                .height = kScreenHeight,
                                .apps = std::vector<std::string>{}});
    if (!desktop_->ready()) {
      return;
    }
    records_ = std::make_unique<TempDir>();
    window_program_ = desktop_->start(
        {NRV_DESKTOP_TEST_WINDOW, "--title", kTitle, "--record", record().string()});
    window_ = desktop_->wait_for_window(kTitle).value_or(Json(nullptr));
  }
  static void TearDownTestSuite() {
    window_program_.reset();
    desktop_.reset();
    records_.reset();
  }

  static std::filesystem::path record() { return records_->path() / "window.record"; }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    ASSERT_TRUE(window_.is_object()) << "the test window never showed";
    // The engine's helpers inherit this process's environment, as they inherit the program's
    // on a person's desktop: here it is the private desktop's.
    environment_ = engine_environment(*desktop_);
  }

  void TearDown() override {
    // The relay ends (and with it every helper run) before the environment goes back.
    end_relay();
    while (!environment_.empty()) {
      environment_.pop_back();
    }
  }

  // Posts the steps one poll each, then holds every later poll. The engine runs as on
  // `platform`, so that the paste path of darwin and win32 meets the real helper here too.
  void run_steps(const std::vector<Json>& steps, Platform platform = Platform::Linux) {
    for (const Json& step : steps) {
      server_.script("poll", Answer::json(200, poll_with(step)));
    }
    server_.set_fallback("poll", Answer::json(200, Json::object()).hold());
    auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, runner_, platform);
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

  // Posts one more step once the earlier ones are answered; its result is the n-th.
  Json then(std::size_t n, const Json& next) {
    server_.script("poll", Answer::json(200, poll_with(next)));
    server_.release("poll");
    return posted(n);
  }

  // The elements of a fresh get_window_state, posted as the n-th step.
  Json read_window(std::size_t n) {
    const Json read =
        then(n, step("cmd-read-" + std::to_string(n), "get_window_state",
                     {{"window_id", window_number()}, {"pid", window_program_->pid()}}));
    EXPECT_EQ(read["ok"], true) << read;
    return read.value("/result/structured/elements"_json_pointer, Json::array());
  }

  // The name entry's text as the helper reads it, apart from the engine.
  static std::string name_value() {
    const HelperRun run = desktop_->helper(
        {"snapshot", "--window-id", window_.at("id").get<std::string>(), "--session", "norvessa"});
    std::string value = "<none>";
    each_node(run.envelope.value("/data/tree"_json_pointer, Json(nullptr)), [&](const Json& node) {
      if (node.value("name", "") == "Your name" && node.value("role", "") == "textbox") {
        value = node.value("value", "<none>");
      }
    });
    return value;
  }

  // Keys reach the window through the X server, a moment after the helper has sent them.
  static bool name_becomes(const std::string& text) {
    return nrv::test::wait_until(kComeUpLimit, [&] { return name_value() == text; });
  }

  static std::int64_t window_number() {
    return std::stoll(window_.at("id").get<std::string>().substr(2));
  }

  static inline std::unique_ptr<TempDir> records_;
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

TEST_F(DesktopThroughTheRelay, ClicksAndTypesByTokenAndPressesKeysIntoTheFocus) {
  run_steps({});
  const Json elements = read_window(1);
  const Json button = element_of(elements, "button", "Press me");
  const Json name = element_of(elements, "textbox", "Your name");
  ASSERT_TRUE(button.is_object()) << elements;
  ASSERT_TRUE(name.is_object()) << elements;

  const Json clicked =
      then(2, step("cmd-0002-click", "click", {{"element_token", button["element_token"]}}));
  EXPECT_EQ(clicked["ok"], true) << clicked;
  EXPECT_TRUE(nrv::test::wait_until(kComeUpLimit, [] {
    return count_of(record(), "clicked Press me") == 1;
  })) << "the click never reached the button";

  // The entry took the focus with its text "Ada" selected: Right puts the cursor after it, so that
  // typing by the token adds to the text; Ctrl+A selects it all again, so that the text typed
  // next without a token (straight into the focused entry, never through the clipboard)
  // replaces it.
  const Json ended = then(3, step("cmd-0003-keys", "press_key", {{"key", "right"}}));
  EXPECT_EQ(ended["ok"], true) << ended;
  const Json typed =
      then(4, step("cmd-0004-type", "type_text",
                   {{"element_token", name["element_token"]}, {"text", " Lovelace"}}));
  EXPECT_EQ(typed["ok"], true) << typed;
  EXPECT_TRUE(name_becomes("Ada Lovelace")) << name_value();

  const Json selected = then(5, step("cmd-0005-keys", "press_key", {{"key", "ctrl+a"}}));
  EXPECT_EQ(selected["ok"], true) << selected;
  const Json replaced = then(6, step("cmd-0006-type", "type_text", {{"text", "Grace"}}));
  EXPECT_EQ(replaced["ok"], true) << replaced;
  EXPECT_TRUE(name_becomes("Grace")) << name_value();
  EXPECT_FALSE(ran(runner_->commands(), "clipboard-set"));
}

TEST_F(DesktopThroughTheRelay, TypesWithoutATokenAsKeysAndLeavesThePersonsClipboard) {
  const HelperRun own =
      desktop_->helper({"clipboard-set", "--stdin"}, {}, {}, "the person's words");
  ASSERT_EQ(own.envelope.value("ok", false), true) << own.stdout_text;

  run_steps({});
  const Json elements = read_window(1);
  const Json name = element_of(elements, "textbox", "Your name");
  ASSERT_TRUE(name.is_object()) << elements;
  // Typed into first, so that the entry has the focus and its text is there to be selected.
  const Json focused = then(2, step("cmd-0002-type", "type_text",
                                    {{"element_token", name["element_token"]}, {"text", "!"}}));
  EXPECT_EQ(focused["ok"], true) << focused;
  const Json selected = then(3, step("cmd-0003-keys", "press_key", {{"key", "ctrl+a"}}));
  EXPECT_EQ(selected["ok"], true) << selected;

  // Delivered in the foreground, text without a token goes in as keys, not through the
  // clipboard: linux has no paste key that every app takes.
  const Json pasted = then(4, step("cmd-0004-paste", "type_text",
                                   {{"text", "Typed words"}, {"delivery_mode", "foreground"}}));
  EXPECT_EQ(pasted["ok"], true) << pasted;
  EXPECT_TRUE(name_becomes("Typed words")) << name_value();
  EXPECT_TRUE(ran(runner_->commands(), "type-keys"));
  EXPECT_FALSE(ran(runner_->commands(), "clipboard-set"));
  const HelperRun after = desktop_->helper({"clipboard-get"});
  EXPECT_EQ(after.envelope.value("/data/text"_json_pointer, ""), "the person's words")
      << after.stdout_text;
}

TEST_F(DesktopThroughTheRelay, APasteLeavesTheClipboardOfAnOwnerThatDoesNotAnswerAlone) {
  const HelperRun own =
      desktop_->helper({"clipboard-set", "--stdin"}, {}, {}, "the person's words");
  ASSERT_EQ(own.envelope.value("ok", false), true) << own.stdout_text;
  const pid_t owner = own.envelope.value("/data/owner_pid"_json_pointer, -1);
  ASSERT_GT(owner, 0) << own.stdout_text;
  // The app that copied hangs: it holds the clipboard and answers no request.
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{owner};

  // Only darwin and win32 type a tokenless text through the clipboard: the engine runs as
  // win32 against the real helper and clipboard on this desktop.
  const std::string before = name_value();
  run_steps({step("cmd-0001-paste", "type_text",
                  {{"text", "Words of the step"}, {"delivery_mode", "foreground"}})},
            Platform::Win32);
  const Json refused = posted(1);
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_NE(refused.dump().find("Couldn't read the clipboard before typing"), std::string::npos)
      << refused;
  EXPECT_FALSE(ran(runner_->commands(), "clipboard-set")) << "the clipboard was overwritten";
  EXPECT_FALSE(ran(runner_->commands(), "clipboard-clear")) << "the clipboard was cleared";
  EXPECT_FALSE(ran(runner_->commands(), "press")) << "the paste key was pressed";
  EXPECT_FALSE(ran(runner_->commands(), "type-keys")) << "the text went in as keys";

  ::kill(owner, SIGCONT);
  const HelperRun after = desktop_->helper({"clipboard-get"});
  EXPECT_EQ(after.envelope.value("/data/text"_json_pointer, ""), "the person's words")
      << after.stdout_text;
  EXPECT_EQ(name_value(), before) << "typed";
}

TEST_F(DesktopThroughTheRelay, LaunchesAnInstalledAppThatComesUpOnTheDesktop) {
  const auto applications = desktop_->home() / "data" / "applications";
  std::filesystem::create_directories(applications);
  write_file(applications / "nrv-relay-probe.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Relay Probe\nExec=") +
                 NRV_DESKTOP_TEST_WINDOW + " --title \"Launched Through The Relay\"\n");

  LaunchedApp launched;
  run_steps({step("cmd-0001-launch", "open_app", {{"name", "Relay Probe"}})});
  const Json opened = posted(1);
  launched.pid = opened.value("/result/structured/pid"_json_pointer, -1);
  ASSERT_EQ(opened["ok"], true) << opened;
  ASSERT_GT(launched.pid, 0) << opened;
  EXPECT_EQ(opened.value("/result/structured/title"_json_pointer, ""), "Launched Through The Relay")
      << opened;
  EXPECT_TRUE(desktop_->wait_for_window("Launched Through The Relay").has_value());
}

// A paste is typing by another road, whichever modifier name presses Control: into the focused
// password field it is refused before any key is pressed, and the field keeps its text.
TEST_F(DesktopThroughTheRelay, APasteIntoThePasswordFieldIsRefusedWhicheverNamePressesControl) {
  const HelperRun own = desktop_->helper({"clipboard-set", "--stdin"}, {}, {}, "swordfish");
  ASSERT_EQ(own.envelope.value("ok", false), true) << own.stdout_text;
  run_steps({});
  const Json elements = read_window(1);
  const Json password = field_labelled(elements, "Password");
  ASSERT_TRUE(password.is_object()) << elements;
  const Json focused =
      then(2, step("cmd-0002-click", "click", {{"element_token", password["element_token"]}}));
  EXPECT_EQ(focused["ok"], true) << focused;

  std::size_t n = 2;
  for (const char* control : {"super", "SUPER", "ctrl", "meta", "cmd"}) {
    const std::size_t presses_before = count_ran(runner_->commands(), "press");
    ++n;
    const Json refused = then(n, step("cmd-" + std::to_string(1000 + n) + "-paste", "hotkey",
                                      {{"keys", {control, "v"}}}));
    EXPECT_EQ(refused["ok"], false) << control << ": " << refused;
    EXPECT_NE(refused.dump().find(std::string(kSecretFieldRefusal)), std::string::npos)
        << control << ": " << refused;
    EXPECT_EQ(count_ran(runner_->commands(), "press"), presses_before) << control;
  }
  // The next test finds the focus where the window put it first, in the name entry.
  const Json name = element_of(elements, "textbox", "Your name");
  ASSERT_TRUE(name.is_object()) << elements;
  const Json back =
      then(n + 1, step("cmd-0100-click", "click", {{"element_token", name["element_token"]}}));
  EXPECT_EQ(back["ok"], true) << back;
}

}  // namespace
}  // namespace nrv::test
