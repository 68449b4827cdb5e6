// browser_page through the relay, against the fake web API server and a scripted browser: what
// the executor describes for the approval guard, how an approval is bound to the element it was
// given for, the secret-field refusal, and what is posted for a read.

#include <algorithm>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include <regex>

#include "browser_fakes.hpp"
#include "command_road_fixture.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/test/log_capture.hpp"

namespace nrv::test {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr std::uint16_t kPort = 21000;
constexpr std::string_view kChromium = "/usr/lib/chromium/chromium";

// Answers each helper command from the page it holds: the tab list, the page identity, the
// snapshot's refs and the fields' attributes; records the commands.
class PageRunner final : public BrowserRunner {
 public:
  Json refs = Json::object();
  std::map<std::string, Json> attributes;  // "@e7 type" -> value
  double time_origin = 1000.5;
  std::string step_answer = "done";
  std::map<std::string, std::string> values;  // "@e7" -> what a fill put there
  Json box;                                   // every ref's box; unset, no box is told

  boost::asio::awaitable<StepResult> run_browser_step(std::filesystem::path,
                                                      std::vector<std::string> arguments,
                                                      BrowserStepOptions options) override {
    std::lock_guard lock(mutex_);
    Words words(arguments.begin() + std::min<std::size_t>(2, arguments.size()), arguments.end());
    runs_.push_back(words);
    inputs_.push_back(options.input.value_or(""));
    auto reply = [](const Json& data) {
      return StepOutput{write_json(Json{{"success", true}, {"data", data}}), "", true};
    };
    if (words == Words{"--json", "tab", "list"}) {
      co_return reply(Json{
          {"tabs", Json::array({Json{
                       {"targetId", "T1"}, {"active", true}, {"url", "http://shop.test/cart"}}})}});
    }
    if (words.size() == 4 && words[1] == "eval") {
      if (words[3] == base64_encode(kPageIdentityScript)) {
        co_return reply(Json{{"result",
                              {{"url", "http://shop.test/cart"},
                               {"origin", "http://shop.test"},
                               {"timeOrigin", time_origin}}}});
      }
      co_return reply(Json{{"result", nullptr}});
    }
    if (words == Words{"--json", "snapshot", "-c"}) {
      co_return reply(Json{{"origin", "http://shop.test"}, {"refs", refs}, {"snapshot", "..."}});
    }
    if (words.size() == 5 && words[1] == "get" && words[2] == "attr") {
      auto found = attributes.find(words[3] + " " + words[4]);
      co_return reply(Json{{"value", found == attributes.end() ? Json(nullptr) : found->second}});
    }
    if (words.size() > 0 && words[0] == "batch") {
      co_return StepOutput{batch_reply(options.input.value_or("")), "", true};
    }
    co_return StepOutput{step_answer, "", true};
  }

  // A batch as the page answers it: the tab list, the page identity and the snapshot as above,
  // every field enabled and writable, attributes as held, and the value a fill, type or select
  // put in read back.
  std::string batch_reply(const std::string& input) {
    Json entries = Json::array();
    auto commands = read_json(input);
    for (const Json& command : commands ? *commands : Json::array()) {
      const Words item = command.get<Words>();
      Json result = Json::object();
      if (item.size() == 3 && item[0] == "is" && item[1] == "enabled") {
        result["enabled"] = true;
      } else if (item.size() == 3 && item[0] == "get" && item[1] == "box" && !box.is_null()) {
        result = box;
      } else if (item.size() == 4 && item[0] == "get" && item[1] == "attr") {
        auto found = attributes.find(item[2] + " " + item[3]);
        result["value"] = found == attributes.end() ? Json(nullptr) : found->second;
      } else if (item.size() == 3 && item[0] == "get") {
        result[item[1]] = values[item[2]];
      } else if (item.size() == 3 && (item[0] == "fill" || item[0] == "select")) {
        values[item[1]] = item[2];
      } else if (item == Words{"tab", "list"}) {
        result["tabs"] = Json::array(
            {Json{{"targetId", "T1"}, {"active", true}, {"url", "http://shop.test/cart"}}});
      } else if (item.size() == 3 && item[0] == "eval" &&
                 (item[2] == base64_encode(kPageIdentityScript) ||
                  Json(item) == identity_and_controls_command(true) ||
                  Json(item) == identity_and_controls_command(false))) {
        // The page's identity, asked alone or with a look at the controls that this helper
        // cannot make (the look is missing from its answer).
        result["result"] = Json{{"url", "http://shop.test/cart"},
                                {"origin", "http://shop.test"},
                                {"timeOrigin", time_origin}};
      } else if (item == Words{"snapshot", "-c"}) {
        result["origin"] = "http://shop.test";
        result["snapshot"] = step_answer;
        result["refs"] = refs;
      } else if (!item.empty() && item[0] == "eval") {
        result["result"] = Json::array();  // no filled fields
      }
      entries.push_back(Json{{"success", true}, {"result", result}});
    }
    return write_json(entries);
  }

  std::vector<Words> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::string> inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  // The commands that act: neither reads nor checks.
  std::vector<Words> acting_runs() const {
    std::vector<Words> acting;
    for (const auto& words : runs()) {
      if (!words.empty() && words[0] != "--json" && words != Words{"batch", "--json"}) {
        acting.push_back(words);
      }
    }
    return acting;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Words> runs_;
  std::vector<std::string> inputs_;
};

// A page whose own connection finds these nodes by a field's role and name, the element read
// lying at `box` and holding a plain empty text field: its type, autocomplete, aria-describedby,
// contenteditable, whether enabled, readonly, value, text and pseudo.
std::function<std::expected<Json, std::string>(const std::string&, const std::string&)>
own_field_reads(Json nodes, Json box) {
  return [nodes = std::move(nodes), box = std::move(box)](
             const std::string&, const std::string& method) -> std::expected<Json, std::string> {
    if (method == "Accessibility.queryAXTree") {
      return Json{{"nodes", nodes}};
    }
    if (method == "DOM.resolveNode") {
      return Json{{"object", Json{{"objectId", "field-1"}}}};
    }
    if (method == "Runtime.callFunctionOn") {
      const Json answers =
          Json::array({nullptr, nullptr, nullptr, nullptr, true, nullptr, "", "", nullptr});
      return Json{{"result", Json{{"value", Json{{"box", box}, {"answers", answers}}}}}};
    }
    return FakeBrowserSystem::plain_page(method);
  };
}

class BrowserPageRoad : public CommandRoadTest {
 protected:
  BrowserPageRoad() {
    write_file(dir_ / "agent-browser", "#!/bin/sh\n");
    BrowserConfig config;
    config.data_dir = dir_ / "data" / "browser";
    config.agent_browser = dir_ / "agent-browser";
    config.executable = fs::path(kChromium);
    config.system = system_;
    config.runner = runner_;
    config.start_lock = make_browser_start_lock();
    config.helper_version_checked->store(true);
    fs::create_directories(config.data_dir);
    fs::permissions(config.data_dir, fs::perms::owner_all);
    system_->listeners[kPort] = {{"b-1"}};
    browser_ = std::make_shared<const BrowserConfig>(std::move(config));
    runner_->refs = read_json(R"({
      "e5": {"role": "button", "name": "Send order"},
      "e6": {"role": "link", "name": "Help"},
      "e7": {"role": "textbox", "name": "Password"},
      "e8": {"role": "textbox", "name": "Card number"},
      "e9": {"role": "textbox", "name": "Note"}
    })")
                        .value();
    // The program's own connection sees the page the helper sees.
    system_->evaluated = [runner = runner_](const std::string& expression) -> std::optional<Json> {
      if (expression != identity_and_controls_script(/*first=*/false)) {
        return std::nullopt;
      }
      return Json{{"url", "http://shop.test/cart"},
                  {"origin", "http://shop.test"},
                  {"timeOrigin", runner->time_origin}};
    };
    runner_->attributes["@e7 type"] = "password";
    runner_->attributes["@e8 type"] = "text";
    runner_->attributes["@e8 autocomplete"] = "cc-number";
  }

  void start() { start_road({.browser = browser_}); }

  TempDir dir_;
  std::shared_ptr<FakeBrowserSystem> system_ = std::make_shared<FakeBrowserSystem>();
  std::shared_ptr<PageRunner> runner_ = std::make_shared<PageRunner>();
  std::shared_ptr<const BrowserConfig> browser_;
  LogCapture log_;
};

TEST_F(BrowserPageRoad, ReadIsPostedAsTheHelperAnswered) {
  runner_->step_answer = "- heading \"Shop\" [ref=e1]\n";
  server_.script("poll", Answer::json(200, poll_with(command("browser_page", {{"op", "read"}}))));
  start();
  const Json posted = result();
  EXPECT_EQ(posted["ok"], true) << posted.dump();
  EXPECT_TRUE(std::regex_match(
      posted["result"].value("text", ""),
      std::regex("--- AGENT_BROWSER_PAGE_CONTENT nonce=([0-9a-f]{32}) origin=http://shop.test ---\n"
                 "- heading \"Shop\" \\[ref=e1\\]\n"
                 "--- END_AGENT_BROWSER_PAGE_CONTENT nonce=\\1 ---")))
      << posted.dump();
  // One run for the tree and the page's filled fields together, then one for where its controls
  // are (the helper here cannot tell, so none is called hidden).
  const std::vector<std::string> inputs = runner_->inputs();
  ASSERT_GE(inputs.size(), 2u);
  EXPECT_EQ(runner_->runs().back(), (Words{"batch", "--json"}));
  EXPECT_NE(inputs[inputs.size() - 2].find(R"(["snapshot","-c"])"), std::string::npos);
  EXPECT_TRUE(inputs.back().starts_with(R"([["get","box","@e1"],["eval","-b",)")) << inputs.back();
  EXPECT_EQ(log_.count("computer-browser-page ok=true"), 1u);
}

TEST_F(BrowserPageRoad, FillIntoASecretFieldIsRefusedAndNothingTyped) {
  for (const char* target : {"@e7", "@e8", "Card number"}) {
    server_.script(
        "poll",
        Answer::json(
            200, poll_with(command(
                     "browser_page",
                     {{"op", "act"}, {"action", "fill"}, {"target", target}, {"text", "1234"}}))));
  }
  start();
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(result(i), (Json{{"id", std::string(kCommandId)},
                               {"ok", false},
                               {"error", std::string(kSecretFieldRefusal)}}))
        << i;
  }
  EXPECT_TRUE(runner_->acting_runs().empty());
}

TEST_F(BrowserPageRoad, FillIntoAPlainFieldByNameRunsOnTheResolvedRef) {
  server_.script("poll", Answer::json(200, poll_with(command("browser_page", {{"op", "act"},
                                                                              {"action", "fill"},
                                                                              {"target", "note"},
                                                                              {"text", "v-1"}}))));
  start();
  EXPECT_EQ(result(), (Json{{"id", std::string(kCommandId)},
                            {"ok", true},
                            {"result", {{"text", "Browser step completed."}}}}));
  EXPECT_EQ(runner_->acting_runs(), (std::vector<Words>{{"batch", "--bail", "--json"}}));
  EXPECT_EQ(runner_->inputs().back(), R"([["fill","@e9","v-1"],["get","value","@e9"]])");
}

// The description's last look at the page needs none of the helper's refs: the program's own
// connection takes it after the helper's run, which then carries one evaluation fewer; where
// that connection has no answer, the helper looks in a run after, and the step goes on alike.
class DescriptionsLastLook : public BrowserPageRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(DescriptionsLastLook, IsTakenOnTheProgramsOwnConnectionWhereItAnswers) {
  const bool own_answers = GetParam();
  const std::string last_look = write_json(identity_and_controls_command(/*first=*/false));
  // The field, known to the own connection where the helper says it lies.
  const Json box{{"x", 8}, {"y", 40.5}, {"width", 179}, {"height", 21}};
  runner_->step_answer = "- textbox \"Note\" [ref=e9]";
  runner_->box = box;
  system_->page_answer = own_field_reads(Json::array({Json{{"backendDOMNodeId", 42}}}), box);
  if (!own_answers) {
    system_->evaluated = nullptr;
    system_->page_answer = [](const std::string&,
                              const std::string& method) -> std::expected<Json, std::string> {
      if (method == "Runtime.evaluate") {
        return std::unexpected(std::string("no answer"));
      }
      return FakeBrowserSystem::plain_page(method);
    };
  }
  server_.script("poll", Answer::json(200, poll_with(command("browser_page", {{"op", "act"},
                                                                              {"action", "fill"},
                                                                              {"target", "@e9"},
                                                                              {"text", "v-1"}}))));
  start();
  EXPECT_EQ(result(), (Json{{"id", std::string(kCommandId)},
                            {"ok", true},
                            {"result", {{"text", "Browser step completed."}}}}));
  const std::vector<std::string> inputs = runner_->inputs();
  // The description's run: the page, the snapshot and the field's checks.
  const auto described = std::find_if(inputs.begin(), inputs.end(), [](const std::string& in) {
    return in.find(R"(["snapshot","-c"])") != std::string::npos;
  });
  ASSERT_NE(described, inputs.end());
  EXPECT_EQ(described->find(last_look), std::string::npos);
  const bool helper_looked = std::any_of(inputs.begin(), inputs.end(), [&](const std::string& in) {
    return in.find(last_look) != std::string::npos;
  });
  EXPECT_EQ(helper_looked, !own_answers);
  const std::vector<std::string>& methods = system_->page_methods;
  EXPECT_NE(std::find(methods.begin(), methods.end(), "Runtime.evaluate"), methods.end());
}

INSTANTIATE_TEST_SUITE_P(OwnConnectionAnswersOrNot, DescriptionsLastLook, ::testing::Bool());

// A described fill's reads of its field need none of the helper's refs once the program's own
// connection knows the field: the one element of the page with the ref's role and name, lying
// where the helper's box for the ref says. They are then read there; wherever that connection
// cannot tell the field for sure, the helper reads it in a run after, and the step goes on alike.
TEST_F(BrowserPageRoad, AFieldsReadsAreTakenOnTheProgramsOwnConnectionWhereItKnowsTheField) {
  const Json helper_box{{"x", 8}, {"y", 40.5}, {"width", 179}, {"height", 21}};
  const Json elsewhere{{"x", 8}, {"y", 80.5}, {"width", 179}, {"height", 21}};
  const Json one{{"backendDOMNodeId", 42}};
  struct Case {
    std::string name;
    Json nodes;  // what the own connection finds by the ref's role and name
    Json box;    // where it finds that element
    bool own;    // whether the reads are its own
  };
  const std::vector<Case> cases{
      {"the one element, where the helper says", Json::array({one}), helper_box, true},
      {"no element", Json::array(), helper_box, false},
      {"two elements named alike", Json::array({one, Json{{"backendDOMNodeId", 43}}}), helper_box,
       false},
      {"the one element, elsewhere", Json::array({one}), elsewhere, false},
  };
  ASSERT_TRUE(cases[0].own);
  runner_->step_answer = "- textbox \"Note\" [ref=e9]";
  runner_->box = helper_box;
  std::vector<std::size_t> helper_reads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::size_t runs_before = runner_->inputs().size();
    system_->page_answer = own_field_reads(c.nodes, c.box);
    server_.script(
        "poll",
        Answer::json(
            200, poll_with(command(
                     "browser_page",
                     {{"op", "act"}, {"action", "fill"}, {"target", "@e9"}, {"text", "v-1"}}))));
    if (i == 0) {
      start();
    } else {
      server_.release("poll");
    }
    EXPECT_EQ(result(i + 1), (Json{{"id", std::string(kCommandId)},
                                   {"ok", true},
                                   {"result", {{"text", "Browser step completed."}}}}))
        << c.name;
    const std::vector<std::string> all = runner_->inputs();
    const std::vector<std::string> inputs(all.begin() + static_cast<std::ptrdiff_t>(runs_before),
                                          all.end());
    const auto described = std::find_if(inputs.begin(), inputs.end(), [](const std::string& in) {
      return in.find(R"(["snapshot","-c"])") != std::string::npos;
    });
    ASSERT_NE(described, inputs.end()) << c.name;
    // The run that describes the field tells its box, and reads nothing else of it.
    EXPECT_NE(described->find(R"(["get","box","@e9"])"), std::string::npos) << c.name;
    EXPECT_EQ(described->find(R"(["is","enabled","@e9"])"), std::string::npos) << c.name;
    helper_reads.push_back(std::count_if(inputs.begin(), inputs.end(), [](const std::string& in) {
      return in.find(R"(["get","attr","@e9","type"],["get","attr","@e9","autocomplete"])") !=
             std::string::npos;
    }));
  }
  // Beside the runs of a step whose reads were the own connection's, one run more reads the
  // field where it could not tell.
  for (std::size_t i = 1; i < cases.size(); ++i) {
    EXPECT_EQ(helper_reads[i], helper_reads[0] + (cases[i].own ? 0 : 1)) << cases[i].name;
  }
}

TEST_F(BrowserPageRoad, AnApprovalIsBoundToTheElementItWasGivenFor) {
  const Json click =
      command("browser_page", {{"op", "act"}, {"action", "click"}, {"target", "Send"}});
  server_.script("poll", Answer::json(200, poll_with(click)));
  start();

  const Json asked = result(1);
  ASSERT_TRUE(asked.contains("needsApproval")) << asked;
  const std::string hash = asked["needsApproval"]["targetHash"].get<std::string>();
  EXPECT_EQ(asked["needsApproval"]["target"]["name"], "Send order");
  EXPECT_EQ(asked["needsApproval"]["target"]["surface"], "browser");
  EXPECT_TRUE(runner_->acting_runs().empty());

  // The same page: the approved step runs on the element shown.
  Json approved = click;
  approved["approvedTarget"] = hash;
  server_.script("poll", Answer::json(200, poll_with(approved)));
  server_.release("poll");
  EXPECT_EQ(result(2)["ok"], true) << result(2);
  EXPECT_EQ(runner_->acting_runs(), (std::vector<Words>{{"click", "@e5"}}));

  // The page reloaded since: the approval no longer matches and nothing is clicked.
  runner_->time_origin = 2000.25;
  server_.script("poll", Answer::json(200, poll_with(approved)));
  server_.release("poll");
  EXPECT_EQ(result(3), (Json{{"id", std::string(kCommandId)},
                             {"ok", false},
                             {"error", std::string(kChangedSinceApproved)}}));
  EXPECT_EQ(runner_->acting_runs().size(), 1u);
}

}  // namespace
}  // namespace nrv::test
