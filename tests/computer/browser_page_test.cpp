// browser_page: the argument object decoded into the helper's words, elements named by their
// visible name, and the step run against a scripted browser and helper runner: the answer's
// mapping, the re-checks of a described step and the helper's version.

#include <gtest/gtest.h>

#include <regex>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <vips/vips8>

#include "async_run.hpp"
#include "browser/page_read.hpp"
#include "browser_fakes.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/temp_folder.hpp"
#include "nrv/computer/web_pages_only.hpp"
#include "nrv/test/log_capture.hpp"
#include "nrv/test/temp_dir.hpp"
#include "tools/browser_step.hpp"

namespace nrv {
namespace {

namespace fs = std::filesystem;
using test::FakeBrowserRunner;
using test::FakeBrowserSystem;
using Words = std::vector<std::string>;

// Tests the browser page step at three levels: decoding an argument object into the helper's
// command words, naming elements by their visible names, and running the step against a scripted
// system and runner. The decoding goes in two stages. read_browser_page_request keeps the JSON
// fields it can use, and parse_browser_page turns the result into words, an optional batch for
// standard input and a screenshot flag, or a refusal text. The run tests load
// FakeBrowserRunner::results (and tab_results) in the order the step will use them. They then read
// back runs to see each program, its arguments and its options.
Json parse(std::string_view text) { return read_json(text).value(); }

// Builds the standard input of a batched step, a JSON array holding one command array. For
// example, {"fill","@e7","-1"} gives [["fill","@e7","-1"]]. The rows with texts such as "-1" and
// "--help" check that those texts travel in the batch and not among the command-line words.
std::string batch_of(const Words& words) {
  Json inner = Json::array();
  for (const auto& word : words) {
    inner.push_back(word);
  }
  return write_json(Json::array({inner}));
}

// A 2000x1000 PNG file.
void write_png(const fs::path& file) {
  // ASSERT inside a void helper returns from this helper only, so a failed init still lets the
  // calling test go on to its own checks. The image is 2000x1000 with three bands, and the
  // screenshot test expects it fitted to 1280x640: the same factor of 0.64 applied to both sides.
  ASSERT_EQ(VIPS_INIT("browser_page_test"), 0);
  vips::VImage::black(2000, 1000, vips::VImage::option()->set("bands", 3))
      .write_to_file(file.c_str());
}

// The command-line words of every input step (fill, type, select). The step itself then arrives as
// the batch_of array on standard input.
const Words kBatchWords{"batch", "--bail", "--json"};

// Each row gives the expected words and, for input steps, the batch. Case::batch left empty means
// no standard input is expected, and screenshot is set only for the screenshot view.
TEST(BrowserPageDecoding, WordsOfEveryForm) {
  // 2500 four-byte characters make 10000 bytes but 5000 UTF-16 code units, exactly the limit.
  // EveryRefusal uses 2501 (5002 units) to show that the limit counts units, not bytes or code
  // points.
  const std::string emoji_2500 = [] {
    std::string text;
    for (int i = 0; i < 2500; ++i) {
      text += "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 code units
    }
    return text;
  }();
  struct Case {
    std::string args;
    Words words;
    std::optional<std::string> batch;
    bool screenshot = false;
  };
  // Points worth knowing in the table. A blank view reads like no view. The navigate URL comes
  // back normalised (lower-case scheme and host, trailing slash). "@e1234567" has seven digits, is
  // no ref, and is looked up as text. For press, a non-empty text wins over the target, and an
  // empty text falls back to it. Scroll defaults to down 600, and an amount of 5.0 becomes "5".
  const std::vector<Case> cases{
      {R"({"op": "read"})", {"snapshot", "-c"}},
      {R"({"op": "read", "view": "  "})", {"snapshot", "-c"}},
      {R"({"op": "read", "view": "tabs"})", {"tab", "list"}},
      {R"({"op": "read", "view": "screenshot"})", {"screenshot"}, {}, true},
      {R"({"op": "act", "action": "back"})", {"back"}},
      {R"({"op": "act", "action": "forward"})", {"forward"}},
      {R"({"op": "act", "action": "reload"})", {"reload"}},
      {R"({"op": "act", "action": "navigate", "url": "HTTPS://Example.COM"})",
       {"open", "https://example.com/"}},
      {R"({"op": "act", "action": "tab_new"})", {"tab", "new"}},
      {R"({"op": "act", "action": "tab_new", "url": "http://a.test/x"})",
       {"tab", "new", "http://a.test/x"}},
      {R"({"op": "act", "action": "tab_close"})", {"tab", "close"}},
      {R"({"op": "act", "action": "tab_close", "tab": "t2"})", {"tab", "close", "t2"}},
      {R"({"op": "act", "action": "tab_switch", "tab": "t3"})", {"tab", "t3"}},
      {R"({"op": "act", "action": "click", "target": "@e5"})", {"click", "@e5"}},
      {R"({"op": "act", "action": "click", "target": "@e1234567"})",
       {"find", "text", "@e1234567", "click"}},
      {R"({"op": "act", "action": "click", "target": "Sign in"})",
       {"find", "text", "Sign in", "click"}},
      {R"({"op": "act", "action": "press", "text": "", "target": "Enter"})", {"press", "Enter"}},
      {R"({"op": "act", "action": "press", "text": "Tab", "target": "Enter"})", {"press", "Tab"}},
      {R"({"op": "act", "action": "press", "text": "Control+a"})", {"press", "Control+a"}},
      {R"({"op": "act", "action": "scroll", "target": "@e4"})", {"scrollintoview", "@e4"}},
      {R"({"op": "act", "action": "scroll"})", {"scroll", "down", "600"}},
      {R"({"op": "act", "action": "scroll", "direction": "up", "amount": 5.0})",
       {"scroll", "up", "5"}},
      {R"({"op": "act", "action": "fill", "target": "@e7", "text": "-1"})", kBatchWords,
       batch_of({"fill", "@e7", "-1"})},
      {R"({"op": "act", "action": "type", "target": "@e7", "text": "--help"})", kBatchWords,
       batch_of({"type", "@e7", "--help"})},
      {R"({"op": "act", "action": "fill", "target": "Email", "text": "a@b.c"})", kBatchWords,
       batch_of({"find", "label", "Email", "fill", "a@b.c"})},
      {R"({"op": "act", "action": "select", "target": "@e3", "text": "v"})", kBatchWords,
       batch_of({"select", "@e3", "v"})},
      {R"({"op": "act", "action": "fill", "target": "@e7", "text": ")" + emoji_2500 + R"("})",
       kBatchWords, batch_of({"fill", "@e7", emoji_2500})},
  };
  // Both decoding stages run in each case, so a row checks the JSON reading and the word building
  // together. The refusal text is printed when a row that should pass is refused.
  for (const auto& c : cases) {
    auto step = parse_browser_page(read_browser_page_request(parse(c.args)));
    ASSERT_TRUE(step.has_value()) << c.args << ": " << step.error();
    EXPECT_EQ(step->words, c.words) << c.args;
    EXPECT_EQ(step->batch_input, c.batch) << c.args;
    EXPECT_EQ(step->screenshot, c.screenshot) << c.args;
  }
}

// Every refusal is compared by exact text, because these texts go back to the caller word for word
// and several tests elsewhere match on them.
TEST(BrowserPageDecoding, EveryRefusal) {
  // One ASCII character over the 5000 limit. The rows show the length is checked even for "back",
  // which uses no text at all.
  const std::string long_text(5001, 'x');
  const std::string emoji_2501 = [] {
    std::string text;
    for (int i = 0; i < 2501; ++i) {
      text += "\xF0\x9F\x98\x80";
    }
    return text;
  }();
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({})", "browser_page needs op read or act."},
      {R"({"op": " "})", "browser_page needs op read or act."},
      {R"({"op": 1})", "browser_page needs op read or act."},
      {R"({"op": "Read"})", "browser_page needs op read or act."},
      {R"({"op": "read", "view": " tabs"})", "browser_page can't read  tabs."},
      {R"({"op": "act"})", "browser_page act needs an action."},
      {R"({"op": "act", "action": "back", "text": ")" + long_text + R"("})",
       "text is at most 5000 characters."},
      {R"({"op": "act", "action": "back", "text": ")" + emoji_2501 + R"("})",
       "text is at most 5000 characters."},
      {R"({"op": "act", "action": "jump"})", "browser_page can't jump."},
      {R"({"op": "act", "action": "navigate"})", "navigate needs a url."},
      {R"({"op": "act", "action": "navigate", "url": "example.com"})",
       "Only http and https links can be opened."},
      {R"({"op": "act", "action": "navigate", "url": "ftp://example.com/"})",
       "Only http and https links can be opened."},
      {R"({"op": "act", "action": "tab_new", "url": "javascript:void 0"})",
       "Only http and https links can be opened."},
      {R"({"op": "act", "action": "tab_switch"})", "tab_switch needs a tab such as t2."},
      {R"({"op": "act", "action": "tab_switch", "tab": "-t2"})",
       "A tab is named like t2 (from the tab list)."},
      {R"({"op": "act", "action": "tab_close", "tab": "2"})",
       "A tab is named like t2 (from the tab list)."},
      {R"({"op": "act", "action": "click"})", "click needs a target."},
      {R"({"op": "act", "action": "fill", "text": "x"})", "fill needs a target."},
      {R"({"op": "act", "action": "type", "target": " "})", "type needs a target."},
      {R"({"op": "act", "action": "select"})", "select needs a target."},
      {R"({"op": "act", "action": "click", "target": "--help"})",
       "Name that control by its @ref from the last page read (computer_page_read)."},
      {R"({"op": "act", "action": "click", "target": "a\u0085b"})",
       "Name that control by its @ref from the last page read (computer_page_read)."},
      {R"({"op": "act", "action": "fill", "target": "Email\nx", "text": "v"})",
       "Name that control by its @ref from the last page read (computer_page_read)."},
      {R"({"op": "act", "action": "press"})", "press needs a key such as Enter, Tab or Control+a."},
      {R"({"op": "act", "action": "press", "text": "Control+"})",
       "press needs a key such as Enter, Tab or Control+a."},
      {R"({"op": "act", "action": "press", "text": "Page Down"})",
       "press needs a key such as Enter, Tab or Control+a."},
      {R"({"op": "act", "action": "press", "text": "-x"})",
       "press needs a key such as Enter, Tab or Control+a."},
      {R"({"op": "act", "action": "type", "target": "Email", "text": "v"})",
       "type needs the field's @ref from the last page read (computer_page_read)."},
      {R"({"op": "act", "action": "fill", "target": "Email", "text": "-1"})",
       "fill needs the field's @ref from the last page read (computer_page_read)."},
      {R"({"op": "act", "action": "select", "target": "Size", "text": ""})",
       "select needs the list's @ref from the last page read (computer_page_read)."},
      {R"({"op": "act", "action": "select", "target": "@e3"})", "select needs a value."},
      {R"({"op": "act", "action": "scroll", "target": "footer"})",
       "scroll's target is an @ref to bring into view."},
      {R"({"op": "act", "action": "scroll", "direction": "sideways", "amount": 0})",
       "scroll goes up, down, left or right."},
  };
  // Each row is decoded fresh, and a row that unexpectedly passes stops that row's check before
  // error() is read.
  for (const auto& [args, refusal] : cases) {
    auto step = parse_browser_page(read_browser_page_request(parse(args)));
    ASSERT_FALSE(step.has_value()) << args;
    EXPECT_EQ(step.error(), refusal) << args;
  }
  // Scroll amounts must be whole JSON numbers from 1 to 10000. null, 0, 10001, 2.5, the string
  // "600" and 1e300 all get the same range message. A present amount of the wrong type still
  // counts as given, as the next test shows.
  for (const char* amount : {"null", "0", "10001", "2.5", "\"600\"", "1e300"}) {
    const std::string args =
        std::string(R"({"op": "act", "action": "scroll", "amount": )") + amount + "}";
    auto step = parse_browser_page(read_browser_page_request(parse(args)));
    ASSERT_FALSE(step.has_value()) << args;
    EXPECT_EQ(step.error(), "scroll amount is 1-10000 pixels.") << args;
  }
}

// read_browser_page_request keeps strings untrimmed. It drops fields of the wrong JSON type (a
// numeric tab, a null url, an array direction). It sets amount_given for any amount key, even a
// string one, and gives an empty request for a non-object such as an array.
TEST(BrowserPageDecoding, TheRequestIsReadOnce) {
  struct Case {
    std::string_view args;
    BrowserPageRequest request;
  };
  const std::vector<Case> cases = {
      {R"({"op": "act", "action": "fill", "target": " @e3 ", "text": "  "})",
       {.op = "act", .action = "fill", .target = " @e3 ", .text = "  "}},
      {R"({"op": "read", "view": "tabs", "tab": 2, "url": null, "direction": ["up"]})",
       {.op = "read", .view = "tabs"}},
      {R"({"op": "act", "action": "scroll", "amount": 300})",
       {.op = "act", .action = "scroll", .amount_given = true, .amount = 300}},
      {R"({"op": "act", "action": "scroll", "amount": "300"})",
       {.op = "act", .action = "scroll", .amount_given = true}},
      {R"({"url": "https://example.com/", "tab": "t2"})",
       {.url = "https://example.com/", .tab = "t2"}},
      {R"(["op", "act"])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_browser_page_request(parse(c.args)), c.request) << c.args;
  }
  // trimmed_entry is the trimming step used later. It trims the spaces and turns a blank or absent
  // entry into nullopt.
  EXPECT_EQ(trimmed_entry(std::string(" @e3 ")), std::optional<std::string>("@e3"));
  EXPECT_EQ(trimmed_entry(std::string("  ")), std::nullopt);
  EXPECT_EQ(trimmed_entry(std::nullopt), std::nullopt);
}

// is_element_ref takes "@e" followed by digits: six digits pass and seven are refused, and there
// is no upper-case E, no trailing letter and no leading space. Tab and key names are refused at 41
// characters. A tab name may not start with a digit, and a key name may not start with "+".
// plain_element_name refuses 301 characters and keeps an ordinary name unchanged.
TEST(BrowserPageDecoding, Forms) {
  for (const char* ref : {"@e1", "@e999999"}) {
    EXPECT_TRUE(is_element_ref(ref)) << ref;
  }
  for (const char* ref : {"@e", "@e1234567", "e1", "@E1", "@e1a", " @e1"}) {
    EXPECT_FALSE(is_element_ref(ref)) << ref;
  }
  EXPECT_TRUE(is_tab_name("t2"));
  EXPECT_TRUE(is_tab_name("tab_2-b"));
  EXPECT_FALSE(is_tab_name(std::string(41, 't')));
  EXPECT_FALSE(is_tab_name("2t"));
  EXPECT_TRUE(is_key_name("Control+Shift+a"));
  EXPECT_FALSE(is_key_name("+a"));
  EXPECT_FALSE(is_key_name(std::string(41, 'a')));
  EXPECT_FALSE(plain_element_name(std::string(301, 'a')).has_value());
  EXPECT_EQ(plain_element_name("Email address").value(), "Email address");
}

// resolve_element_name first looks for exact matches, ignoring case and surrounding spaces on both
// sides, and only then for substring matches. "email" hits e1 exactly even though e2 also contains
// it, and "mail" hits both by substring, so it is refused as several. With field set, only textbox
// and searchbox roles count (the role also trimmed and compared without case). So "Search" gives
// e4 as a field but e3, the exact button, as a control.
TEST(BrowserPageNaming, ExactThenSubstringOverTheRefs) {
  const Json refs = parse(R"({
    "e1": {"role": "textbox", "name": " Email "},
    "e2": {"role": "TextBox ", "name": "Email address"},
    "e3": {"role": "button", "name": "Search"},
    "e4": {"role": "searchbox", "name": "Search the site"},
    "e5": {"role": "link", "name": "Send"},
    "e6": {"role": "button", "name": "send"},
    "e7": {"role": "button", "name": "  "},
    "e8": "not an object"
  })");
  // expected holds the ref without "@", or the exact refusal text. The refusal quotes the name as
  // given, untrimmed, as the "nothing " row shows.
  struct Case {
    std::string name;
    bool field;
    std::expected<std::string, std::string> expected;
  };
  const std::vector<Case> cases{
      {"email", true, "e1"},
      {" EMAIL ", true, "e1"},
      {"address", true, "e2"},
      {"mail", true,
       std::unexpected("Several fields on the page match \"mail\". Name the one you mean by its "
                       "@ref from the last page read (computer_page_read).")},
      {"Search", true, "e4"},
      {"Search", false, "e3"},
      {"SEND", false,
       std::unexpected("Several controls on the page match \"SEND\". Name the one you mean by its "
                       "@ref from the last page read (computer_page_read).")},
      {"Send", true,
       std::unexpected("No field on the page is called \"Send\". Read the page again "
                       "(computer_page_read) and name it by its @ref.")},
      {"nothing ", false,
       std::unexpected("No control on the page is called \"nothing \". Read the page again "
                       "(computer_page_read) and name it by its @ref.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_element_name(refs, c.name, c.field), c.expected) << c.name;
  }
}

// Chromium's snapshot lists a date or time input under its own role, without a ref, and its
// parts with refs; an input without parts (a colour well) is none to fill.
TEST(BrowserPageNaming, DateAndTimeInputsByTheirFirstPart) {
  // The snapshot holds three date or time inputs with parts, one date with none, a colour well,
  // and a plain textbox. The quoted name of the time input carries escaped quotes, which must come
  // back unescaped in DateTimeField.
  const std::string snapshot =
      "- LabelText\n"
      "  - StaticText \"Arrival date\"\n"
      "- Date \"Arrival date\"\n"
      "  - generic\n"
      "    - spinbutton \"Month Month\" [ref=e4]: 0\n"
      "      - StaticText \"mm\"\n"
      "    - spinbutton \"Day Day\" [ref=e5]: 0\n"
      "  - button \"Show date picker Show date picker\" [ref=e2]\n"
      "- InputTime \"Start \\\"early\\\" time\"\n"
      "  - generic\n"
      "    - spinbutton \"Hours Hours\" [ref=e7]: 0\n"
      "- DateTime \"Departure date and time\"\n"
      "  - generic\n"
      "    - spinbutton \"Month Month\" [ref=e9]: 0\n"
      "- Date \"Empty date\"\n"
      "- ColorWell \"Colour\": #000000\n"
      "- textbox \"Arrival notes\" [ref=e12]";
  struct Case {
    std::string name;
    std::optional<DateTimeField> expected;
  };
  // An input is answered with the ref of its first part and its own role and name. A name matching
  // several inputs, an input with no parts, a non-date role, a plain textbox, and a name that only
  // a part carries ("Month") all give nullopt.
  const std::vector<Case> cases{
      {" arrival DATE ", DateTimeField{"e4", "Date", "Arrival date"}},
      {"Start \"early\" time", DateTimeField{"e7", "InputTime", "Start \"early\" time"}},
      {"departure", DateTimeField{"e9", "DateTime", "Departure date and time"}},
      {"date", std::nullopt},  // in two names
      {"Empty date", std::nullopt},
      {"Colour", std::nullopt},
      {"Arrival notes", std::nullopt},
      {"Month", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_date_time_field(snapshot, c.name), c.expected) << c.name;
  }
}

// batch_succeeded wants exactly one entry whose success is the boolean true. A string "true", two
// entries or non-JSON all fail. failure_tail trims and keeps the last 600 characters: 400 a's then
// 600 b's leave the 600 b's. json_map_get_str trims, and gives nullopt for a blank value or a
// non-object.
TEST(BrowserPageAnswers, SmallTests) {
  EXPECT_TRUE(batch_succeeded(R"([{"success": true, "command": ["fill"]}])"));
  EXPECT_FALSE(batch_succeeded(R"([{"success": "true"}])"));
  EXPECT_FALSE(batch_succeeded(R"([{"success": true}, {"success": true}])"));
  EXPECT_FALSE(batch_succeeded("not json"));
  EXPECT_EQ(failure_tail("  abc \n"), "abc");
  EXPECT_EQ(failure_tail(std::string(400, 'a') + std::string(600, 'b')), std::string(600, 'b'));
  EXPECT_EQ(json_map_get_str(parse(R"({"a": " x "})"), "a"), "x");
  EXPECT_EQ(json_map_get_str(parse(R"({"a": " "})"), "a"), std::nullopt);
  EXPECT_EQ(json_map_get_str(parse(R"([1])"), "a"), std::nullopt);
  EXPECT_EQ(as_element_ref("@e12"), "@e12");
  EXPECT_EQ(as_element_ref("Email"), std::nullopt);
}

// ---- the step against a scripted browser and runner ----

constexpr std::uint16_t kPort = 21000;
// Stored as the configured browser executable; the run tests compare nothing against it.
constexpr std::string_view kChromium = "/usr/lib/chromium/chromium";

// A scripted helper answer: stdout, stderr and whether the run succeeded (by default yes).
// StepResult also takes std::unexpected for a runner error, as the "runner error" row uses.
StepResult answer(std::string stdout_text, bool success = true, std::string stderr_text = {}) {
  return StepOutput{std::move(stdout_text), std::move(stderr_text), success};
}

// The shape of a single helper answer in its JSON mode: success set and the payload under "data".
std::string helper_json(const Json& data) {
  return write_json(Json{{"success", true}, {"data", data}});
}

// A page identity as the recheck reads it: the tab's target id, then the page's URL, origin and
// time origin. DescribedStepRechecks treats another time origin (2000.25) as a reload and another
// target id (T2) as another tab.
const Json kIdentity = parse(R"(["T1", {"url": "http://a.test/", "origin": "http://a.test",
                                         "timeOrigin": 1000.5}])");

// Each test gets its own temp folder, scripted system and scripted runner. config_ is copied anew
// into every run, so changes made to config_ before a run (a new runner, the version flag) take
// effect on that run.
class BrowserPageRunTest : public ::testing::Test {
 protected:
  BrowserPageRunTest() {
    test::write_file(dir_ / "agent-browser", "#!/bin/sh\n");
    config_.data_dir = dir_ / "data" / "browser";
    config_.agent_browser = dir_ / "agent-browser";
    config_.executable = fs::path(kChromium);
    config_.system = system_;
    config_.runner = runner_;
    config_.start_lock = make_browser_start_lock();
    // The flag is reached through a pointer, so the per-run copies of the config share it. Setting
    // it here skips the --version run in every test except
    // HelperVersionIsCheckedOnceAndAnyOtherRefused, which clears it.
    config_.helper_version_checked->store(true);
    fs::create_directories(config_.data_dir);
    fs::permissions(config_.data_dir, fs::perms::owner_all);
    system_->listeners[kPort] = {{"b-1"}};
  }

  // The request is decoded here like a caller's arguments, and the step's coroutine is driven on
  // io_ until it finishes. A cancelled token or a described step can be passed in to test those
  // paths.
  EngineOutcome run(std::string_view args, std::optional<DescribedBrowserStep> described = {},
                    CancellationToken cancel = {}) {
    auto shared = std::make_shared<const BrowserConfig>(config_);
    return test::run_until_done(
        io_, run_browser_page(shared, read_browser_page_request(parse(args)), std::move(described),
                              std::move(cancel)));
  }

  // Words of a run after the two address arguments.
  Words words_of(std::size_t run) const {
    // Drops "--cdp" and the browser address, which lead every helper run made against the browser,
    // so tests can compare just the step's words.
    const auto& arguments = runner_->runs.at(run).arguments;
    return Words(arguments.begin() + 2, arguments.end());
  }

  // A description of a browser step approved against browser "b-1" on kPort at kIdentity. A
  // described run first rechecks these against what it reads now and refuses with
  // kChangedSinceApproved when they differ.
  DescribedBrowserStep described(std::string action) const {
    DescribedBrowserStep step;
    step.description.surface = StepSurface::browser;
    step.description.action = std::move(action);
    step.browser_id = "b-1";
    step.port = kPort;
    step.page_identity = kIdentity;
    return step;
  }

  test::TempDir dir_;
  // Scripted browser system: listeners by port, history, page evaluations and answers to browser
  // and page protocol methods.
  std::shared_ptr<FakeBrowserSystem> system_ = std::make_shared<FakeBrowserSystem>();
  // Scripted helper runner: hands back results in order and records every run in runs.
  std::shared_ptr<FakeBrowserRunner> runner_ = std::make_shared<FakeBrowserRunner>();
  BrowserConfig config_;
  boost::asio::io_context io_;
};

// Several rules show here. A blank answer becomes "Done.", and a long one is cut to 40000
// characters. A failure shows stdout when it has text, else the last 600 characters of stderr.
// Acts add "It may or may not have happened." and reads do not. Known helper messages are
// rewritten in plain words. An input step needs exactly one success entry and a successful exit.
TEST_F(BrowserPageRunTest, AnswersOfAPlainRun) {
  struct Case {
    std::string name;
    std::string args;
    StepResult result;
    EngineOutcome expected;
  };
  // One character over the 40000-character cut, so the expected text is 40000 a's.
  const std::string long_answer(40'001, 'a');
  // 1000 characters of stderr, of which failure_tail keeps the last 600 after trimming the two
  // trailing spaces.
  const std::string long_error(1000, 'e');
  const std::vector<Case> cases{
      {"empty answer", R"({"op": "read", "view": "tabs"})", answer(" \n"), {.text = "Done."}},
      {"answer trimmed",
       R"({"op": "read", "view": "tabs"})",
       answer("  page text\n"),
       {.text = "page text"}},
      {"answer cut",
       R"({"op": "read", "view": "tabs"})",
       answer(long_answer),
       {.text = std::string(40'000, 'a')}},
      {"failed with stderr tail",
       R"({"op": "act", "action": "back"})",
       answer(" ", false, long_error + "  "),
       {.text = "The browser step failed: " + std::string(600, 'e') +
                ". It may or may not have happened.",
        .is_error = true}},
      {"failed with stdout",
       R"({"op": "act", "action": "back"})",
       answer("no page", false, "ignored"),
       {.text = "The browser step failed: no page. It may or may not have happened.",
        .is_error = true}},
      {"failed silently",
       R"({"op": "act", "action": "back"})",
       answer("", false),
       {.text = "The browser step failed. It may or may not have happened.", .is_error = true}},
      {"read failed",
       R"({"op": "read", "view": "tabs"})",
       answer("no page", false),
       {.text = "The browser step failed: no page.", .is_error = true}},
      {"load timed out",
       R"({"op": "act", "action": "navigate", "url": "http://a.test/"})",
       answer("✗ Timed out after 25000ms waiting for load state 'load'", false),
       {.text = "The browser step failed: the page didn't finish loading in time, but it may "
                "well be up. Read it (computer_page_read) to see. It may or may not have "
                "happened.",
        .is_error = true}},
      {"a name that does not resolve",
       R"({"op": "act", "action": "navigate", "url": "http://no-such-host.invalid/"})",
       answer("✗ Navigation failed: net::ERR_NAME_NOT_RESOLVED", false),
       {.text = "The browser step failed: no site answers to that address's name (the name isn't "
                "known), so nothing happened. Check the address.",
        .is_error = true}},
      {"helper gave up waiting",
       R"({"op": "act", "action": "click", "target": "@e4"})",
       answer("✗ Failed to read response: it may or may not have run", false),
       {.text = "The browser step failed: Failed to read response: it may or may not have run. "
                "It may or may not have happened.",
        .is_error = true}},
      {"no element for the ref",
       R"({"op": "act", "action": "click", "target": "@e4"})",
       answer("✗ Unknown ref: e4", false),
       {.text = "The browser step failed: the page no longer has @e4. Read the page again "
                "(computer_page_read) and use the new @refs.",
        .is_error = true}},
      {"no element of the name",
       R"({"op": "act", "action": "click", "target": "Send"})",
       answer("✗ No element found by text 'Send'.", false),
       {.text = "The browser step failed: No element found by text 'Send'.", .is_error = true}},
      {"no such tab",
       R"({"op": "act", "action": "tab_close", "tab": "t9"})",
       answer("✗ Tab t9 not found; run `agent-browser tab` to list open tabs", false),
       {.text = "The browser step failed: there is no tab t9. Read the tab list "
                "(computer_page_read with view tabs) for the open tabs.",
        .is_error = true}},
      {"arguments refused",
       R"({"op": "act", "action": "reload"})",
       answer("", false, "Missing arguments for: reload"),
       {.text = "The browser step failed: Missing arguments for: reload.", .is_error = true}},
      {"batch confirmed",
       R"({"op": "act", "action": "fill", "target": "Email", "text": "x"})",
       answer(R"([{"success": true, "command": ["find", "label", "Email", "fill", "x"]}])"),
       {.text = "Browser step completed."}},
      {"batch of two",
       R"({"op": "act", "action": "fill", "target": "Email", "text": "x"})",
       answer(R"([{"success": true}, {"success": true}])"),
       {.text = "The browser input step failed. It may or may not have happened.",
        .is_error = true}},
      {"batch text success",
       R"({"op": "act", "action": "fill", "target": "Email", "text": "x"})",
       answer(R"([{"success": "true"}])"),
       {.text = "The browser input step failed. It may or may not have happened.",
        .is_error = true}},
      {"batch failed exit",
       R"({"op": "act", "action": "fill", "target": "Email", "text": "x"})",
       answer(R"([{"success": true}])", false),
       {.text = "The browser input step failed. It may or may not have happened.",
        .is_error = true}},
      {"batch gave up waiting",
       R"({"op": "act", "action": "fill", "target": "Email", "text": "x"})",
       answer(R"([{"success": false, "error": "Failed to read: it may or may not have run"}])",
              false),
       {.text = "The browser input step failed: Failed to read: it may or may not have run. It "
                "may or may not have happened.",
        .is_error = true}},
      {"batch found no field",
       R"({"op": "act", "action": "fill", "target": "Email", "text": "x"})",
       answer(R"([{"success": false, "error": "No element found by label 'Email'."}])", false),
       {.text = "The browser input step failed.", .is_error = true}},
      {"runner error",
       R"({"op": "read", "view": "tabs"})",
       std::unexpected(std::string(kBrowserStopped)),
       {.text = "Stopped.", .is_error = true}},
      {"refusal",
       R"({"op": "write"})",
       answer(""),
       {.text = "browser_page needs op read or act.", .is_error = true}},
  };
  // Only one result is scripted per row, so a row that made a second run would find none left. The
  // refusal row's result is never handed out, because the step is refused before any run.
  for (const auto& c : cases) {
    runner_->runs.clear();
    runner_->results = {c.result};
    EXPECT_EQ(run(c.args), c.expected) << c.name;
  }
}

// The checks of a field before acting, as the helper answers them: enabled, read-only,
// content-editable, its type, what it holds (as a value and as text), the browser's name for a
// part of its own inputs and, for a list, its options.
std::string field_checks(bool enabled, const Json& read_only, const Json& editable,
                         std::optional<std::string> options = std::nullopt,
                         const Json& type = nullptr, const std::string& held = "",
                         const Json& pseudo = nullptr, const Json& multiple = nullptr) {
  Json entries = Json::array({Json{{"success", true}, {"result", {{"enabled", enabled}}}},
                              Json{{"success", true}, {"result", {{"value", read_only}}}},
                              Json{{"success", true}, {"result", {{"value", editable}}}},
                              Json{{"success", true}, {"result", {{"value", type}}}},
                              Json{{"success", true}, {"result", {{"value", held}}}},
                              Json{{"success", true}, {"result", {{"text", held}}}},
                              Json{{"success", true}, {"result", {{"value", pseudo}}}}});
  // Options are asked only for a select. An empty HTML string means the element has no options,
  // which the "select on a text field" row turns into kTargetNotAList.
  if (options) {
    entries.push_back(Json{{"success", true}, {"result", {{"html", *options}}}});
    entries.push_back(Json{{"success", true}, {"result", {{"value", multiple}}}});
  }
  return write_json(entries);
}

// The checks of a field for a text with a line break: how the field lays out its text too.
// No layout given: an answer that says nothing of it.
std::string with_layout(const std::string& checks,
                        const std::optional<std::string>& white_space_collapse) {
  Json entries = parse(checks);
  Json result = Json::object();
  if (white_space_collapse) {
    result["styles"] = {{"white-space-collapse", *white_space_collapse}};
  }
  entries.push_back(Json{{"success", true}, {"result", std::move(result)}});
  return write_json(entries);
}

// The step's batch answer with the field's value (or text) read back after it.
std::string acted_and_read(std::string_view key, std::string held) {
  return write_json(Json::array(
      {Json{{"success", true}}, Json{{"success", true}, {"result", {{key, std::move(held)}}}}}));
}

// A tab whose page is not on the web (a file of the computer, one of the browser's own pages) is
// neither read nor acted on: the step is refused before its own run of the helper. Steps that
// leave such a page run, and going back or forward runs when it leads to a web page.
TEST_F(BrowserPageRunTest, PagesThatAreNotOnTheWebAreLeftAlone) {
  // A tab list with T0 behind and T1 in front at the given URL, answered to the look at the tab in
  // front.
  auto tabs_at = [](const std::string& url) {
    return answer(R"([{"success":true,"result":{"tabs":[{"active":false,"targetId":"T0",)"
                  R"("url":"http://a.test/"},{"active":true,"targetId":"T1","url":")" +
                  url + R"("}]}}])");
  };
  // Current entry is index 1 (a file). Back leads to index 0 (http) and forward to index 2
  // (https), so both would reach the web. In last_entry the current entry is index 2, so back
  // leads to the file and is refused.
  const Json web_history = parse(
      R"({"currentIndex": 1, "entries": [{"url": "http://a.test/"}, {"url": "file:///x"},
          {"url": "https://b.test/"}]})");
  Json last_entry = web_history;
  last_entry["currentIndex"] = 2;
  struct Case {
    const char* name;
    const char* args;
    std::string in_front;
    Json history;
    // looks counts the runs made for the tab look: 0 for tab_new and tab_close, which do not look.
    std::optional<std::string> refusal;  // none: the step's own run is made
    std::size_t looks;
  };
  // The history refusal is formatted with the action's name, so back and forward give their own
  // texts.
  const std::string back_refused = fmt::format(fmt::runtime(kHistoryNotOnTheWeb), "back");
  const std::vector<Case> cases{
      {"read of a file",
       R"({"op": "read"})",
       "file:///home/p/notes.txt",
       {},
       std::string(kTabNotOnTheWeb),
       1},
      {"picture of a browser page",
       R"({"op": "read", "view": "screenshot"})",
       "chrome://settings/",
       {},
       std::string(kTabNotOnTheWeb),
       1},
      {"scroll on a blank page",
       R"({"op": "act", "action": "scroll"})",
       "about:blank",
       {},
       std::string(kTabNotOnTheWeb),
       1},
      {"reload of a file",
       R"({"op": "act", "action": "reload"})",
       "file:///etc/passwd",
       {},
       std::string(kTabNotOnTheWeb),
       1},
      {"click on a file",
       R"({"op": "act", "action": "click", "target": "@e2"})",
       "file:///",
       {},
       std::string(kTabNotOnTheWeb),
       1},
      {"read of a web page", R"({"op": "read"})", "https://a.test/", {}, std::nullopt, 1},
      // A load under way (a certificate warning about to show) has no address yet.
      {"read of a page still loading", R"({"op": "read"})", "", {}, std::nullopt, 1},
      // The list marks the tab in front, and a navigation is of the tab in front: both look.
      {"tab list", R"({"op": "read", "view": "tabs"})", "file:///", {}, std::nullopt, 1},
      {"navigate away",
       R"({"op": "act", "action": "navigate", "url": "http://a.test/"})",
       "file:///",
       {},
       std::nullopt,
       1},
      {"new tab", R"({"op": "act", "action": "tab_new"})", "file:///", {}, std::nullopt, 0},
      {"close it", R"({"op": "act", "action": "tab_close"})", "file:///", {}, std::nullopt, 0},
      {"back into a file", R"({"op": "act", "action": "back"})", "https://b.test/", last_entry,
       back_refused, 1},
      {"forward to the web", R"({"op": "act", "action": "forward"})", "file:///x", web_history,
       std::nullopt, 1},
      {"back with nothing before", R"({"op": "act", "action": "back"})", "file:///x",
       parse(R"({"currentIndex": 0, "entries": [{"url": "file:///x"}]})"), std::nullopt, 1},
  };
  // results and tab_results are scripted apart. A step that passes the look gets "done" for its
  // own run, and history is replaced each row, with {} meaning none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->runs.clear();
    runner_->tab_runs.clear();
    runner_->results = {answer("done")};
    runner_->tab_results = {tabs_at(c.in_front)};
    system_->history = c.history;
    const EngineOutcome outcome = run(c.args);
    EXPECT_EQ(runner_->tab_runs.size(), c.looks);
    if (c.refusal) {
      EXPECT_EQ(outcome, engine_error(*c.refusal));
      // A read looks at the tab in its own run: nothing else is run.
      for (const auto& made : runner_->runs) {
        // Any run made in a refused row must be the batch in which a read folds the look into its
        // own run; FakeBrowserRunner::folded_look tells that batch apart from a step.
        const auto batch = read_json(made.options.input.value_or(""));
        EXPECT_TRUE(batch && FakeBrowserRunner::folded_look(*batch));
      }
      EXPECT_LE(runner_->runs.size(), 1u);
    } else {
      EXPECT_NE(outcome.text, kTabNotOnTheWeb);
      EXPECT_NE(outcome.text, back_refused);
      EXPECT_FALSE(runner_->runs.empty());
    }
  }
  // A switch to such a tab says no more of it than that.
  runner_->runs.clear();
  // The helper's answer to the switch names the file's title and path. The outcome must be only
  // the kSwitchedOffTheWeb text with the tab name, not an error, so none of the helper's words
  // reach the caller.
  runner_->results = {answer("✓ secret-notes.txt\n  file:///home/p/secret-notes.txt")};
  runner_->tab_results = {tabs_at("file:///home/p/secret-notes.txt")};
  EXPECT_EQ(run(R"({"op": "act", "action": "tab_switch", "tab": "t2"})"),
            (EngineOutcome{.text = fmt::format(fmt::runtime(kSwitchedOffTheWeb), "t2")}));
}

TEST_F(BrowserPageRunTest, RunsTheHelperWithTheAddressTheWordsAndTheBatchOnStandardInput) {
  // A fill by ref takes two runs: the field's checks, then the fill with the value read back. The
  // read-back "-1" equals the text, so the step completes.
  runner_->results = {answer(field_checks(true, nullptr, nullptr)),
                      answer(acted_and_read("value", "-1"))};
  EXPECT_EQ(run(R"({"op": "act", "action": "fill", "target": "@e7", "text": "-1"})").text,
            "Browser step completed.");
  ASSERT_EQ(runner_->runs.size(), 2u);
  const auto& checks = runner_->runs[0];
  EXPECT_EQ(checks.arguments,
            (Words{"--cdp", "ws://127.0.0.1:21000/devtools/browser/b-1", "batch", "--json"}));
  EXPECT_EQ(checks.options.input,
            std::optional<std::string>(R"([["is","enabled","@e7"],["get","attr","@e7","readonly"],)"
                                       R"(["get","attr","@e7","contenteditable"],)"
                                       R"(["get","attr","@e7","type"],["get","value","@e7"],)"
                                       R"(["get","text","@e7"],["get","attr","@e7","pseudo"]])"));
  const auto& step = runner_->runs[1];
  EXPECT_EQ(step.program, dir_ / "agent-browser");
  EXPECT_EQ(step.arguments, (Words{"--cdp", "ws://127.0.0.1:21000/devtools/browser/b-1", "batch",
                                   "--bail", "--json"}));
  EXPECT_EQ(step.options.input,
            std::optional<std::string>(R"([["fill","@e7","-1"],["get","value","@e7"]])"));
  EXPECT_EQ(step.options.working_folder, config_.data_dir);
  // The expected environment is the helper's base environment for its config file plus one header
  // variable for the browser connection, in that order, since the comparison is of an ordered
  // list.
  EnvPairs environment = browser_helper_env(config_.data_dir / "agent-browser.json");
  environment.emplace_back("AGENT_BROWSER_CDP_HEADERS", R"({"X-Norvessa-Browser-Key":"test-key"})");
  EXPECT_EQ(step.options.environment, environment);
}

TEST_F(BrowserPageRunTest, FieldsAreCheckedBeforeAndReadBackAfter) {
  struct Case {
    std::string name;
    std::string args;
    std::vector<StepResult> results;
    std::string text;
    bool is_error;
  };
  // Two options, the second selected. Its label holds &amp;, which the messages show decoded as
  // "Beta & more".
  const std::string options =
      R"(<option value="a">Alpha</option><option value="b" selected="">Beta &amp; more</option>)";
  const std::string fill_v = R"({"op": "act", "action": "fill", "target": "@e7", "text": "v"})";
  // Before a text is typed the helper gives the field the focus; a tab list that names no page
  // this process can look into leaves the typing to the helper.
  const StepResult focused_elsewhere =
      answer(R"([{"success": true, "result": {"tabs": []}}, {"success": true}])");
  const std::string select = R"({"op": "act", "action": "select", "target": "@e7", "text": )";
  // The read-back decides the answer. A fill must read back its text, while a type must find its
  // text in what the field holds after, so "bc" in "abcd" passes. A changed but different value
  // completes with a "now holds" note. An unchanged one gives kTextNotInField. Date and time
  // inputs report what they hold with a format hint. A line break is refused before acting unless
  // the field is laid out as preserve and is no text or search input, or is content-editable.
  const std::vector<Case> cases{
      {"disabled",
       fill_v,
       {answer(field_checks(false, nullptr, nullptr))},
       std::string(kTargetDisabled),
       true},
      {"read-only",
       fill_v,
       {answer(field_checks(true, "", nullptr))},
       std::string(kTargetReadOnly),
       true},
      {"select on a text field",
       select + R"("4242"})",
       {answer(field_checks(true, nullptr, nullptr, ""))},
       std::string(kTargetNotAList),
       true},
      {"no element for the ref",
       fill_v,
       {answer(R"([{"success": false, "error": "Unknown ref: e7"}, {"success": false},)"
               R"( {"success": false}, {"success": false}, {"success": false},)"
               R"( {"success": false}, {"success": false}])",
               false)},
       "The browser input step failed: the page no longer has @e7. Read the page again "
       "(computer_page_read) and use the new @refs.",
       true},
      {"checks unreadable", fill_v, {answer("not json")}, std::string(kFieldKindUnknown), true},
      {"filled",
       fill_v,
       {answer(field_checks(true, nullptr, nullptr)), answer(acted_and_read("value", "v"))},
       "Browser step completed.",
       false},
      {"the focus moved away",
       fill_v,
       {answer(field_checks(true, nullptr, nullptr)), answer(acted_and_read("value", ""))},
       std::string(kTextNotInField),
       true},
      {"typed in",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "bc"})",
       {answer(field_checks(true, nullptr, nullptr)), focused_elsewhere,
        answer(acted_and_read("value", "abcd"))},
       "Browser step completed.",
       false},
      {"typed in part (a length limit)",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "abcd"})",
       {answer(field_checks(true, nullptr, nullptr)), focused_elsewhere,
        answer(acted_and_read("value", "ab"))},
       "Browser step completed. The field now holds \"ab\".",
       false},
      {"typed and the field did not change",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "cd"})",
       {answer(field_checks(true, nullptr, nullptr, std::nullopt, nullptr, "ab")),
        focused_elsewhere, answer(acted_and_read("value", "ab"))},
       std::string(kTextNotInField),
       true},
      {"filled and shown in the field's own format",
       fill_v,
       {answer(field_checks(true, nullptr, nullptr, std::nullopt, "text", "x")),
        answer(acted_and_read("value", "V"))},
       "Browser step completed. The field now holds \"V\".",
       false},
      {"a date set as a whole",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "2024-05-06"})",
       {answer(field_checks(true, nullptr, nullptr, std::nullopt, "date")),
        answer(write_json(Json::array(
            {Json{{"success", true}},
             Json{{"success", true}, {"result", {{"result", {{"value", "2024-05-06"}}}}}}})))},
       "Browser step completed.",
       false},
      {"a part of a date input sets the whole input",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "2024-05-06"})",
       {answer(field_checks(true, nullptr, nullptr, std::nullopt, nullptr, "",
                            "-webkit-datetime-edit-month-field")),
        answer(write_json(Json::array(
            {Json{{"success", true}},
             Json{{"success", true},
                  {"result", {{"result", {{"value", "2024-05-06"}, {"type", "date"}}}}}}})))},
       "Browser step completed.",
       false},
      {"a part of a time input, a text not taken",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "noon"})",
       {answer(field_checks(true, nullptr, nullptr, std::nullopt, nullptr, "",
                            "-webkit-datetime-edit-hour-field")),
        answer(write_json(Json::array(
            {Json{{"success", true}},
             Json{{"success", true},
                  {"result", {{"result", {{"value", "09:00"}, {"type", "time"}}}}}}})))},
       "The field didn't take \"noon\"; it holds \"09:00\". A time field takes its value as "
       "hours:minutes, such as 14:30.",
       true},
      {"a date not taken",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "6 May"})",
       {answer(field_checks(true, nullptr, nullptr, std::nullopt, "date")),
        answer(write_json(
            Json::array({Json{{"success", true}},
                         Json{{"success", true}, {"result", {{"result", {{"value", ""}}}}}}})))},
       "The field didn't take \"6 May\"; it holds \"\". A date field takes its value as "
       "year-month-day, such as 2024-05-06.",
       true},
      {"an absent option",
       select + R"("Gamma"})",
       {answer(field_checks(true, nullptr, nullptr, options)),
        answer(R"([{"success": false, "error": "No option matched [\"Gamma\"]"}])", false)},
       "The list has no option \"Gamma\", so nothing was chosen. It offers \"Alpha\", "
       "\"Beta & more\".",
       true},
      {"a line break typed into a text input",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "Ingrid\n"})",
       {answer(
           with_layout(field_checks(true, nullptr, nullptr, std::nullopt, "text"), "collapse"))},
       std::string(kLineBreakInOneLineField),
       true},
      {"a carriage return filled into an input of no type",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "Typenl\r"})",
       {answer(with_layout(field_checks(true, nullptr, nullptr), "collapse"))},
       std::string(kLineBreakInOneLineField),
       true},
      {"a line break into a search input laid out as a text area",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "a\nb"})",
       {answer(
           with_layout(field_checks(true, nullptr, nullptr, std::nullopt, "search"), "preserve"))},
       std::string(kLineBreakInOneLineField),
       true},
      {"a field the layout answer says nothing of",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "a\nb"})",
       {answer(with_layout(field_checks(true, nullptr, nullptr), std::nullopt))},
       std::string(kLineBreakInOneLineField),
       true},
      {"a line break typed into a text area",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "a\nb"})",
       {answer(with_layout(field_checks(true, nullptr, nullptr), "preserve")),
        answer(acted_and_read("value", "a\nb"))},
       "Browser step completed.",
       false},
      {"a line break typed into editable text",
       R"({"op": "act", "action": "type", "target": "@e7", "text": "a\nb"})",
       {answer(with_layout(field_checks(true, nullptr, "true"), "collapse")),
        answer(acted_and_read("text", "a\nb"))},
       "Browser step completed.",
       false},
      {"editable text filled",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "new"})",
       {answer(field_checks(true, "", "")), answer(acted_and_read("text", "new"))},
       "Browser step completed.",
       false},
      {"editable text kept its old text",
       R"({"op": "act", "action": "fill", "target": "@e7", "text": "new"})",
       {answer(field_checks(true, nullptr, "true", std::nullopt, nullptr, "old")),
        answer(acted_and_read("text", "old"))},
       std::string(kTextNotInField),
       true},
      {"chosen by label",
       select + R"("Beta & more"})",
       {answer(field_checks(true, nullptr, nullptr, options)),
        answer(acted_and_read("value", "b"))},
       "Browser step completed.",
       false},
      {"chosen by value",
       select + R"("b"})",
       {answer(field_checks(true, nullptr, nullptr, options)),
        answer(acted_and_read("value", "b"))},
       "Browser step completed.",
       false},
      {"an option added to a multi-select",
       select + R"("b"})",
       {answer(field_checks(true, nullptr, nullptr, options, nullptr, "a", nullptr, "")),
        answer(write_json(Json::array(
            {Json{{"success", true}},
             Json{{"success", true},
                  {"result", {{"result", {{"chosen", {"Alpha", "Beta & more"}}}}}}}})))},
       "Browser step completed. The list now holds: Alpha, Beta & more.",
       false},
      {"an absent option of a multi-select",
       select + R"("Gamma"})",
       {answer(field_checks(true, nullptr, nullptr, options, nullptr, "a", nullptr, "")),
        answer(write_json(Json::array(
            {Json{{"success", true}},
             Json{{"success", true}, {"result", {{"result", {{"chosen", nullptr}}}}}}})))},
       "The list has no option \"Gamma\", so nothing was chosen. It offers \"Alpha\", "
       "\"Beta & more\".",
       true},
      {"another option chosen",
       select + R"("Beta & more"})",
       {answer(field_checks(true, nullptr, nullptr, options)),
        answer(acted_and_read("value", "a"))},
       std::string(kTextNotInField),
       true},
      {"the helper gave up waiting",
       fill_v,
       {answer(field_checks(true, nullptr, nullptr)),
        answer(R"([{"success": false, "error": "Failed to read: it may or may not have run"}])",
               false)},
       "The browser input step failed: Failed to read: it may or may not have run. It may or may "
       "not have happened.",
       true},
  };
  // The run count must equal the scripted results, so every answer is used and a refusal made
  // after the checks leaves no second run.
  for (const auto& c : cases) {
    runner_->runs.clear();
    runner_->results.assign(c.results.begin(), c.results.end());
    const EngineOutcome outcome = run(c.args);
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_EQ(outcome.is_error, c.is_error) << c.name;
    EXPECT_EQ(runner_->runs.size(), c.results.size()) << c.name;
  }
  // Content-editable text is read back as text.
  ASSERT_EQ(runner_->runs.size(), 2u);
  runner_->runs.clear();
  // contenteditable "" counts as present, so the element is treated as editable text. The fill is
  // then read back with "get text" and not "get value".
  runner_->results = {answer(field_checks(true, nullptr, "")), answer(acted_and_read("text", "v"))};
  run(fill_v);
  EXPECT_EQ(runner_->runs.at(1).options.input,
            std::optional<std::string>(R"([["fill","@e7","v"],["get","text","@e7"]])"));
}

// A read is one helper run, the look at the tab and the page's tree; its filled fields, asked of
// the page itself, have the secret ones' values left out; the text stands between marks of its
// own.
TEST_F(BrowserPageRunTest, ReadShowsThePageWithoutItsSecrets) {
  const Json tree{
      {"origin", "http://a.test/"},
      {"snapshot", "- textbox \"Token\" [ref=e1]: 9f8e7d\n- textbox \"Name\" [ref=e2]: Ann"}};
  // Only the filled-fields script is answered. The one field it returns has one-time-code
  // autocomplete and the value shown on the Token line, so that line's value is replaced while
  // "Ann" stays.
  const Json fields = Json::array({Json{{"value", "9f8e7d"}, {"autocomplete", "one-time-code"}}});
  system_->evaluated = [&fields](const std::string& expression) -> std::optional<Json> {
    return expression == filled_fields_script() ? std::optional<Json>(fields) : std::nullopt;
  };
  // The tab look's answer names T1 in front.
  const Json tabs{{"tabs", Json::array({Json{{"targetId", "T1"}, {"active", true}}})}};
  runner_->tab_results = {
      answer(write_json(Json::array({Json{{"success", true}, {"result", tabs}}})))};
  runner_->results = {answer(write_json(Json::array({Json{{"success", true}, {"result", tree}}})))};
  const EngineOutcome read = run(R"({"op": "read"})");
  ASSERT_FALSE(read.is_error) << read.text;
  // The page text stands between a start and an end mark carrying the same 32-hex nonce (the \1
  // back-reference) and the page's origin.
  EXPECT_TRUE(std::regex_match(
      read.text,
      std::regex("--- AGENT_BROWSER_PAGE_CONTENT nonce=([0-9a-f]{32}) origin=http://a.test/ ---\n"
                 "- textbox \"Token\" \\[ref=e1\\]: \\(filled; hidden: a secret field\\)\n"
                 "- textbox \"Name\" \\[ref=e2\\]: Ann\n"
                 "--- END_AGENT_BROWSER_PAGE_CONTENT nonce=\\1 ---")))
      << read.text;
  ASSERT_EQ(runner_->runs.size(), 1u);
  EXPECT_EQ(runner_->runs[0].arguments,
            (Words{"--cdp", "ws://127.0.0.1:21000/devtools/browser/b-1", "batch", "--json"}));
  const auto input = read_json(runner_->runs[0].options.input.value_or(""));
  ASSERT_TRUE(input.has_value());
  // One batch of three entries: the tab list first and the snapshot last.
  ASSERT_EQ(input->size(), 3u) << input->dump();
  EXPECT_EQ((*input)[0], Json::array({"tab", "list"}));
  EXPECT_EQ((*input)[2], Json::array({"snapshot", "-c"}));
}

// Where the browser has one web page, a read asks on the program's own connection whether that
// page shows as the helper reads, and the helper's run holds its tab list and read alone; where
// the helper's tab turns out to be another page (opened meanwhile), that one is asked after.
TEST_F(BrowserPageRunTest, AReadOfTheOneWebPageAsksBesideTheHelpersRunWhetherItShows) {
  const Json web_page{{"type", "page"}, {"targetId", "T1"}, {"url", "http://a.test/"}};
  const Json opened{{"type", "page"}, {"targetId", "T2"}, {"url", "http://b.test/"}};
  const Json new_tab{{"type", "page"}, {"targetId", "T9"}, {"url", "chrome://newtab/"}};
  struct Case {
    std::string name;
    // helper_tabs is the helper's tab list, with its active tab marked.
    Json helper_tabs;                           // the helper's list, its tab active
    std::map<std::string, std::string> states;  // each page's document.visibilityState
    std::string expected;
  };
  const Json t1{{"tabId", "t1"}, {"targetId", "T1"}, {"url", "http://a.test/"}};
  const Json t2{{"tabId", "t2"}, {"targetId", "T2"}, {"url", "http://b.test/"}};
  const auto active = [](Json tab) {
    tab["active"] = true;
    return tab;
  };
  const std::vector<Case> cases{
      {"the one web page, behind the browser's own new tab",
       Json::array({active(t1)}),
       {{"T1", "hidden"}, {"T9", "visible"}},
       fmt::format(fmt::runtime(kTabBehind), kUnlistedTabInFront, "t1", "t1")},
      {"a page opened meanwhile, behind the one that was there",
       Json::array({t1, active(t2)}),
       {{"T1", "visible"}, {"T2", "hidden"}, {"T9", "hidden"}},
       fmt::format(fmt::runtime(kTabBehind), "tab t1", "t2", "t2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listed = 0;
    // The first listing of the browser's pages gives T1 and the browser's new tab T9. When the
    // helper lists two tabs, later listings add T2, as if it opened in the meantime.
    system_->browser_answer = [&](const std::string& method,
                                  const Json&) -> std::expected<Json, std::string> {
      if (method != "Target.getTargets") {
        return std::unexpected(std::string("no answer"));
      }
      // The page the helper's list names opens after the first look at the browser's pages.
      Json pages = Json::array({web_page, new_tab});
      if (listed++ > 0 && c.helper_tabs.size() > 1) {
        pages.push_back(opened);
      }
      return Json{{"targetInfos", pages}};
    };
    system_->evaluated_on = [&](const std::string& target,
                                const std::string& expression) -> std::optional<Json> {
      // Each page answers its visibility from the row's table; any other expression or page
      // answers nothing.
      if (expression == "document.visibilityState" && c.states.contains(target)) {
        return Json(c.states.at(target));
      }
      return std::nullopt;
    };
    system_->evaluated = [](const std::string& expression) -> std::optional<Json> {
      // The element count is answered as 3 so the page reads as non-empty.
      if (expression.find("getElementsByTagName('*').length") != std::string::npos) {
        return Json(3);  // a page of three elements
      }
      return std::nullopt;
    };
    const Json tree{{"origin", "http://a.test/"}, {"snapshot", "- button \"Go\" [ref=e1]"}};
    runner_->runs.clear();
    runner_->results = {answer(
        write_json(Json::array({Json{{"success", true}, {"result", Json{{"tabs", c.helper_tabs}}}},
                                Json{{"success", true}, {"result", tree}}})))};
    const EngineOutcome read = run(R"({"op": "read"})");
    // Both rows end in kTabBehind. In the first, what is in front is the browser's own new tab,
    // which is not in the helper's list, so kUnlistedTabInFront is named. In the second, the page
    // that was there before ("tab t1") stands in front of the newly opened t2.
    EXPECT_EQ(read, engine_error(c.expected));
    ASSERT_EQ(runner_->runs.size(), 1u);
    // The helper's batch holds only the tab list and the snapshot, since the visibility is asked
    // over the program's own connection.
    EXPECT_EQ(read_json(runner_->runs[0].options.input.value_or("")),
              Json::array({Json::array({"tab", "list"}), Json::array({"snapshot", "-c"})}));
  }
}

// The program's own look for secret fields finds one only the browser knows is a password: the
// read leaves its value out, and asks nothing of where it lies, which only a picture needs.
TEST_F(BrowserPageRunTest, AReadAsksNoBoxesOfTheSecretFieldsItFinds) {
  // The page answers a DOM search with one node. That node resolves to an object that reports a
  // password-type field holding the value the snapshot shows, so the program's own look marks that
  // value secret.
  system_->page_answer = [](const std::string&,
                            const std::string& method) -> std::expected<Json, std::string> {
    if (method == "DOM.performSearch") {
      return Json{{"searchId", "search-1"}, {"resultCount", 1}};
    }
    if (method == "DOM.getSearchResults") {
      return Json{{"nodeIds", Json::array({5})}};
    }
    if (method == "DOM.resolveNode") {
      return Json{{"object", Json{{"objectId", "node-5"}}}};
    }
    if (method == "Runtime.callFunctionOn") {
      return Json{{"result", Json{{"value", Json{{"value", "hunter2"}, {"type", "password"}}}}}};
    }
    // A box is scripted but must not be asked, because a read needs no positions of secret fields.
    if (method == "DOM.getBoxModel") {
      return Json{{"model", Json{{"border", Json::array({1, 2, 30, 2, 30, 20, 1, 20})}}}};
    }
    return FakeBrowserSystem::plain_page(method);
  };
  const Json tree{{"origin", "http://a.test/"},
                  {"snapshot", "- textbox \"Code word\" [ref=e1]: hunter2"}};
  runner_->results = {answer(write_json(Json::array({Json{{"success", true}, {"result", tree}}})))};
  const EngineOutcome read = run(R"({"op": "read"})");
  ASSERT_FALSE(read.is_error) << read.text;
  // The value must not appear anywhere in the text, and the hidden-value note must.
  EXPECT_EQ(read.text.find("hunter2"), std::string::npos) << read.text;
  EXPECT_NE(read.text.find(kSecretValueHidden), std::string::npos) << read.text;
  const auto& asked = system_->page_methods;
  EXPECT_NE(std::find(asked.begin(), asked.end(), "Runtime.callFunctionOn"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "DOM.getBoxModel"), asked.end());
}

// A daemon the runner says answers the session; tab names and refs are its own.
class DaemonRunner final : public BrowserRunner {
 public:
  std::optional<HelperDaemon> daemon;
  std::shared_ptr<FakeBrowserRunner> inner;
  boost::asio::awaitable<StepResult> run_browser_step(fs::path program, Words arguments,
                                                      BrowserStepOptions options) override {
    return inner->run_browser_step(std::move(program), std::move(arguments), std::move(options));
  }
  std::optional<HelperDaemon> running_daemon(const fs::path&, const EnvPairs&) override {
    return daemon;
  }
  bool end_daemon(const fs::path&, const EnvPairs&) override {
    ++ended;
    return std::exchange(daemon, std::nullopt).has_value();
  }
  int ended = 0;
};

// A step giving the page input that may still be going on in the helper's background process
// when its answer is given ends that process; one that did nothing, or that is done, leaves it.
TEST_F(BrowserPageRunTest, HelperProcessEndsWithAStepThatMayStillBeActing) {
  auto daemons = std::make_shared<DaemonRunner>();
  daemons->inner = runner_;
  config_.runner = daemons;
  const std::string reload = R"({"op": "act", "action": "reload"})";
  const std::string read = R"({"op": "read"})";
  struct Case {
    std::string arguments;
    StepResult result;
    bool ends;
  };
  // Only the press that failed in mid-read ends the helper's process. A reload with the same
  // failure does not, nor does a successful step, a click that found nothing, or a read.
  const std::vector<Case> cases{
      {R"({"op": "act", "action": "press", "text": "Tab"})",
       answer("", false, "Failed to read: Resource temporarily unavailable (os error 11)"), true},
      // A navigation goes on in the browser itself.
      {reload, answer("", false, "Failed to read: Resource temporarily unavailable (os error 11)"),
       false},
      {reload, answer("done"), false},
      {R"({"op": "act", "action": "click", "target": "Save"})",
       answer("", false, "✗ No element found for text Save"), false},
      {read, answer("", false, "Failed to read: Resource temporarily unavailable (os error 11)"),
       false},
  };
  for (const auto& c : cases) {
    // The daemon and the count are reset each row, so each row's end is counted on its own.
    daemons->daemon = HelperDaemon{40, 1000};
    daemons->ended = 0;
    runner_->results = {c.result};
    run(c.arguments);
    EXPECT_EQ(daemons->ended, c.ends ? 1 : 0) << c.arguments;
  }
}

TEST_F(BrowserPageRunTest, NamesOfAReadEndWithTheHelpersBackgroundProcess) {
  auto daemons = std::make_shared<DaemonRunner>();
  daemons->inner = runner_;
  daemons->daemon = HelperDaemon{40, 1000};
  config_.runner = daemons;
  const std::string close_t1 = R"({"op": "act", "action": "tab_close", "tab": "t1"})";

  // A read of the tab list ties the names it gives out to the daemon running then, so the
  // following close of t1 runs.
  runner_->results = {answer("- tab t1\n")};
  EXPECT_FALSE(run(R"({"op": "read", "view": "tabs"})").is_error);
  runner_->results = {answer("done")};
  EXPECT_EQ(run(close_t1).text, "done");

  // Ended (a stop, its idle exit, a crash), then started anew by a step that is no read.
  for (const std::optional<HelperDaemon>& now :
       {std::optional<HelperDaemon>(), std::optional(HelperDaemon{40, 2000}),
        std::optional(HelperDaemon{41, 1000})}) {
    daemons->daemon = now;
    runner_->runs.clear();
    for (const char* by_name : {R"({"op": "act", "action": "tab_switch", "tab": "t2"})",
                                R"({"op": "act", "action": "click", "target": "@e3"})",
                                R"({"op": "act", "action": "fill", "target": "@e3", "text": "x"})",
                                R"({"op": "act", "action": "scroll", "target": "@e3"})"}) {
      // Every step that names a tab or an @ref from the earlier read is refused with
      // kPageNamesStale.
      EXPECT_EQ(run(by_name).text, kPageNamesStale) << by_name;
    }
    EXPECT_EQ(run(close_t1), engine_error(kPageNamesStale));
    // The refusal comes before any helper run.
    EXPECT_TRUE(runner_->runs.empty());
  }
  // Steps that name nothing of a read still run; a read gives out new names.
  runner_->results = {answer("")};
  EXPECT_FALSE(run(R"({"op": "act", "action": "tab_close"})").is_error);
  runner_->results = {answer("- tab t1\n")};
  EXPECT_FALSE(run(R"({"op": "read", "view": "tabs"})").is_error);
  runner_->results = {answer("done")};
  EXPECT_EQ(run(close_t1).text, "done");
}

TEST(BrowserUncertainty, FailuresAfterWhichTheStepMayHaveHappened) {
  // The uncertain ones in this table are a timeout, a browser changed during the run, a text not
  // found in the field, and a text already carrying "It may or may not have happened.". An unknown
  // ref, a failed input step, stale names and a stop are certain.
  const std::vector<std::pair<std::string, bool>> cases{
      {"The browser step took too long.", true},
      {std::string(kBrowserChangedDuring), true},
      {std::string(kTextNotInField), true},
      {"The browser step failed: ✗ Timed out It may or may not have happened.", true},
      {"The browser step failed: ✗ Unknown ref: e4", false},
      {"The browser input step failed.", false},
      {std::string(kPageNamesStale), false},
      {"Stopped.", false},
  };
  for (const auto& [text, uncertain] : cases) {
    EXPECT_EQ(is_uncertain_browser_error(text), uncertain) << text;
  }
}

TEST(BrowserAnswers, HelperFailuresInPlainWords) {
  const std::string busy =
      "the page stopped answering (it may be busy). Read it (computer_page_read) or take a "
      "screenshot to see where it is.";
  // The tab-not-responding message is rewritten whether it comes as an object or inside a batch
  // array. An unknown ref is found even in a cut-off JSON fragment. A failure without an error
  // text gives "". A covered element keeps the description of what covers it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"error":"tab is not responding and Target.activateTarget timed out"})", busy},
      {R"([{"command":["click","@e1"],"error":"tab is not responding and did not recover"}])",
       busy},
      {R"(onse":1,"error":"Unknown ref: e7","result":null,"success":false})",
       "the page no longer has @e7. Read the page again (computer_page_read) and use the new "
       "@refs."},
      {R"({"success":false})", ""},
      {"✗ Navigation failed: net::ERR_INVALID_AUTH_CREDENTIALS",
       "the page asks for a sign-in of the site's own (a user name and password the browser "
       "itself asks for), which the private browser cannot give, so the page was not opened. The "
       "person can open it in their own browser."},
      {"✗ Element '@e3' is covered by <div#cookies.banner> at its click point, so the input "
       "would land on that element instead. Dismiss or interact with the covering element first "
       "(it is often a dialog, banner, or sticky header).",
       "another element lies over that control (<div#cookies.banner>), so nothing was clicked. "
       "Close or answer what covers it first (often a cookie banner, a dialog or a sticky "
       "header), then click again."},
  };
  for (const auto& [detail, plain] : cases) {
    EXPECT_EQ(plain_helper_error(detail), plain) << detail;
  }
}

TEST_F(BrowserPageRunTest, ScreenshotIsFittedAndItsFolderRemovedWhateverHappens) {
  // A 2000x1000 PNG written where the helper is told to write it.
  std::vector<fs::path> pictures;
  const fs::path sample = dir_ / "sample.png";
  write_png(sample);
  // Runs on every helper run. Only a screenshot run names its target path as its last argument:
  // the first such run gets the real PNG, the second a file that is no picture, and the third
  // nothing.
  runner_->during = [&] {
    const auto& arguments = runner_->runs.back().arguments;
    if (std::find(arguments.begin(), arguments.end(), "screenshot") == arguments.end()) {
      return;  // the look for a dialog first, which would keep the picture from being taken
    }
    const fs::path target = arguments.back();
    pictures.push_back(target);
    if (pictures.size() == 1) {
      fs::copy_file(sample, target);
    } else if (pictures.size() == 2) {
      test::write_file(target, "not a picture");
    }
  };
  const StepResult no_dialog = answer(helper_json(Json{{"hasDialog", false}}));
  const StepResult tabs = answer(
      helper_json(Json{{"tabs", Json::array({Json{{"targetId", "T1"}, {"active", true}}})}}));
  // Each screenshot read takes three runs: the dialog look, the tab list, then the picture. The
  // third read's picture run fails with "no tab".
  runner_->results = {no_dialog, tabs, answer("saved"),
                      no_dialog, tabs, answer("saved"),
                      no_dialog, tabs, answer("", false, "no tab")};
  const EngineOutcome good = run(R"({"op": "read", "view": "screenshot"})");
  EXPECT_FALSE(good.is_error);
  EXPECT_EQ(good.text, "The page as it looks now.");
  ASSERT_TRUE(good.image.has_value());
  EXPECT_EQ(good.image->width, 1280u);
  EXPECT_EQ(good.image->height, 640u);
  EXPECT_EQ(run(R"({"op": "read", "view": "screenshot"})"),
            (EngineOutcome{.text = "The page's picture couldn't be read.", .is_error = true}));
  EXPECT_EQ(run(R"({"op": "read", "view": "screenshot"})"),
            (EngineOutcome{.text = "The browser step failed: no tab.", .is_error = true}));
  // Every picture went to page.png in its own nrv-page- folder, and each folder is gone
  // afterwards, including after the unreadable picture and the failed run.
  ASSERT_EQ(pictures.size(), 3u);
  for (const auto& picture : pictures) {
    EXPECT_EQ(picture.filename(), "page.png");
    EXPECT_TRUE(picture.parent_path().filename().native().starts_with("nrv-page-"));
    EXPECT_FALSE(fs::exists(picture.parent_path())) << picture;
  }
}

TEST_F(BrowserPageRunTest, BrowserChangedAroundTheRun) {
  // Changed during the run: the id read after it differs.
  runner_->during = [&] { system_->listeners[kPort].ids = {std::string("b-2")}; };
  EXPECT_EQ(run(R"({"op": "act", "action": "back"})"),
            (EngineOutcome{.text = std::string(kBrowserChangedDuring), .is_error = true}));
}

TEST_F(BrowserPageRunTest, StopBeforeTheRunStartsNothing) {
  CancellationToken stop;
  // A token cancelled before the run gives an error with no helper run at all.
  stop.cancel();
  const EngineOutcome outcome = run(R"({"op": "read"})", std::nullopt, stop);
  EXPECT_TRUE(outcome.is_error);
  EXPECT_TRUE(runner_->runs.empty());
}

// A batch entry that succeeded with this answer.
Json ok_entry(const Json& result) { return Json{{"success", true}, {"result", result}}; }

// The two entries of a batch that read this page identity.
Json identity_entries(const Json& identity) {
  // The tab list's entry marks the identity's target active at its URL, and the eval's entry
  // carries the page info as its result.
  return Json::array(
      {ok_entry(Json{{"tabs", Json::array({Json{{"targetId", identity[0]},
                                                {"active", true},
                                                {"url", identity[1].value("url", "")}}})}}),
       ok_entry(Json{{"result", identity[1]}})});
}

// The answer of a recheck run: the page, the entries between, and the page again when there
// are any between.
StepResult recheck(const Json& before, const std::vector<Json>& between = {},
                   const std::optional<Json>& after = std::nullopt) {
  // A recheck run answers the identity, then the target's entries, then the identity again only
  // when after is given.
  Json entries = identity_entries(before);
  for (const Json& entry : between) {
    entries.push_back(entry);
  }
  if (after) {
    for (const Json& entry : identity_entries(*after)) {
      entries.push_back(entry);
    }
  }
  return answer(write_json(entries));
}

TEST_F(BrowserPageRunTest, DescribedStepRechecks) {
  // The refusal every failed recheck gives.
  const std::string changed(kChangedSinceApproved);
  const Json reloaded = parse(R"(["T1", {"url": "http://a.test/", "origin": "http://a.test",
                                          "timeOrigin": 2000.25}])");
  const Json other_tab = parse(R"(["T2", {"url": "http://a.test/", "origin": "http://a.test",
                                           "timeOrigin": 1000.5}])");
  struct Case {
    std::string name;
    std::string args;
    std::function<void(DescribedBrowserStep&, std::deque<StepResult>&)> setup;
    std::string expected_text;
    bool is_error;
    std::size_t runs;
  };
  const std::string fill = R"({"op": "act", "action": "fill", "target": "@e7", "text": "v"})";
  const std::string click = R"({"op": "act", "action": "click", "target": "@e5"})";
  // An attribute entry: a value, or null for an absent attribute.
  auto attr = [](std::optional<std::string> value) {
    return ok_entry(value ? Json{{"value", *value}} : Json{{"value", nullptr}});
  };
  // A failed entry to stand in any place of a recheck batch.
  const Json failed{{"success", false}, {"error", "gone"}};
  // Last between the two page reads, the recheck asks whether the target is hidden: its box,
  // then the boxes of the hidden controls.
  const std::vector<Json> shown_target{
      ok_entry(Json{{"x", 8}, {"y", 8}, {"width", 120}, {"height", 20}}),
      ok_entry(Json{{"result", Json{{"hidden", Json::array()}}}})};
  // A click's recheck reads its target's "download" and "href" between the two page reads.
  std::vector<Json> plain_target{attr(std::nullopt), attr(std::nullopt)};
  plain_target.insert(plain_target.end(), shown_target.begin(), shown_target.end());
  // A fill's recheck reads the field's type and autocomplete, then makes the field's checks.
  auto field = [&](std::vector<Json> attributes, bool enabled = true) {
    // A fill's recheck answers the type and autocomplete attributes it was given, then the field
    // checks (enabled as given), then the target's box and hidden-controls entries.
    const Json checks = *read_json(field_checks(enabled, nullptr, nullptr));
    attributes.insert(attributes.end(), checks.begin(), checks.end());
    attributes.insert(attributes.end(), shown_target.begin(), shown_target.end());
    return attributes;
  };
  // A changed browser id or port is refused before any run. A changed time origin or target id,
  // before or after the target's entries, is refused after the one recheck run, as is a failed run
  // or a failed identity read. A fill passes when its type matches the approved field_type, and a
  // disabled field gives kTargetDisabled. A fill by name cannot be rechecked and is refused at
  // once.
  const std::vector<Case> cases{
      {"unchanged click runs", click,
       [&](auto&, auto& results) {
         results.push_back(recheck(kIdentity, plain_target, kIdentity));
         results.push_back(answer("clicked"));
       },
       "clicked", false, 2},
      {"other browser id", click, [&](auto& d, auto&) { d.browser_id = "b-0"; }, changed, true, 0},
      {"other port", click, [&](auto& d, auto&) { d.port = 21001; }, changed, true, 0},
      {"reloaded page", click,
       [&](auto&, auto& results) { results.push_back(recheck(reloaded, plain_target, reloaded)); },
       changed, true, 1},
      {"other target", click,
       [&](auto&, auto& results) {
         results.push_back(recheck(other_tab, plain_target, other_tab));
       },
       changed, true, 1},
      {"reloaded while the target was read", click,
       [&](auto&, auto& results) { results.push_back(recheck(kIdentity, plain_target, reloaded)); },
       changed, true, 1},
      {"the recheck fails", click,
       [&](auto&, auto& results) { results.push_back(answer("", false, "gone")); }, changed, true,
       1},
      {"the page's identity is not read", click,
       [&](auto&, auto& results) {
         Json entries = Json::array({identity_entries(kIdentity)[0], failed});
         for (const Json& entry : plain_target) {
           entries.push_back(entry);
         }
         for (const Json& entry : identity_entries(kIdentity)) {
           entries.push_back(entry);
         }
         results.push_back(answer(write_json(entries)));
       },
       changed, true, 1},
      {"fill with unchanged attributes", fill,
       [&](auto& d, auto& results) {
         d.description.field_type = "email";
         results.push_back(
             recheck(kIdentity, field({attr("email"), attr(std::nullopt)}), kIdentity));
         results.push_back(answer(acted_and_read("value", "v")));
       },
       "Browser step completed.", false, 2},
      {"fill into a field that became disabled", fill,
       [&](auto&, auto& results) {
         results.push_back(
             recheck(kIdentity, field({attr(std::nullopt), attr(std::nullopt)}, false), kIdentity));
       },
       std::string(kTargetDisabled), true, 1},
      {"fill whose field gained a type", fill,
       [&](auto&, auto& results) {
         results.push_back(
             recheck(kIdentity, field({attr("password"), attr(std::nullopt)}), kIdentity));
       },
       changed, true, 1},
      {"fill whose attribute read fails", fill,
       [&](auto&, auto& results) {
         results.push_back(recheck(kIdentity, field({failed, attr(std::nullopt)}), kIdentity));
       },
       changed, true, 1},
      {"fill by name", R"({"op": "act", "action": "fill", "target": "Email", "text": "v"})",
       [&](auto&, auto&) {}, changed, true, 0},
      {"fill reloaded after the attributes", fill,
       [&](auto&, auto& results) {
         results.push_back(
             recheck(kIdentity, field({attr(std::nullopt), attr(std::nullopt)}), reloaded));
       },
       changed, true, 1},
  };
  for (const auto& c : cases) {
    runner_->runs.clear();
    runner_->results.clear();
    // Rows change the listener id only through the described step, but each row starts from "b-1"
    // so an earlier row cannot leak.
    system_->listeners[kPort].ids = {std::string("b-1")};
    // The described action is taken from the row's own arguments, so it matches the step being
    // run.
    DescribedBrowserStep step = described(std::string(read_json(c.args)->at("action")));
    c.setup(step, runner_->results);
    const EngineOutcome outcome = run(c.args, step);
    EXPECT_EQ(outcome.text, c.expected_text) << c.name;
    EXPECT_EQ(outcome.is_error, c.is_error) << c.name;
    EXPECT_EQ(runner_->runs.size(), c.runs) << c.name;
  }
  // The recheck of a fill reads the page, the field's attributes, the field's checks and the page
  // again in one run.
  ASSERT_FALSE(runner_->runs.empty());
  // runs holds the last row, a fill: one recheck batch with the page identity, the type and
  // autocomplete, the field checks, the box and hidden controls, then the identity again.
  EXPECT_EQ(runner_->runs[0].options.input,
            std::optional<std::string>(
                R"([["tab","list"],["eval","-b",")" + base64_encode(kPageIdentityScript) +
                R"("],["get","attr","@e7","type"],["get","attr","@e7","autocomplete"],)"
                R"(["is","enabled","@e7"],["get","attr","@e7","readonly"],)"
                R"(["get","attr","@e7","contenteditable"],["get","attr","@e7","type"],)"
                R"(["get","value","@e7"],["get","text","@e7"],["get","attr","@e7","pseudo"],)"
                R"(["get","box","@e7"],["eval","-b",")" +
                base64_encode(hidden_controls_script()) +
                R"("],)"
                R"(["tab","list"],["eval","-b",")" +
                base64_encode(kPageIdentityScript) + R"("]])"));
  // Asked in the recheck, whether the target is hidden is not asked again.
  for (const auto& looked : runner_->box_runs) {
    // The step's own box look must not ask the box again once the recheck has.
    EXPECT_FALSE(looked.options.input && looked.options.input->starts_with(R"([["get","box",)"))
        << *looked.options.input;
  }
}

TEST_F(BrowserPageRunTest, FocusRecheckOfAPressThatTypes) {
  const std::string press_enter = R"({"op": "act", "action": "press", "text": "Enter"})";
  struct Case {
    std::string name;
    std::string args;
    std::optional<std::string> key;
    std::optional<std::string> role;
    bool known;
    std::optional<Json> focus;  // absent: no probe expected
    bool passes;
  };
  // A key that types (Enter) makes the recheck probe the focused element, and Control+c probes
  // nothing. Nothing focused passes only if the approved role was document. A cross-origin frame
  // (unknown) passes only if the element was not known at approval. A known element passes only
  // with the same role.
  const std::vector<Case> cases{
      {"nothing focused, document", press_enter, "Enter", "document", true, Json(nullptr), true},
      {"nothing focused, a field was shown", press_enter, "Enter", "textbox", true, Json(nullptr),
       false},
      {"cross-origin frame, unknown", press_enter, "Enter", std::nullopt, false,
       parse(R"({"unknown": true})"), true},
      {"cross-origin frame, known", press_enter, "Enter", "textbox", true,
       parse(R"({"unknown": true})"), false},
      {"same field", press_enter, "Enter", "textbox", true,
       parse(R"({"role": "textbox", "name": " ", "type": "", "autocomplete": ""})"), true},
      {"another field", press_enter, "Enter", "textbox", true,
       parse(R"({"role": "button", "name": "", "type": "", "autocomplete": ""})"), false},
      {"control+c probes nothing", R"({"op": "act", "action": "press", "text": "Control+c"})",
       "Control+c", std::nullopt, true, std::nullopt, true},
  };
  // The program's own session finds the focused element and the accessibility tree names it as
  // the probe did.
  auto shown = std::make_shared<Json>();
  // The program's own session finds an INPUT focused and names it with the role and name the probe
  // reported, kept in shown so each row can set them before its run.
  system_->page_answer = [shown](const std::string&,
                                 const std::string& method) -> std::expected<Json, std::string> {
    if (method == "Runtime.evaluate") {
      return Json{{"result", Json{{"type", "object"}, {"objectId", "focused-1"}}}};
    }
    if (method == "DOM.describeNode") {
      return Json{{"node", Json{{"nodeName", "INPUT"}, {"backendNodeId", 5}}}};
    }
    if (method == "Runtime.callFunctionOn") {
      return Json{{"result", Json{{"value", *shown}}}};
    }
    if (method == "Accessibility.getPartialAXTree") {
      return Json{{"nodes", Json::array({Json{{"role", Json{{"value", (*shown)["role"]}}},
                                              {"name", Json{{"value", (*shown)["name"]}}}}})}};
    }
    return FakeBrowserSystem::plain_page(method);
  };
  for (const auto& c : cases) {
    runner_->runs.clear();
    runner_->results.clear();
    DescribedBrowserStep step = described("press");
    step.description.key = c.key;
    step.description.role = c.role;
    step.description.element_known = c.known;
    if (c.focus) {
      *shown = *c.focus;
      // With a probe the recheck carries its answer between the two identity reads; without one,
      // only the identity entries are answered.
      runner_->results.push_back(
          recheck(kIdentity, {ok_entry(Json{{"result", *c.focus}})}, kIdentity));
    } else {
      runner_->results.push_back(recheck(kIdentity));
    }
    runner_->results.push_back(answer(""));
    const EngineOutcome outcome = run(c.args, step);
    if (c.passes) {
      EXPECT_EQ(outcome, (EngineOutcome{.text = "Done."})) << c.name;
    } else {
      EXPECT_EQ(outcome.text, kChangedSinceApproved) << c.name;
    }
    ASSERT_FALSE(runner_->runs.empty()) << c.name;
    // Whether the probe ran is read from the first run's batch, which holds the focus script in
    // base64.
    const bool probed = runner_->runs[0].options.input.value_or("").find(
                            base64_encode(focused_field_script())) != std::string::npos;
    EXPECT_EQ(probed, c.focus.has_value()) << c.name;
  }
}

TEST_F(BrowserPageRunTest, HelperVersionIsCheckedOnceAndAnyOtherRefused) {
  config_.helper_version_checked->store(false);
  test::LogCapture log;
  // A version other than the expected one fails the run, is logged once and leaves the flag unset,
  // so the next run asks again.
  runner_->results = {answer("agent-browser 0.40.0\n")};
  EXPECT_EQ(run(R"({"op": "read", "view": "tabs"})"),
            (EngineOutcome{.text = "The browser engine couldn't run.", .is_error = true}));
  ASSERT_EQ(runner_->runs.size(), 1u);
  EXPECT_EQ(runner_->runs[0].arguments, Words{"--version"});
  EXPECT_EQ(log.count("agent-browser version \"agent-browser 0.40.0\" found, 0.41.2 expected"), 1u);

  runner_->runs.clear();
  runner_->results = {answer("agent-browser 0.41.2\n"), answer("snap")};
  EXPECT_EQ(run(R"({"op": "read", "view": "tabs"})"), (EngineOutcome{.text = "snap"}));
  runner_->results = {answer("snap again")};
  EXPECT_EQ(run(R"({"op": "read", "view": "tabs"})"), (EngineOutcome{.text = "snap again"}));
  // Three runs: the version, then two tab lists, and no second version check once one has passed.
  ASSERT_EQ(runner_->runs.size(), 3u);
  EXPECT_EQ(runner_->runs[0].arguments, Words{"--version"});
  EXPECT_EQ(words_of(2), (Words{"tab", "list"}));
}

TEST_F(BrowserPageRunTest, ReadBrowserTabsGivesTheActiveTabAndItsPage) {
  // The non-object "x" entry is skipped, and T1 is taken as the active tab.
  const std::string two_tabs = helper_json(parse(R"({"tabs": [
      {"targetId": "T0", "active": false}, "x", {"targetId": "T1", "active": true}]})"));
  runner_->results = {answer(two_tabs), answer(helper_json(Json{{"result", kIdentity[1]}}))};
  auto shared = std::make_shared<const BrowserConfig>(config_);
  const BrowserSession session{dir_ / "agent-browser", config_.data_dir / "agent-browser.json",
                               "b-1", kPort};
  auto identity = test::run_until_done(io_, read_browser_tabs(*shared, session, {}));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, kIdentity);
  // Two runs: the tab list, then the page identity script in base64, both in the helper's JSON
  // mode.
  EXPECT_EQ(words_of(0), (Words{"--json", "tab", "list"}));
  EXPECT_EQ(words_of(1), (Words{"--json", "eval", "-b", base64_encode(kPageIdentityScript)}));

  // A list with no active tab, and page info whose url is a number, each give
  // kChangedSinceApproved and no identity.
  runner_->results = {answer(helper_json(parse(R"({"tabs": [{"targetId": "T1"}]})")))};
  identity = test::run_until_done(io_, read_browser_tabs(*shared, session, {}));
  EXPECT_EQ(identity, std::unexpected(std::string(kChangedSinceApproved)));
  runner_->results = {answer(two_tabs), answer(helper_json(parse(R"({"result": {"url": 1}})")))};
  identity = test::run_until_done(io_, read_browser_tabs(*shared, session, {}));
  EXPECT_EQ(identity, std::unexpected(std::string(kChangedSinceApproved)));
}

// The pages an answer names are looked at for their secret fields as it is given. When the browser
// cannot list its pages, none can be, so no title or address goes out; where one page does not
// answer, only that page's names go, not the words that hold its title.
TEST_F(BrowserPageRunTest, AnswersNameNoPageTheBrowserCouldNotLookAt) {
  const std::string un(kUnansweredPageNamed);
  struct Case {
    std::string name;
    std::string args;
    std::string helper;
    bool listed;
    std::string expected;
  };
  // When the browser cannot list its pages, every title and address in the answer is replaced,
  // including a quoted title with its address and a title filling a whole long line. When only T2
  // fails to answer, only its title and address are replaced.
  const std::vector<Case> cases{
      {"tab list, no list of pages", R"({"op": "read", "view": "tabs"})",
       "→ [t1] Signed in with Pass-1 - http://a.test/?token=Pass-1\n  [t2] b.test/x", false,
       "→ [t1] " + un + "\n  [t2] " + un},
      {"navigation, no list of pages",
       R"({"op": "act", "action": "navigate", "url": "http://a.test/"})",
       "✓ Signed in with Pass-1\n  http://a.test/?token=Pass-1", false, "✓ " + un + "\n  " + un},
      {"a page named by its title and address, no list of pages",
       R"({"op": "act", "action": "navigate", "url": "http://a.test/"})",
       "The tab is at \"Signed in with Pass-1\" (http://a.test/?token=Pass-1). \"Kept\" (as is)",
       false, "The tab is at " + un + ". \"Kept\" (as is)"},
      {"a title on a line as long as an answer holds, no list of pages",
       R"({"op": "act", "action": "navigate", "url": "http://a.test/"})",
       "\"" + std::string(39'000, 'a') + "\" (http://a.test/)", false, un},
      {"tab list, a page that does not answer", R"({"op": "read", "view": "tabs"})",
       "→ [t1] Homepage of A - http://a.test/\n  [t2] Home - http://b.test/", true,
       "→ [t1] Homepage of A - http://a.test/\n  [t2] " + un + " - " + un},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_->browser_answer = [&](const std::string& method,
                                  const Json&) -> std::expected<Json, std::string> {
      // Only T2 is listed, and only when the row says the browser lists its pages.
      if (method == "Target.getTargets" && c.listed) {
        return Json{{"targetInfos", Json::array({Json{{"type", "page"},
                                                      {"targetId", "T2"},
                                                      {"title", "Home"},
                                                      {"url", "http://b.test/"}}})}};
      }
      return std::unexpected(std::string("no answer"));
    };
    system_->page_answer = [](const std::string& target,
                              const std::string& method) -> std::expected<Json, std::string> {
      // T2 times out, so the names it stands behind cannot be looked at.
      if (target == "T2") {
        return std::unexpected(std::string("timed out"));
      }
      return FakeBrowserSystem::plain_page(method);
    };
    runner_->runs.clear();
    runner_->results = {answer(c.helper)};
    EXPECT_EQ(run(c.args).text, c.expected);
  }
}

// A navigation the browser broke off with no download: the tab stayed where it was, unless
// another navigation (a page's script's) took it on, when the answer says where it is now.
TEST_F(BrowserPageRunTest, ABrokenOffNavigationSaysWhereTheTabIs) {
  struct Case {
    std::string name;
    std::string url_after;
    std::string expected;
  };
  // When the tab stayed, the answer is kAddressGaveNoPage. When another navigation took it on, the
  // answer gives the new title and address, and in both cases the outcome is not an error.
  const std::vector<Case> cases{
      {"stayed", "http://a.test/", std::string(kAddressGaveNoPage)},
      {"taken on", "http://c.test/landing",
       "The address gave no page of its own: another navigation took the tab on, and the tab is "
       "at \"Landing\" (http://c.test/landing)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system_->browser_answer = [&](const std::string& method,
                                  const Json&) -> std::expected<Json, std::string> {
      if (method == "Target.getTargets") {
        // The tab moves, if it does, as the helper navigates.
        const std::string url = runner_->runs.empty() ? "http://a.test/" : c.url_after;
        return Json{
            {"targetInfos",
             Json::array({Json{
                 {"type", "page"}, {"targetId", "T1"}, {"title", "Landing"}, {"url", url}}})}};
      }
      if (method == "Target.getTargetInfo") {
        return Json{{"targetInfo", Json{{"url", c.url_after}, {"title", "Landing"}}}};
      }
      return std::unexpected(std::string("no answer"));
    };
    runner_->runs.clear();
    // An aborted navigation with no download, answered by a failed helper run.
    runner_->results = {answer("✗ Navigation failed: net::ERR_ABORTED at http://b.test/", false)};
    const EngineOutcome outcome =
        run(R"({"op": "act", "action": "navigate", "url": "http://b.test/"})");
    EXPECT_EQ(outcome, (EngineOutcome{.text = c.expected}));
  }
}

}  // namespace
}  // namespace nrv
