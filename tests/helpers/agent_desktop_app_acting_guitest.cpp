// The desktop helper acting on apps people use (Debian's Mousepad, FeatherPad, Firefox ESR,
// LibreOffice Writer), each on a desktop of its own with a window manager: a ref names one
// element for its whole life (a page's refs outlive a popup), typing goes on from paragraph to
// paragraph of one document, a clipboard whose owner does not answer (or holds too much) is never
// read as empty, and launch starts the app a name means, with its tree on the accessibility bus.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

// Last: Xlib's macros (None, Bool) would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nrv::test {
namespace {

using namespace std::chrono_literals;

void each_node(const Json& node, const std::function<void(const Json&)>& visit) {
  if (!node.is_object()) {
    return;
  }
  visit(node);
  if (const Json* children = json_map_get(node, "children"); children && children->is_array()) {
    for (const auto& child : *children) {
      each_node(child, visit);
    }
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

class AppsDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop_.ready()) << desktop_.failure(); }

  HelperRun run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    return desktop_.helper(args, {}, {}, input);
  }

  // The first window whose title holds `part`, once it shows.
  std::optional<Json> window_titled(const std::string& part,
                                    std::chrono::milliseconds limit = kComeUpLimit) {
    std::optional<Json> found;
    wait_until(limit, [&] {
      const HelperRun listed = run({"list-windows", "--timeout-ms", "10000"});
      for (const auto& window : listed.envelope.value("data", Json::array())) {
        if (window.value("title", "").find(part) != std::string::npos) {
          found = window;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Json tree_of(const std::string& window_id) {
    const HelperRun read = run({"snapshot", "--window-id", window_id, "--session", "norvessa"});
    EXPECT_EQ(read.envelope.value("ok", false), true) << read.stdout_text.substr(0, 2'000);
    return read.envelope.value("/data/tree"_json_pointer, Json(nullptr));
  }

  // The first element of this role and (trimmed) name whose value begins with `value`.
  static Json element(const Json& tree, const std::string& role, const std::string& name,
                      const std::string& value = "") {
    Json found(nullptr);
    each_node(tree, [&](const Json& node) {
      if (found.is_null() && node.value("role", "") == role &&
          trimmed(node.value("name", "")) == name &&
          (value.empty() || (node.contains("value") && node["value"].is_string() &&
                             node["value"].get<std::string>().starts_with(value)))) {
        found = node;
      }
    });
    return found;
  }

  // The texts of the document views, in tree order.
  std::vector<std::string> documents(const std::string& window_id) {
    std::vector<std::string> texts;
    each_node(tree_of(window_id), [&](const Json& node) {
      if (node.value("role", "") == "textbox" && node.contains("value") &&
          node["value"].is_string()) {
        texts.push_back(node["value"].get<std::string>());
      }
    });
    return texts;
  }

  // The apps the tests start, launch or name, and no others: a name means the same app on a
  // machine with more apps installed.
  PrivateDesktop desktop_{PrivateDesktop::Options{
      .window_manager = true,
      .apps = std::vector<std::string>{"org.xfce.mousepad.desktop", "featherpad.desktop",
                                       "firefox-esr.desktop", "libreoffice-writer.desktop",
                                       "debian-xterm.desktop", "debian-uxterm.desktop",
                                       "org.gnome.gedit.desktop"}}};
  TempDir files_;
};

// Mousepad with two documents in tabs: the second one is shown. A read takes in only what
// shows, so the one document read is the shown tab's.
class MousepadTabs : public AppsDesktop {
 protected:
  void SetUp() override {
    AppsDesktop::SetUp();
    write_file(files_.path() / "first.txt", "alpha\n");
    write_file(files_.path() / "second.txt", "beta\n");
    app_ = desktop_.start_app({"mousepad", (files_.path() / "first.txt").string(),
                               (files_.path() / "second.txt").string()});
    const auto window = window_titled("Mousepad");
    ASSERT_TRUE(window.has_value()) << "Mousepad never showed";
    window_id_ = window->value("id", "");
    ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
      read();
      return !element(tree_, "tab", "first.txt").is_null() &&
             !element(tree_, "tab", "second.txt").is_null() &&
             documents(window_id_) == std::vector<std::string>{"beta\n"};
    })) << tree_.dump().substr(0, 4'000);
    read();
  }

  void read() { tree_ = tree_of(window_id_); }

  std::string ref(const std::string& role, const std::string& name, const std::string& value = "") {
    const Json node = element(tree_, role, name, value);
    const std::string found = node.is_object() ? node.value("ref_id", "") : "";
    EXPECT_FALSE(found.empty()) << role << " " << name << " " << value << " has no ref in "
                                << tree_.dump().substr(0, 4'000);
    return found;
  }

  void ok(const std::vector<std::string>& args) {
    const HelperRun result = run(args);
    ASSERT_EQ(result.envelope.value("ok", false), true) << result.stdout_text;
  }

  // Shows the tab of this ref and waits until its document is the one read.
  void show(const std::string& tab, const std::string& text) {
    ok({"--headed", "click", tab, "--session", "norvessa"});
    ASSERT_TRUE(wait_until(kComeUpLimit,
                           [&] { return documents(window_id_) == std::vector<std::string>{text}; }))
        << "the tab never showed " << text;
    read();
  }

  std::unique_ptr<Program> app_;
  std::string window_id_;
  Json tree_;
};

TEST_F(MousepadTabs, TheRefOfAClosedDocumentTypesNothingAndAnswersStale) {
  show(ref("tab", "first.txt"), "alpha\n");
  const std::string first_text = ref("textbox", "", "alpha");
  // The toolbar is hidden, so the tab is closed by its key, as a person would.
  ok({"press", "ctrl+w", "--force", "--window-id", window_id_});
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read();
    return element(tree_, "tab", "first.txt").is_null() &&
           documents(window_id_) == std::vector<std::string>{"beta\n"};
  })) << tree_.dump().substr(0, 4'000);

  // The other document now stands where the closed one stood, with the same role and name.
  const HelperRun typed =
      run({"type", first_text, "--stdin", "--session", "norvessa"}, std::string("ZZZ"));
  EXPECT_EQ(typed.envelope.value("ok", true), false) << typed.stdout_text;
  EXPECT_EQ(typed.envelope.value("/error/code"_json_pointer, ""), "STALE_REF") << typed.stdout_text;
  EXPECT_TRUE(typed.envelope.value("/error/message"_json_pointer, "")
                  .starts_with("That element is no longer there as it was read"))
      << typed.stdout_text;
  EXPECT_EQ(documents(window_id_), std::vector<std::string>{"beta\n"});
}

TEST_F(MousepadTabs, ARefFollowsItsDocumentWhenATabOpensBeforeIt) {
  const std::string second_tab = ref("tab", "second.txt");
  const std::string second_text = ref("textbox", "", "beta");
  // A new document opens right after the shown one: the second document moves one place on.
  show(ref("tab", "first.txt"), "alpha\n");
  ok({"press", "ctrl+n", "--force", "--window-id", window_id_});
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    return documents(window_id_) == std::vector<std::string>{""};
  })) << "the new document never showed";
  show(second_tab, "beta\n");

  const HelperRun typed =
      run({"type", second_text, "--stdin", "--session", "norvessa"}, std::string("-more"));
  ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  std::vector<std::string> texts;
  wait_until(kComeUpLimit, [&] {
    texts = documents(window_id_);
    return texts.size() == 1 && texts[0].find("-more") != std::string::npos;
  });
  ASSERT_EQ(texts.size(), 1U);
  EXPECT_NE(texts[0].find("-more"), std::string::npos);
  EXPECT_NE(texts[0].find("beta"), std::string::npos);

  // The new document, the third tab now, holds nothing typed.
  std::vector<std::string> tabs;
  each_node(tree_, [&](const Json& node) {
    if (node.value("role", "") == "tab") {
      tabs.push_back(node.value("ref_id", ""));
    }
  });
  ASSERT_EQ(tabs.size(), 3U) << tree_.dump().substr(0, 4'000);
  show(tabs[1], "");
}

TEST_F(AppsDesktop, AClipboardOwnerThatDoesNotAnswerIsAnErrorNeverAnEmptyClipboard) {
  const HelperRun own = run({"clipboard-set", "--stdin"}, std::string("the person's words"));
  ASSERT_EQ(own.envelope.value("ok", false), true) << own.stdout_text;
  const pid_t owner = own.envelope.value("/data/owner_pid"_json_pointer, -1);
  ASSERT_GT(owner, 0);
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  const HelperRun stopped = run({"clipboard-get"});
  ::kill(owner, SIGCONT);
  EXPECT_EQ(stopped.envelope.value("ok", true), false) << stopped.stdout_text;
  EXPECT_EQ(stopped.envelope.value("/error/code"_json_pointer, ""), "CLIPBOARD_UNAVAILABLE")
      << stopped.stdout_text;
  // Once it answers again, its text is there, whole.
  const HelperRun resumed = run({"clipboard-get"});
  EXPECT_EQ(resumed.envelope.value("/data/text"_json_pointer, ""), "the person's words")
      << resumed.stdout_text;
}

TEST_F(AppsDesktop, AClipboardTextOverTheLimitIsAnErrorNeverCutShort) {
  // GTK hands a text this large over in pieces.
  constexpr std::size_t kOverLimit = (4U << 20U) + 1;
  auto owner = desktop_.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Big Clipboard",
                               "--clipboard-text", std::to_string(kOverLimit)});
  ASSERT_TRUE(desktop_.wait_for_window("Big Clipboard").has_value());
  HelperRun read;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = run({"clipboard-get"});
    return read.envelope.value("/error/code"_json_pointer, "") != "" ||
           read.envelope.contains("/data/text"_json_pointer);
  })) << read.stdout_text.substr(0, 500);
  EXPECT_EQ(read.envelope.value("ok", true), false) << read.stdout_text.substr(0, 500);
  EXPECT_EQ(read.envelope.value("/error/code"_json_pointer, ""), "CLIPBOARD_TOO_LARGE")
      << read.stdout_text.substr(0, 500);
}

// What the session's state files may be found holding; the earlier store's name and the
// current one both hold it.
struct HostileStore {
  std::string what;
  std::function<void(const std::filesystem::path& file)> make;
};

TEST_F(AppsDesktop, EveryCommandAnswersOneEnvelopeWhateverTheRefStoreHolds) {
  auto window = desktop_.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Store Probe"});
  const auto listed = desktop_.wait_for_window("Store Probe");
  ASSERT_TRUE(listed.has_value());
  const std::string window_id = listed->value("id", "");
  const std::string ref = element(tree_of(window_id), "button", "Press me").value("ref_id", "");
  ASSERT_FALSE(ref.empty());
  const auto folder = desktop_.home() / "runtime" / "norvessa-agent-desktop";
  const std::string epoch = ref.substr(0, ref.find('.'));
  const std::vector<HostileStore> cases = {
      {"a wrong-typed field",
       [&](const auto& file) {
         write_file(file, R"({"epoch":")" + epoch + R"(","next":999,"refs":{")" + ref +
                              R"(":{"window":5,"pid":"x","path":"y","role":1,"name":2}}})");
       }},
      {"a link to an endless device",
       [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a fifo", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& each : cases) {
    for (const char* name : {"refs-norvessa.json", "refs-norvessa.lines"}) {
      std::filesystem::remove(folder / name);
      each.make(folder / name);
    }
    const HelperRun click = run({"click", ref, "--session", "norvessa"});
    ASSERT_TRUE(click.envelope.is_object())
        << each.what << ": no envelope, exit " << click.exit_code;
    EXPECT_EQ(click.envelope.value("/error/code"_json_pointer, ""), "STALE_REF")
        << each.what << ": " << click.stdout_text.substr(0, 500) << " exit " << click.exit_code;
    const HelperRun read = run({"snapshot", "--window-id", window_id, "--session", "norvessa"});
    ASSERT_TRUE(read.envelope.is_object()) << each.what << ": no envelope, exit " << read.exit_code;
    EXPECT_EQ(read.envelope.value("ok", false), true)
        << each.what << ": " << read.stdout_text.substr(0, 500) << " exit " << read.exit_code;
    const std::string fresh =
        element(read.envelope.value("/data/tree"_json_pointer, Json(nullptr)), "button", "Press me")
            .value("ref_id", "");
    EXPECT_FALSE(fresh.empty()) << each.what;
    EXPECT_NE(fresh, ref) << each.what << ": a store made again never repeats a ref";
    const HelperRun again = run({"click", fresh, "--session", "norvessa"});
    EXPECT_EQ(again.envelope.value("ok", false), true) << each.what << ": " << again.stdout_text;
    for (const char* name : {"refs-norvessa.json", "refs-norvessa.lines"}) {
      std::filesystem::remove(folder / name);
    }
  }
}

// LibreOffice Writer with a new document: each paragraph is an element of its own, and a line
// break typed moves the focus on to the next one. Its profile lives in the test's home, with the
// first start's tip turned off.
class WriterDocument : public AppsDesktop {
 protected:
  void SetUp() override {
    AppsDesktop::SetUp();
    if (!std::filesystem::exists("/usr/bin/soffice")) {
      GTEST_SKIP() << "LibreOffice Writer is not installed";
    }
    const WriterStart writer = writer_start(desktop_.home());
    pipe_ = writer.socket;
    app_ = desktop_.start_app(writer.arguments, writer.environment);
    const auto window = window_titled("LibreOffice Writer", kFirstStartLimit);
    ASSERT_TRUE(window.has_value()) << "Writer never showed";
    window_id_ = window->value("id", "");
    ASSERT_TRUE(wait_until(kComeUpLimit, [&] { return paragraphs().size() == 1; }))
        << "the new document's paragraph was never read";
  }

  void TearDown() override {
    app_.reset();
    if (!pipe_.empty()) {
      std::filesystem::remove(pipe_);
    }
  }

  // The texts of the document's paragraphs, in order.
  std::vector<std::string> paragraphs() {
    std::vector<std::string> texts;
    each_node(tree_of(window_id_), [&](const Json& node) {
      if (node.value("role", "") != "document") {
        return;
      }
      for (const auto& child : node.value("children", Json::array())) {
        if (child.value("role", "") == "paragraph") {
          texts.push_back(child.value("name", ""));
        }
      }
    });
    return texts;
  }

  // The ref of the editable element with the focus, found as the engine's typing steps find it.
  std::string focused_editable() {
    const HelperRun found = run(
        {"find", "--window-id", window_id_, "--state", "focused=true", "--session", "norvessa"});
    for (const auto& match : found.envelope.value("/data/matches"_json_pointer, Json::array())) {
      const Json states = match.value("states", Json::array());
      if (std::find(states.begin(), states.end(), Json("editable")) != states.end()) {
        return match.value("ref_id", "");
      }
    }
    ADD_FAILURE() << "no focused editable element: " << found.stdout_text.substr(0, 2'000);
    return "";
  }

  std::unique_ptr<Program> app_;
  std::string window_id_;
  std::filesystem::path pipe_;
};

// Typed by the ref of the paragraph with the focus, as the engine's typing steps find it, and
// then by the ref the read gives the document a person types into: either way the text goes on
// from paragraph to paragraph.
TEST_F(WriterDocument, ALineBreakTypedGoesOnIntoTheNextParagraph) {
  const std::string paragraph = focused_editable();
  ASSERT_FALSE(paragraph.empty());
  const HelperRun typed = run({"type", paragraph, "--stdin", "--session", "norvessa"},
                              std::string("Alpha one\nBravo two\nCharlie three"));
  ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  EXPECT_EQ(typed.envelope.value("/data/typed"_json_pointer, 0), 33) << typed.stdout_text;
  std::vector<std::string> expected{"Alpha one", "Bravo two", "Charlie three"};
  std::vector<std::string> read;
  wait_until(kComeUpLimit, [&] {
    read = paragraphs();
    return read == expected;
  });
  EXPECT_EQ(read, expected);

  std::string document;
  each_node(tree_of(window_id_), [&](const Json& node) {
    if (node.value("role", "") == "document" && document.empty()) {
      document = node.value("ref_id", "");
    }
  });
  ASSERT_FALSE(document.empty()) << "the document was read without a ref";
  const HelperRun more = run({"type", document, "--stdin", "--session", "norvessa"},
                             std::string(" and more\nDelta four"));
  ASSERT_EQ(more.envelope.value("ok", false), true) << more.stdout_text;
  EXPECT_EQ(more.envelope.value("/data/typed"_json_pointer, 0), 20) << more.stdout_text;
  expected = {"Alpha one", "Bravo two", "Charlie three and more", "Delta four"};
  wait_until(kComeUpLimit, [&] {
    read = paragraphs();
    return read == expected;
  });
  EXPECT_EQ(read, expected);
}

// Firefox ESR on a page whose list box has the focus, with a profile of its own in the test's
// home that opens no pages of its own.
class FirefoxPage : public AppsDesktop {
 protected:
  void SetUp() override {
    AppsDesktop::SetUp();
    const auto profile = firefox_profile(desktop_.home());
    const auto page = desktop_.home() / "page.html";
    write_file(page,
               "<!doctype html><title>Popup Page</title>"
               "<label>Fruit <select id=\"fruit\"><option>Apple</option><option>Banana</option>"
               "</select></label><label>Note <input id=\"note\"></label>"
               "<button onclick=\"document.getElementById('out').textContent = 'pressed ' + "
               "document.getElementById('note').value\">Go</button><div id=\"out\">waiting</div>"
               "<script>document.getElementById('fruit').focus()</script>");
    app_ = desktop_.start_app({"firefox-esr", "--no-remote", "--new-instance", "-profile",
                               profile.string(), "file://" + page.string()},
                              {{"GNOME_ACCESSIBILITY", "1"}});
    const auto window = window_titled("Popup Page", kFirstStartLimit);
    ASSERT_TRUE(window.has_value()) << "Firefox never showed the page";
    window_id_ = window->value("id", "");
  }

  std::unique_ptr<Program> app_;
  std::string window_id_;
};

TEST_F(FirefoxPage, ThePageKeepsItsRefsAcrossAPopup) {
  Json tree;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    tree = tree_of(window_id_);
    const Json fruit = element(tree, "combobox", "Fruit");
    return !element(tree, "button", "Go").is_null() && fruit.is_object() &&
           fruit.value("states", Json::array()).dump().find("\"focused\"") != std::string::npos;
  })) << tree.dump().substr(0, 4'000);
  const std::string note = element(tree, "textbox", "Note").value("ref_id", "");
  const std::string go = element(tree, "button", "Go").value("ref_id", "");
  ASSERT_FALSE(note.empty());
  ASSERT_FALSE(go.empty());
  const std::size_t children = tree.value("children", Json::array()).size();

  // One keystroke opens the list box's popup, a child of the window before the page's.
  const HelperRun opened = run({"press", "alt+Down", "--window-id", window_id_});
  ASSERT_EQ(opened.envelope.value("ok", false), true) << opened.stdout_text;
  ASSERT_TRUE(wait_until(kComeUpLimit,
                         [&] {
                           tree = tree_of(window_id_);
                           return tree.value("children", Json::array()).size() == children + 1;
                         }))
      << "no popup was added to the window: " << tree.dump().substr(0, 4'000);

  const HelperRun typed =
      run({"type", note, "--stdin", "--session", "norvessa"}, std::string("hello"));
  EXPECT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
  const HelperRun clicked = run({"click", go, "--session", "norvessa"});
  EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    tree = tree_of(window_id_);
    return tree.dump().find("\"pressed hello\"") != std::string::npos;
  })) << tree.dump().substr(0, 4'000);
}

// Firefox ESR on a page with a web editor: a contenteditable region of two paragraphs, as web mail
// uses, and a one-line field. The page writes its paragraphs and the field's value into its title
// whenever they change.
class FirefoxEditor : public AppsDesktop {
 protected:
  void SetUp() override {
    AppsDesktop::SetUp();
    const auto profile = firefox_profile(desktop_.home());
    const auto page = desktop_.home() / "editor.html";
    write_file(
        page,
        "<!doctype html><title>Editor Page</title>"
        "<label>Subject <input id=\"subject\"></label>"
        "<div id=\"body\" contenteditable=\"true\" role=\"textbox\" aria-multiline=\"true\" "
        "aria-label=\"Message\"><p>One</p><p>Two</p></div>"
        "<script>"
        "const body = document.getElementById('body');"
        "const subject = document.getElementById('subject');"
        "document.addEventListener('input', () => { document.title = 'Edited: ' + "
        "[...body.children].map(p => p.textContent).join('|') + ' [' + subject.value + ']'; });"
        // A web editor that moves the focus away as it is typed into.
        "body.addEventListener('input', () => { if (body.textContent.includes('#')) "
        "subject.focus(); });"
        "</script>");
    app_ = desktop_.start_app({"firefox-esr", "--no-remote", "--new-instance", "-profile",
                               profile.string(), "file://" + page.string()},
                              {{"GNOME_ACCESSIBILITY", "1"}});
    const auto window = window_titled("Editor Page", kFirstStartLimit);
    ASSERT_TRUE(window.has_value()) << "Firefox never showed the page";
    window_id_ = window->value("id", "");
  }

  // The ref of the region ("") or of its paragraph that reads `paragraph`, once it is read.
  std::string ref_of(const std::string& paragraph) {
    std::string found;
    Json tree;
    wait_until(kComeUpLimit, [&] {
      tree = tree_of(window_id_);
      const Json node = paragraph.empty() ? element(tree, "textbox", "Message")
                                          : element(tree, "paragraph", paragraph);
      found = node.is_object() ? node.value("ref_id", "") : "";
      return !found.empty();
    });
    EXPECT_FALSE(found.empty()) << "no ref for \"" << paragraph << "\" in "
                                << tree.dump().substr(0, 4'000);
    return found;
  }

  // What the page says it holds, once its title says so (its last title otherwise).
  std::string page_text(const std::string& expected) {
    std::string title;
    wait_until(kComeUpLimit, [&] {
      const auto window = window_titled("Edited: ", 1ms);
      title = window ? window->value("title", "") : "";
      return title.starts_with("Edited: " + expected);
    });
    const auto end = title.rfind(" \xE2\x80\x94 ");  // the browser's " — Mozilla Firefox"
    return title.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  }

  std::unique_ptr<Program> app_;
  std::string window_id_;
};

struct EditorCase {
  std::string what;
  std::string target;  // the text of the paragraph typed into; empty: the region itself
  std::string text;
  std::string error;     // the error's code; empty: typed
  std::string expected;  // the paragraphs, then the one-line field's value in brackets
};

TEST_F(FirefoxEditor, TypingIntoTheRegionOrAParagraphLandsExactlyAndKeepsUp) {
  // Each case types into what the cases before it left.
  const std::vector<EditorCase> cases = {
      {"lines by the region's ref go on after its text", "", "Alpha one, two and three\nBravo four",
       "", "One|TwoAlpha one, two and three|Bravo four []"},
      {"a line by a paragraph's ref, the caret in another paragraph", "One", "Charlie", "",
       "OneCharlie|TwoAlpha one, two and three|Bravo four []"},
      {"lines by a paragraph's ref, the caret in it", "OneCharlie", " three\nDelta", "",
       "OneCharlie three|Delta|TwoAlpha one, two and three|Bravo four []"},
      {"a line break into the one-line field", "Subject", "a\nb", "UNTYPABLE_TEXT",
       "OneCharlie three|Delta|TwoAlpha one, two and three|Bravo four []"},
      // The app takes in a few chunks of keys while more are sent: the keys after "#" land in the
      // field the page moved the focus to, up to the first check that sees the focus there, which
      // comes before a later chunk or once the last has landed.
      {"the page moving the focus to another field", "",
       "Echo#five six seven eight nine ten eleven", "FOCUS_CHANGED",
       "OneCharlie three|DeltaEcho#|TwoAlpha one, two and three|Bravo four [five six seven eight "
       "nine ten eleven]"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const std::string ref =
        each.target == "Subject"
            ? element(tree_of(window_id_), "textbox", "Subject").value("ref_id", "")
            : ref_of(each.target);
    ASSERT_FALSE(ref.empty());
    const HelperRun typed = run({"type", ref, "--stdin", "--session", "norvessa"}, each.text);
    if (!each.error.empty()) {
      EXPECT_EQ(typed.envelope.value("/error/code"_json_pointer, ""), each.error)
          << typed.stdout_text;
    } else {
      ASSERT_EQ(typed.envelope.value("ok", false), true) << typed.stdout_text;
      EXPECT_EQ(typed.envelope.value("/data/typed"_json_pointer, std::size_t{0}), each.text.size());
      // The helper tracked the caret as the keys landed: no wait for them ran out its limit.
      EXPECT_EQ(typed.envelope.value("/data/catch_ups_ran_out"_json_pointer, -1), 0)
          << typed.stdout_text;
    }
    std::string expected = each.expected;
    if (each.error == "FOCUS_CHANGED") {
      // Every key sent landed somewhere: those after "#" in the other field, as many as the
      // answer says were sent, which is where the check that saw the focus gone came.
      const std::string message = typed.envelope.value("/error/message"_json_pointer, "");
      const auto digit = message.find_first_of("0123456789");
      ASSERT_NE(digit, std::string::npos) << message;
      const std::size_t sent = std::stoul(message.substr(digit));
      ASSERT_GE(sent, 5U) << message;
      const auto field = expected.rfind('[');
      expected = expected.substr(0, field + 1) + each.text.substr(5, sent - 5) + "]";
    }
    EXPECT_EQ(page_text(expected), expected);
  }
}

struct LaunchCase {
  std::string name;
  std::string app;    // the entry's name the answer gives
  std::string title;  // a part of its window's title as first shown; empty: not checked
};

TEST_F(AppsDesktop, LaunchStartsTheAppANameMeansWithItsTreeOnTheBus) {
  const std::vector<LaunchCase> cases = {
      {"Mousepad", "Mousepad", "Mousepad"},
      // FeatherPad retitles its window ("FeatherPad", then "Untitled") just after showing it.
      {"Text Editor", "FeatherPad", ""},
      {"Firefox", "Firefox ESR", "Firefox"},
  };
  for (const auto& each : cases) {
    LaunchedApp launched;
    const HelperRun result = run({"--headed", "launch", each.name, "--activate"});
    launched.pid = result.envelope.value("/data/pid"_json_pointer, -1);
    ASSERT_EQ(result.envelope.value("ok", false), true) << each.name << ": " << result.stdout_text;
    EXPECT_EQ(result.envelope.value("/data/app"_json_pointer, ""), each.app) << each.name;
    std::string window_id = result.envelope.value("/data/window/id"_json_pointer, "");
    if (window_id.empty()) {
      // An app still starting when the launch's wait ends is answered without a window (Firefox
      // making a new profile on a loaded machine takes that long): its own window comes later.
      ASSERT_GT(launched.pid, 0) << each.name << ": " << result.stdout_text;
      wait_until(kComeUpLimit, [&] {
        const HelperRun listed = run({"list-windows", "--timeout-ms", "10000"});
        for (const auto& each_window : listed.envelope.value("data", Json::array())) {
          if (each_window.value("pid", -2) == launched.pid) {
            window_id = each_window.value("id", "");
          }
        }
        return !window_id.empty();
      });
      ASSERT_FALSE(window_id.empty()) << each.name << " showed no window: " << result.stdout_text;
    } else {
      EXPECT_NE(result.envelope.value("/data/window/title"_json_pointer, "").find(each.title),
                std::string::npos)
          << result.stdout_text;
    }
    // The answer's process is the window's own.
    const HelperRun listed = run({"list-windows", "--timeout-ms", "10000"});
    Json window(nullptr);
    for (const auto& each_window : listed.envelope.value("data", Json::array())) {
      if (each_window.value("id", "") == window_id) {
        window = each_window;
      }
    }
    ASSERT_TRUE(window.is_object()) << listed.stdout_text;
    EXPECT_EQ(window.value("pid", -2), launched.pid) << each.name;
    // Its toolkit puts its tree on the bus, though no assistive technology announced itself
    // (Gecko's Firefox shows none otherwise on this desktop).
    Json read;
    wait_until(kComeUpLimit, [&] {
      read = run({"snapshot", "--window-id", window_id}).envelope;
      return read.value("/data/node_count"_json_pointer, 0) > 5;
    });
    EXPECT_FALSE(read.contains("/data/tree_unavailable"_json_pointer)) << each.name << ": " << read;
    EXPECT_GT(read.value("/data/node_count"_json_pointer, 0), 5) << each.name;
  }
}

// An app that keeps one instance (gedit) opened while it runs hands the start over to the
// running one, which opens a document in its window and raises it: the answer names that window
// as soon as the handover shows, rather than waiting in vain for a new window.
TEST_F(AppsDesktop, OpeningAnAppThatIsRunningAnswersWithTheWindowItBroughtUp) {
  LaunchedApp first;
  const HelperRun started = run({"--headed", "launch", "gedit", "--activate"});
  first.pid = started.envelope.value("/data/pid"_json_pointer, -1);
  ASSERT_EQ(started.envelope.value("ok", false), true) << started.stdout_text;
  const std::string window_id = started.envelope.value("/data/window/id"_json_pointer, "");
  ASSERT_FALSE(window_id.empty()) << started.stdout_text;

  LaunchedApp second;
  const HelperRun again = run({"--headed", "launch", "gedit", "--activate"});
  second.pid = again.envelope.value("/data/pid"_json_pointer, -1);
  ASSERT_EQ(again.envelope.value("ok", false), true) << again.stdout_text;
  const Json window = again.envelope.value("/data/window"_json_pointer, Json());
  ASSERT_TRUE(window.is_object()) << "no window in " << again.stdout_text;
  // The running instance's: its window, or a new one of the same process.
  EXPECT_EQ(again.envelope.value("/data/pid"_json_pointer, -2), first.pid) << again.stdout_text;
  const HelperRun listed = run({"list-windows", "--timeout-ms", "10000"});
  const Json windows = listed.envelope.value("data", Json::array());
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].value("id", ""), window.value("id", "")) << "not the window in front";
}

// What the root window of a display says for a text property; empty when nothing.
std::string root_text(const std::string& display_name, const char* property) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()),
                                                      XCloseDisplay);
  if (!display) {
    return {};
  }
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(display.get(), DefaultRootWindow(display.get()),
                         XInternAtom(display.get(), property, False), 0, 4096, False, XA_STRING,
                         &type, &format, &items, &after, &value) != Success ||
      value == nullptr) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(value), items);
  XFree(value);
  return text;
}

// The accessibility bus's launcher publishes the bus's address on the root window and leaves the
// display; a Qt 5 app that launch starts finds the bus there as on a person's desktop, and is on
// the bus only then. Every helper run here left the display without a client for a while.
TEST(LaunchDesktop, TheAccessibilityBusAddressStaysOnTheRootWindowWithNoClientConnected) {
  PrivateDesktop desktop(PrivateDesktop::Options{});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(desktop.helper({"list-windows"}).envelope.value("ok", false), true);
  }
  const std::string address = root_text(desktop.display(), "AT_SPI_BUS");
  EXPECT_TRUE(address.starts_with("unix:path=" + (desktop.home() / "runtime").string())) << address;
}

TEST_F(AppsDesktop, ANameThatMeansNoAppSaysWhichNamesCameClose) {
  const HelperRun result = run({"--headed", "launch", "Terminal", "--activate"});
  EXPECT_EQ(result.envelope.value("/error/code"_json_pointer, ""), "APP_NOT_FOUND")
      << result.stdout_text;
  const std::string message = result.envelope.value("/error/message"_json_pointer, "");
  EXPECT_NE(message.find("\"XTerm\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"UXTerm\""), std::string::npos) << message;
  EXPECT_EQ(result.stdout_text.find("list the apps"), std::string::npos) << result.stdout_text;
}

// Typing by ref into the document of a text editor: what the answer says is what the document
// gained. Tabs are text there (KWrite puts blanks to the next tab stop for one, as it does for a
// person). A text holding characters the editor takes no key for (KWrite and emoji) goes in by
// pasting.
struct EditorTyping {
  std::string label;
  std::string program;
  bool qt = false;
  std::string text;
  // What the document then holds.
  std::string document;
  // The error's code, when the answer is one.
  std::string error_code = "";
};

void PrintTo(const EditorTyping& c, std::ostream* out) { *out << c.label; }

const char* const kTabbedText = "name\tqty\napples\t3\npears\t12\n";
const char* const kEmojiText = "emoji \U0001F642\U0001F44D e\u0301 \u03A9 end";

class EditorTypingTest : public AppsDesktop, public ::testing::WithParamInterface<EditorTyping> {};

TEST_P(EditorTypingTest, TheAnswerSaysWhatTheDocumentGained) {
  const EditorTyping& c = GetParam();
  if (c.qt) {
    ASSERT_TRUE(desktop_.publish_accessibility_bus());
  }
  const auto file = files_.path() / "typed.txt";
  write_file(file, "");
  auto app = desktop_.start_app({c.program, file.string()}, {{"GSETTINGS_BACKEND", "memory"}});
  const auto window = window_titled("typed.txt", kFirstStartLimit);
  ASSERT_TRUE(window.has_value()) << c.program << " never showed";
  const std::string window_id = window->value("id", "");
  // The document: the editable text with a ref.
  Json document;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    document = Json(nullptr);
    each_node(tree_of(window_id), [&](const Json& node) {
      const Json& states = node.value("states", Json::array());
      if (document.is_null() && node.value("role", "") == "textbox" &&
          !node.value("ref_id", "").empty() &&
          std::find(states.begin(), states.end(), Json("multi-line")) != states.end()) {
        document = node;
      }
    });
    return document.is_object();
  })) << tree_of(window_id).dump().substr(0, 4'000);
  const std::string ref = document.value("ref_id", "");

  const HelperRun typed = run({"type", ref, "--stdin", "--session", "norvessa"}, c.text);
  EXPECT_EQ(typed.envelope.value("ok", false), c.error_code.empty()) << typed.stdout_text;
  EXPECT_EQ(typed.envelope.value("/error/code"_json_pointer, std::string()), c.error_code)
      << typed.stdout_text;
  if (!c.error_code.empty()) {
    // The characters that did not land are named, and nothing else.
    const std::string message = typed.envelope.value("/error/message"_json_pointer, "");
    EXPECT_TRUE(message.ends_with(": \"\U0001F642\", \"\U0001F44D\".")) << message;
  }
  std::string value;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    each_node(tree_of(window_id), [&](const Json& node) {
      if (node.value("ref_id", "") == ref) {
        value = node.value("value", "");
      }
    });
    return value == c.document;
  })) << value;
}

INSTANTIATE_TEST_SUITE_P(
    Editors, EditorTypingTest,
    ::testing::Values(EditorTyping{"GeditTabsAndLines", "gedit", false, kTabbedText, kTabbedText},
                      EditorTyping{"GeditEmoji", "gedit", false, kEmojiText, kEmojiText},
                      EditorTyping{"KWriteTabsAndLines", "kwrite", true, kTabbedText,
                                   "name    qty\napples  3\npears   12\n"},
                      EditorTyping{"KWriteEmoji", "kwrite", true, kEmojiText, kEmojiText}),
    [](const auto& test_info) { return test_info.param.label; });

}  // namespace
}  // namespace nrv::test
