// Secrets on a desktop of the test's own, through the relay with the agent-desktop engine and our
// real helper: a GTK window with fields labelled as secret in German and French shows none of
// their values in a read, and typing into them by token is refused as for English labels; a
// saved secret filled into a field stays hidden in every later read, whatever the field's label
// and wherever its text shows again; a fill into a made-up field leaves its ticket unspent.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_road_fixture.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/vault_fill.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

constexpr const char* kTitle = "Secret Form Window";
const std::string kTicket = "nrvt1_TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT";

// The field of `elements` with this label (the label's own text shares it).
Json field_labelled(const Json& elements, const std::string& label) {
  for (const Json& element : elements) {
    if (element.value("label", "") == label && element.value("role", "") != "text" &&
        element.value("role", "") != "label") {
      return element;
    }
  }
  return nullptr;
}

class DesktopSecrets : public CommandRoadTest {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<PrivateDesktop>(PrivateDesktop::Options{
        .window_manager = true, .width = 1024, .height = 900, .apps = std::vector<std::string>{}});
    if (!desktop_->ready()) {
      return;
    }
    window_program_ =
        desktop_->start({NRV_DESKTOP_TEST_WINDOW, "--title", kTitle, "--secret-form"});
    window_ = desktop_->wait_for_window(kTitle).value_or(Json(nullptr));
  }
  static void TearDownTestSuite() {
    window_program_.reset();
    desktop_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(desktop_->ready()) << desktop_->failure();
    ASSERT_TRUE(window_.is_object()) << "the test window never showed";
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

  // Posts one step once the earlier ones are answered; its posted result.
  Json run(const std::string& tool, Json args) {
    Json made = command(tool, std::move(args));
    made["id"] = "cmd-secrets-" + std::to_string(++steps_);
    server_.script("poll", Answer::json(200, poll_with(made)));
    server_.release("poll");
    EXPECT_TRUE(server_.wait_for_requests("result", steps_, kComeUpLimit)) << "no result";
    auto results = server_.requests("result");
    return results.size() >= steps_ ? results[steps_ - 1].json() : Json();
  }

  Json read() {
    const Json answer = run("get_window_state", {{"window_id", window_number()},
                                                 {"pid", window_program_->pid()},
                                                 {"include_screenshot", false}});
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer;
  }

  static std::int64_t window_number() {
    return std::stoll(window_.at("id").get<std::string>().substr(2));
  }

  static inline std::unique_ptr<PrivateDesktop> desktop_;
  static inline std::unique_ptr<Program> window_program_;
  static inline Json window_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
  std::size_t steps_ = 0;
};

TEST_F(DesktopSecrets, FieldsLabelledAsSecretInOtherLanguagesShowNoValueAndTakeNoTyping) {
  const Json answer = read();
  const std::string whole = answer.dump();
  for (const char* value : {"4111 1111 1111 2222", "CVC-3333", "GZ-4444", "KTO-5555",
                            "4973 0000 0000 6666", "TIP-7777"}) {
    EXPECT_EQ(whole.find(value), std::string::npos) << value << "\n" << answer["result"]["text"];
  }
  // Look-alikes that hold no secret show what they hold.
  for (const char* value : {"10115", "Satellit"}) {
    EXPECT_NE(whole.find(value), std::string::npos) << value << "\n" << answer["result"]["text"];
  }
  const Json& elements = answer["result"]["structured"]["elements"];
  for (const char* label :
       {"Kartennummer", "Sicherheitscode", "Geheimzahl", "Kontonummer", "Numéro de carte"}) {
    const Json field = field_labelled(elements, label);
    ASSERT_TRUE(field.is_object()) << label << "\n" << elements;
    const Json refused =
        run("type_text", {{"element_token", field["element_token"]}, {"text", "1234"}});
    EXPECT_EQ(refused["ok"], false) << refused;
    EXPECT_NE(refused.dump().find(std::string(kSecretFieldRefusal)), std::string::npos) << refused;
  }
  const Json open = field_labelled(elements, "Postleitzahl");
  ASSERT_TRUE(open.is_object()) << elements;
  EXPECT_EQ(run("type_text", {{"element_token", open["element_token"]}, {"text", "9"}})["ok"],
            true);
}

TEST_F(DesktopSecrets, ASavedSecretFilledStaysHiddenInLaterReads) {
  const std::string secret = "Vault-Secret-31415";
  server_.set_fallback("vault", Answer::json(200, Json{{"value", secret}}));
  const Json first = read();
  const Json& elements = first["result"]["structured"]["elements"];
  const Json remark = field_labelled(elements, "Anmerkung");
  ASSERT_TRUE(remark.is_object()) << elements;

  // A made-up field: the ticket is not spent.
  const Json nowhere =
      run("vault_fill",
          {{"ticket", kTicket}, {"element_token", "s7fffffff:1"}, {"window_id", window_number()}});
  EXPECT_NE(nowhere.dump().find(std::string(kFillNoField)), std::string::npos) << nowhere;
  EXPECT_TRUE(server_.requests("vault").empty());

  const Json filled = run("vault_fill", {{"ticket", kTicket},
                                         {"element_token", remark["element_token"]},
                                         {"window_id", window_number()}});
  ASSERT_EQ(filled["ok"], true) << filled;
  EXPECT_NE(filled.dump().find("Filled 1 field."), std::string::npos) << filled;
  EXPECT_EQ(server_.requests("vault").size(), 1u);

  // The field holds it (the window repeats it in a label): no read shows it, in the field or
  // in the label, and the field shows that it holds something.
  for (int reads = 0; reads < 2; ++reads) {
    const Json later = read();
    EXPECT_EQ(later.dump().find(secret), std::string::npos) << later["result"]["text"];
    const Json field = field_labelled(later["result"]["structured"]["elements"], "Anmerkung");
    ASSERT_TRUE(field.is_object()) << later;
    EXPECT_EQ(field.value("value", ""), "(filled in; hidden, as it may be a secret)") << field;
  }
  // The helper itself, apart from the engine, sees the secret: the fill did reach the field.
  const HelperRun run_read = desktop_->helper(
      {"snapshot", "--window-id", window_.at("id").get<std::string>(), "--session", "norvessa"});
  EXPECT_NE(run_read.envelope.dump().find(secret), std::string::npos);
}

}  // namespace
}  // namespace nrv::test
