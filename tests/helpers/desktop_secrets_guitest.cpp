// Secrets on a desktop of the test's own, through the relay with the agent-desktop engine and our
// real helper: a GTK window with fields labelled as secret in German and French shows none of
// their values in a read, and typing into them by token is refused as for English labels; a
// saved secret filled into a field stays hidden in every later read, whatever the field's label
// and wherever its text shows again; a fill into a made-up field leaves its ticket unspent; a saved
// secret that only a paste would put into its Qt field is neither typed nor put on the clipboard.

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

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace nrv::test {
namespace {

constexpr const char* kTitle = "Secret Form Window";
constexpr const char* kQtTitle = "Qt Field Window";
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

// The relay with the agent-desktop engine and our real helper on a private desktop.
// The first element of `elements` with this role.
Json first_with_role(const Json& elements, const std::string& role) {
  for (const Json& element : elements) {
    if (element.value("role", "") == role) {
      return element;
    }
  }
  return nullptr;
}

// Every time the clipboard changes hands on a display, from the watch's start: the X server tells
// a client that asks for it of each new owner, in order with everything else it sends.
class ClipboardWatch {
 public:
  explicit ClipboardWatch(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    int error_base = 0;
    if (x_ == nullptr || !XFixesQueryExtension(x_, &event_base_, &error_base)) {
      return;
    }
    XFixesSelectSelectionInput(x_, DefaultRootWindow(x_), XInternAtom(x_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(x_, False);
    ready_ = true;
  }
  ClipboardWatch(const ClipboardWatch&) = delete;
  ClipboardWatch& operator=(const ClipboardWatch&) = delete;
  ~ClipboardWatch() {
    if (x_ != nullptr) {
      XCloseDisplay(x_);
    }
  }

  bool ready() const { return ready_; }

  // How many times the clipboard changed hands up to now: the server has sent every change that
  // came before its answer to the sync.
  int changes() {
    XSync(x_, False);
    while (XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == event_base_ + XFixesSelectionNotify) {
        ++changes_;
      }
    }
    return changes_;
  }

 private:
  Display* x_;
  int event_base_ = 0;
  bool ready_ = false;
  int changes_ = 0;
};

class RelayOnDesktop : public CommandRoadTest {
 protected:
  void start_on(const PrivateDesktop& desktop) {
    environment_ = engine_environment(desktop);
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

  Json read(std::int64_t window, std::int64_t pid) {
    const Json answer = run("get_window_state",
                            {{"window_id", window}, {"pid", pid}, {"include_screenshot", false}});
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer;
  }

  static std::int64_t number_of(const Json& window) {
    return std::stoll(window.at("id").get<std::string>().substr(2));
  }

  std::vector<std::unique_ptr<ScopedEnv>> environment_;
  std::size_t steps_ = 0;
};

class DesktopSecrets : public RelayOnDesktop {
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
    start_on(*desktop_);
  }

  Json read() { return RelayOnDesktop::read(window_number(), window_program_->pid()); }

  static std::int64_t window_number() { return number_of(window_); }

  static inline std::unique_ptr<PrivateDesktop> desktop_;
  static inline std::unique_ptr<Program> window_program_;
  static inline Json window_;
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

// A saved secret with a character that its field's app takes only from a paste (Qt drops the key
// of a character beyond the Basic Multilingual Plane) is never put on the clipboard, where a
// clipboard manager would keep a copy: nothing is typed, the fill answers that the field did not
// take the typing, and the person's clipboard never changes hands.
class QtSecretFill : public RelayOnDesktop {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << desktop_.failure();
    ASSERT_TRUE(desktop_.publish_accessibility_bus());
    dialog_ = desktop_.start_app({"kdialog", "--title", kQtTitle, "--inputbox", "Recovery code"});
    // KDE adds the app's name to the title.
    window_ =
        desktop_.wait_for_window(std::string(kQtTitle) + " \u2014 KDialog").value_or(Json(nullptr));
    ASSERT_TRUE(window_.is_object()) << "the Qt dialog never showed";
    start_on(desktop_);
  }

  PrivateDesktop desktop_{
      PrivateDesktop::Options{.window_manager = true, .apps = std::vector<std::string>{}}};
  std::unique_ptr<Program> dialog_;
  Json window_;
};

TEST_F(QtSecretFill, ASecretOnlyAPasteWouldPutInIsNeverTypedNorPutOnTheClipboard) {
  const std::string secret = "Vault-\U0001F642-271";
  server_.set_fallback("vault", Answer::json(200, Json{{"value", secret}}));
  const std::string words = "the person's words";
  ASSERT_EQ(
      desktop_.helper({"clipboard-set", "--stdin"}, {}, {}, words).envelope.value("ok", false),
      true);
  ClipboardWatch watch(desktop_.display());
  ASSERT_TRUE(watch.ready());
  Json field;
  ASSERT_TRUE(test::wait_until(kComeUpLimit, [&] {
    const Json answer = run("get_window_state", {{"window_id", number_of(window_)},
                                                 {"pid", dialog_->pid()},
                                                 {"include_screenshot", false}});
    field = first_with_role(answer["result"]["structured"]["elements"], "textbox");
    return field.is_object();
  }));

  const Json filled = run("vault_fill", {{"ticket", kTicket},
                                         {"element_token", field["element_token"]},
                                         {"window_id", number_of(window_)}});
  EXPECT_NE(filled.dump().find(std::string(kFillRejected)), std::string::npos) << filled;
  EXPECT_EQ(server_.requests("vault").size(), 1u);

  EXPECT_EQ(watch.changes(), 0) << "the clipboard changed hands during the fill";
  EXPECT_EQ(
      desktop_.helper({"clipboard-get"}).envelope.value("/data/text"_json_pointer, std::string()),
      words);
  // Nothing reached the field: the helper itself, apart from the engine, reads it empty.
  const HelperRun field_read = desktop_.helper(
      {"snapshot", "--window-id", window_.at("id").get<std::string>(), "--session", "norvessa"});
  ASSERT_EQ(field_read.envelope.value("ok", false), true) << field_read.stdout_text;
  EXPECT_EQ(field_read.stdout_text.find("Vault-"), std::string::npos) << field_read.stdout_text;
}

}  // namespace
}  // namespace nrv::test
