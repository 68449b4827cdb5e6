// The desktop helper's answers on apps people use, each on a desktop of its own with a window
// manager: a Qt app's answer to the helper's ping is heard, a click lands where the control shows
// whatever the toolkit believes of its window's place, characters an app takes from no key are
// pasted with the person's clipboard put back, greyed-out controls are refused, a click that
// closes a window that takes no ping says so, and no step reaches a window under its own modal
// dialog.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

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

bool has(const Json& node, const std::string& state) {
  const Json states = node.value("states", Json::array());
  return std::find(states.begin(), states.end(), Json(state)) != states.end();
}

// A Swing window of the test's own: a text area, a button that counts its clicks in a label, and
// a button that shows a message in a modal dialog with an OK, and a second window whose "Done"
// closes it.
constexpr std::string_view kSwingNotes = R"JAVA(
import javax.swing.*;
import java.awt.*;

public class SwingNotes {
  public static void main(String[] args) {
    SwingUtilities.invokeLater(() -> {
      JFrame frame = new JFrame("Swing Notes");
      frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
      JLabel count = new JLabel("Clicked 0");
      JButton button = new JButton("Count");
      int[] clicks = {0};
      button.addActionListener(e -> count.setText("Clicked " + (++clicks[0])));
      JButton ask = new JButton("Ask");
      ask.addActionListener(e -> JOptionPane.showMessageDialog(frame, "Saved.", "Notice",
                                                               JOptionPane.INFORMATION_MESSAGE));
      JPanel top = new JPanel(new FlowLayout());
      top.add(button);
      top.add(count);
      top.add(ask);
      JTextArea notes = new JTextArea(8, 30);
      notes.getAccessibleContext().setAccessibleName("Notes");
      frame.getContentPane().add(top, BorderLayout.NORTH);
      frame.getContentPane().add(new JScrollPane(notes), BorderLayout.CENTER);
      frame.setSize(420, 300);
      frame.setLocation(200, 150);
      frame.setVisible(true);
      JFrame tools = new JFrame("Swing Tools");
      JButton done = new JButton("Done");
      done.addActionListener(e -> tools.dispose());
      tools.getContentPane().add(done, BorderLayout.CENTER);
      tools.setSize(240, 120);
      tools.setLocation(700, 150);
      tools.setVisible(true);
    });
  }
}
)JAVA";

class AppTruth : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << desktop_.failure();
    ASSERT_TRUE(desktop_.publish_accessibility_bus());
  }

  HelperRun run(const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
    return desktop_.helper(args, {}, {}, input);
  }

  Json tree_of(const std::string& window_id) {
    const HelperRun read = run({"snapshot", "--window-id", window_id, "--session", "norvessa"});
    return read.envelope.value("/data/tree"_json_pointer, Json(nullptr));
  }

  // The first element with a ref that `wanted` accepts, once a read of the window shows one.
  Json find(const std::string& window_id, const std::function<bool(const Json&)>& wanted,
            std::chrono::milliseconds limit = kComeUpLimit) {
    Json found(nullptr);
    Json tree;
    wait_until(limit, [&] {
      tree = tree_of(window_id);
      each_node(tree, [&](const Json& node) {
        if (found.is_null() && !node.value("ref_id", "").empty() && wanted(node)) {
          found = node;
        }
      });
      return found.is_object();
    });
    EXPECT_TRUE(found.is_object()) << tree.dump().substr(0, 6'000);
    return found;
  }

  static std::function<bool(const Json&)> named(const std::string& role, const std::string& name) {
    return [role, name](const Json& node) {
      return node.value("role", "") == role && node.value("name", "") == name;
    };
  }

  // The id of the window whose title holds `part`, once it shows; empty when none does.
  std::string window(const std::string& part, std::chrono::milliseconds limit = kFirstStartLimit) {
    return window_titled(desktop_, part, limit);
  }

  bool window_gone(const std::string& id) {
    return wait_until(kComeUpLimit, [&] {
      const HelperRun listed = run({"list-windows"});
      for (const auto& window : listed.envelope.value("data", Json::array())) {
        if (window.value("id", "") == id) {
          return false;
        }
      }
      return true;
    });
  }

  std::unique_ptr<Program> start_swing() {
    const auto source = desktop_.home() / "SwingNotes.java";
    write_file(source, std::string(kSwingNotes));
    return desktop_.start_app(
        {"java", "-Djavax.accessibility.assistive_technologies=org.GNOME.Accessibility.AtkWrapper",
         "-Xbootclasspath/a:/usr/share/java/java-atk-wrapper.jar",
         "-Duser.home=" + desktop_.home().string(), source.string()});
  }

  std::unique_ptr<Program> start_qt(const std::string& program,
                                    std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), program);
    return desktop_.start_app(arguments, {{"GSETTINGS_BACKEND", "memory"}});
  }

  PrivateDesktop desktop_{PrivateDesktop::Options{.window_manager = true}};
  TempDir files_;
};

// ---- A Qt app's answer to the ping is heard ----

// A click on a menu of a Qt app is answered as done, the app answering, as in GTK apps: Qt sends
// its answer to the ping to the root window with a mask of its own.
struct QtApp {
  std::string label;
  std::string program;
  std::vector<std::string> arguments;
  std::string title;
};

void PrintTo(const QtApp& c, std::ostream* out) { *out << c.label; }

class QtAnswers : public AppTruth, public ::testing::WithParamInterface<QtApp> {};

TEST_P(QtAnswers, AClickOnItsMenuIsAnsweredWithTheAppAnswering) {
  const QtApp& c = GetParam();
  auto app = start_qt(c.program, c.arguments);
  const std::string id = window(c.title);
  ASSERT_FALSE(id.empty()) << c.program << " never showed";
  const Json menu = find(id, named("menuitem", "Help"));
  ASSERT_TRUE(menu.is_object());
  for (const bool headed : {false, true}) {
    std::vector<std::string> args{"click", menu.value("ref_id", ""), "--session", "norvessa"};
    if (headed) {
      args.insert(args.begin(), "--headed");
    }
    const HelperRun clicked = run(args);
    EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
    EXPECT_FALSE(clicked.envelope.contains("/data/app_answering"_json_pointer))
        << clicked.stdout_text;
    run({"press", "Escape", "--window-id", id});
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, QtAnswers,
                         ::testing::Values(QtApp{"KWrite", "kwrite", {}, "KWrite"},
                                           QtApp{"Kate", "kate", {"--new"}, "Kate"},
                                           QtApp{"Okular", "okular", {}, "Okular"}),
                         [](const auto& test_info) { return test_info.param.label; });

// ---- A click lands where the control shows ----

// A button clicked by its token acts, whatever its toolkit believes of its window's place and
// size: client-side decorations (gedit), a window manager's frame counted in the toolkit's window
// (Swing), and a KDE app that reports its boxes in pixels of its own (Okular, on a screen whose
// size gives it a fractional scale).
struct PlacedClick {
  std::string label;
  std::string app;  // "gedit", "swing", "kate", "okular"
  std::string title;
  std::string role = "button";
  std::string name = "";
  // What shows that the click acted.
  std::function<bool(AppTruth&, const std::string& window_id)> acted = nullptr;
};

void PrintTo(const PlacedClick& c, std::ostream* out) { *out << c.label; }

class PlacedClicks : public AppTruth, public ::testing::WithParamInterface<PlacedClick> {
 public:
  std::unique_ptr<Program> start(const std::string& app) {
    if (app == "swing") {
      return start_swing();
    }
    if (app == "gedit") {
      write_file(files_.path() / "placed.txt", "placed\n");
      return desktop_.start_app({"gedit", (files_.path() / "placed.txt").string()},
                                {{"GSETTINGS_BACKEND", "memory"}});
    }
    return start_qt(app,
                    app == "kate" ? std::vector<std::string>{"--new"} : std::vector<std::string>{});
  }

  bool shows(const std::string& window_id, const std::function<bool(const Json&)>& wanted) {
    return wait_until(kComeUpLimit, [&] {
      bool found = false;
      each_node(tree_of(window_id), [&](const Json& node) { found = found || wanted(node); });
      return found;
    });
  }
};

TEST_P(PlacedClicks, TheButtonClickedByItsTokenActs) {
  const PlacedClick& c = GetParam();
  auto app = start(c.app);
  const std::string id = window(c.title);
  ASSERT_FALSE(id.empty()) << c.app << " never showed";
  const Json button = find(id, named(c.role, c.name));
  ASSERT_TRUE(button.is_object());
  const HelperRun clicked = run({"click", button.value("ref_id", ""), "--session", "norvessa"});
  ASSERT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  EXPECT_TRUE(c.acted(*this, id)) << clicked.stdout_text;
}

INSTANTIATE_TEST_SUITE_P(
    Apps, PlacedClicks,
    ::testing::Values(
        PlacedClick{.label = "GeditNewDocument",
                    .app = "gedit",
                    .title = "placed.txt",
                    .name = "New",
                    .acted =
                        [](AppTruth& truth, const std::string& id) {
                          return static_cast<PlacedClicks&>(truth).shows(id, [](const Json& node) {
                            return node.value("role", "") == "tab" &&
                                   node.value("name", "").starts_with("Untitled Document");
                          });
                        }},
        PlacedClick{.label = "SwingCount",
                    .app = "swing",
                    .title = "Swing Notes",
                    .name = "Count",
                    .acted =
                        [](AppTruth& truth, const std::string& id) {
                          return static_cast<PlacedClicks&>(truth).shows(id, [](const Json& node) {
                            return node.value("name", "") == "Clicked 1";
                          });
                        }},
        PlacedClick{.label = "OkularOpenDocument",
                    .app = "okular",
                    .title = "Okular",
                    .name = "Open Document...",
                    .acted =
                        [](AppTruth& truth, const std::string&) {
                          return !truth.window("Open", kComeUpLimit).empty();
                        }}),
    [](const auto& test_info) { return test_info.param.label; });

// ---- A menu's item clicked where it shows ----

// An item of a menu bar's open menu, clicked by its token, opens its own dialog, never that of the
// item beside it: the menu is a popup, another window than the one its items are read with, and
// its app places it itself, in pixels of its own where the app scales them (Okular on a screen
// whose size gives it a fractional scale), or in X's (KWrite, a GTK app).
struct MenuItemClick {
  std::string label;
  std::string app;  // "okular", "kwrite", "mousepad"
  std::string title;
  bool headed = false;
  std::string menu;
  std::string item;
  // The dialog the item opens, and the one its neighbour opens (empty: none).
  std::string dialog;
  std::string neighbours_dialog = "";
};

void PrintTo(const MenuItemClick& c, std::ostream* out) { *out << c.label; }

class MenuItemClicks : public AppTruth, public ::testing::WithParamInterface<MenuItemClick> {
 public:
  std::unique_ptr<Program> start(const std::string& app) {
    if (app == "mousepad") {
      write_file(files_.path() / "menus.txt", "menus\n");
      return desktop_.start_app({"mousepad", (files_.path() / "menus.txt").string()},
                                {{"GSETTINGS_BACKEND", "memory"}});
    }
    return start_qt(app);
  }

  static std::function<bool(const Json&)> menu_entry(const std::string& name) {
    return [name](const Json& node) {
      const std::string role = node.value("role", "");
      return (role == "menu" || role == "menuitem") && node.value("name", "").starts_with(name);
    };
  }

  HelperRun click(const Json& element, bool headed) {
    std::vector<std::string> args{"click", element.value("ref_id", ""), "--session", "norvessa"};
    if (headed) {
      args.insert(args.begin(), "--headed");
    }
    return run(args);
  }
};

TEST_P(MenuItemClicks, TheItemClickedByItsTokenOpensItsOwnDialog) {
  const MenuItemClick& c = GetParam();
  auto app = start(c.app);
  const std::string id = window(c.title);
  ASSERT_FALSE(id.empty()) << c.app << " never showed";
  const Json menu = find(id, menu_entry(c.menu));
  ASSERT_TRUE(menu.is_object());
  const HelperRun opened = click(menu, c.headed);
  ASSERT_EQ(opened.envelope.value("ok", false), true) << opened.stdout_text;
  const Json item =
      find(id, [&](const Json& node) { return menu_entry(c.item)(node) && has(node, "showing"); });
  ASSERT_TRUE(item.is_object());
  const HelperRun clicked = click(item, c.headed);
  ASSERT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  EXPECT_FALSE(window(c.dialog, kComeUpLimit).empty())
      << "its dialog never showed: " << clicked.stdout_text;
  if (!c.neighbours_dialog.empty()) {
    EXPECT_TRUE(window(c.neighbours_dialog, std::chrono::milliseconds(0)).empty())
        << "the item beside it was clicked: " << clicked.stdout_text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Apps, MenuItemClicks,
    ::testing::Values(MenuItemClick{.label = "OkularScaled",
                                    .app = "okular",
                                    .title = "Okular",
                                    .menu = "Settings",
                                    .item = "Configure Okular...",
                                    .dialog = "Configure \u2014 Okular",
                                    .neighbours_dialog = "Configure Backends"},
                      MenuItemClick{.label = "OkularScaledForeground",
                                    .app = "okular",
                                    .title = "Okular",
                                    .headed = true,
                                    .menu = "Settings",
                                    .item = "Configure Okular...",
                                    .dialog = "Configure \u2014 Okular",
                                    .neighbours_dialog = "Configure Backends"},
                      MenuItemClick{.label = "KWrite",
                                    .app = "kwrite",
                                    .title = "KWrite",
                                    .menu = "Settings",
                                    .item = "Configure Keyboard Shortcuts...",
                                    .dialog = "Configure Keyboard Shortcuts \u2014 KWrite",
                                    .neighbours_dialog = "Configure Toolbars"},
                      MenuItemClick{.label = "MousepadGtk",
                                    .app = "mousepad",
                                    .title = "menus.txt",
                                    .menu = "File",
                                    .item = "Save As",
                                    .dialog = "Save As"}),
    [](const auto& test_info) { return test_info.param.label; });

// ---- Characters an app takes from no key ----

// Qt drops a key of a character beyond the Basic Multilingual Plane and takes it from a paste: a
// text holding one goes in by pasting, and the person's clipboard is put back. Java makes two
// garbage characters of such a key: the text is refused before anything is typed, naming it. A
// saved secret is never pasted: it is refused in both, without naming its characters.
struct PastedText {
  std::string label;
  std::string app;  // "kwrite", "swing"
  std::string title;
  // The field's text afterwards, and the error's code when the answer is one.
  std::string field;
  std::string error_code = "";
  // A saved secret: never pasted, and its characters never named.
  bool saved_secret = false;
};

void PrintTo(const PastedText& c, std::ostream* out) { *out << c.label; }

class PastedTexts : public AppTruth, public ::testing::WithParamInterface<PastedText> {};

const char* const kBeyondBmpText = "[x\U0001F642y]";

TEST_P(PastedTexts, TheTextLandsWholeOrNothingIsTypedAndTheClipboardIsKept) {
  const PastedText& c = GetParam();
  std::unique_ptr<Program> app;
  if (c.app == "swing") {
    app = start_swing();
  } else {
    write_file(files_.path() / "pasted.txt", "");
    app = start_qt(c.app, {(files_.path() / "pasted.txt").string()});
  }
  const std::string id = window(c.title);
  ASSERT_FALSE(id.empty()) << c.app << " never showed";
  const Json field = find(id, [](const Json& node) {
    return node.value("role", "") == "textbox" && has(node, "multi-line");
  });
  ASSERT_TRUE(field.is_object());
  ASSERT_EQ(run({"clipboard-set", "--stdin"}, std::string("the person's words"))
                .envelope.value("ok", false),
            true);
  std::vector<std::string> args{"type", field.value("ref_id", ""), "--stdin", "--session",
                                "norvessa"};
  if (c.saved_secret) {
    args.insert(args.begin() + 1, "--saved-secret");
  }
  const HelperRun typed = run(args, std::string(kBeyondBmpText));
  EXPECT_EQ(typed.envelope.value("ok", false), c.error_code.empty()) << typed.stdout_text;
  EXPECT_EQ(typed.envelope.value("/error/code"_json_pointer, std::string()), c.error_code)
      << typed.stdout_text;
  if (c.saved_secret) {
    EXPECT_EQ(typed.stdout_text.find("\U0001F642"), std::string::npos) << typed.stdout_text;
  } else if (!c.error_code.empty()) {
    EXPECT_NE(
        typed.envelope.value("/error/message"_json_pointer, std::string()).find("(\"\U0001F642\")"),
        std::string::npos)
        << typed.stdout_text;
  }
  std::string value;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    each_node(tree_of(id), [&](const Json& node) {
      if (node.value("ref_id", "") == field.value("ref_id", "")) {
        value = node.value("value", "");
      }
    });
    return value == c.field;
  })) << value;
  EXPECT_EQ(run({"clipboard-get"}).envelope.value("/data/text"_json_pointer, std::string()),
            "the person's words");
}

INSTANTIATE_TEST_SUITE_P(
    Apps, PastedTexts,
    ::testing::Values(
        PastedText{"KWrite", "kwrite", "pasted.txt", kBeyondBmpText},
        PastedText{"SwingTextArea", "swing", "Swing Notes", "", "CHARACTERS_NOT_TYPABLE"},
        PastedText{"KWriteSavedSecret", "kwrite", "pasted.txt", "", "CHARACTERS_NOT_TYPABLE", true},
        PastedText{"SwingSavedSecret", "swing", "Swing Notes", "", "CHARACTERS_NOT_TYPABLE", true}),
    [](const auto& test_info) { return test_info.param.label; });

// ---- Greyed-out controls ----

// A control its app greys out is refused in both delivery modes, and nothing is clicked; the
// window's enabled button beside it is clicked.
TEST_F(AppTruth, AGreyedOutButtonIsRefusedInBothModesAndAnEnabledOneClicked) {
  const auto record = files_.path() / "record.txt";
  auto window_app = desktop_.start(
      {NRV_DESKTOP_TEST_WINDOW, "--title", "Greyed Window", "--record", record.string()});
  const std::string id = window("Greyed Window", kComeUpLimit);
  ASSERT_FALSE(id.empty());
  const Json greyed = find(id, named("button", "Unavailable"));
  const Json enabled = find(id, named("button", "Press me"));
  ASSERT_TRUE(greyed.is_object() && enabled.is_object());
  for (const bool headed : {false, true}) {
    std::vector<std::string> args{"click", greyed.value("ref_id", ""), "--session", "norvessa"};
    if (headed) {
      args.insert(args.begin(), "--headed");
    }
    const HelperRun refused = run(args);
    EXPECT_EQ(refused.envelope.value("ok", true), false) << refused.stdout_text;
    EXPECT_EQ(refused.envelope.value("/error/code"_json_pointer, std::string()), "ELEMENT_DISABLED")
        << refused.stdout_text;
    EXPECT_NE(refused.envelope.value("/error/message"_json_pointer, std::string())
                  .find("is greyed out, so nothing was done"),
              std::string::npos)
        << refused.stdout_text;
  }
  const HelperRun pressed = run({"click", enabled.value("ref_id", ""), "--session", "norvessa"});
  EXPECT_EQ(pressed.envelope.value("ok", false), true) << pressed.stdout_text;
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] { return count_of(record, "clicked Press me") == 1; }));
}

TEST_F(AppTruth, AGreyedOutQtButtonIsRefused) {
  auto app = start_qt("okular");
  const std::string id = window("Okular");
  ASSERT_FALSE(id.empty()) << "Okular never showed";
  const Json greyed = find(id, named("button", "Forget All"));
  ASSERT_TRUE(greyed.is_object());
  ASSERT_TRUE(has(greyed, "disabled")) << greyed;
  for (const bool headed : {false, true}) {
    std::vector<std::string> args{"click", greyed.value("ref_id", ""), "--session", "norvessa"};
    if (headed) {
      args.insert(args.begin(), "--headed");
    }
    const HelperRun refused = run(args);
    EXPECT_EQ(refused.envelope.value("/error/code"_json_pointer, std::string()), "ELEMENT_DISABLED")
        << refused.stdout_text;
  }
}

// ---- GTK 4 elements that do not show ----

// GNOME Text Editor keeps its infobars' buttons ("Retry", "Discard…") in its tree inside closed
// revealers, marked visible and sensitive as the buttons that show are: a click on one is
// refused in both delivery modes, and the window's button that shows is clicked and acts.
TEST_F(AppTruth, Gtk4ButtonsOfAClosedInfobarAreRefusedAndAShownOneClicked) {
  write_file(files_.path() / "notes.txt", "notes\n");
  auto app = desktop_.start_app(
      {"gnome-text-editor", "--standalone", (files_.path() / "notes.txt").string()},
      {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window("notes.txt");
  ASSERT_FALSE(id.empty()) << "GNOME Text Editor never showed";
  const auto named_as = [](const std::string& part) {
    return [part](const Json& node) {
      return node.value("role", "") == "button" &&
             node.value("name", "").find(part) != std::string::npos;
    };
  };
  for (const std::string hidden : {"Retry", "Discard"}) {
    const Json button = find(id, named_as(hidden));
    ASSERT_TRUE(button.is_object());
    for (const bool headed : {false, true}) {
      std::vector<std::string> args{"click", button.value("ref_id", ""), "--session", "norvessa"};
      if (headed) {
        args.insert(args.begin(), "--headed");
      }
      const HelperRun refused = run(args);
      EXPECT_EQ(refused.envelope.value("/error/code"_json_pointer, std::string()), "ELEMENT_HIDDEN")
          << hidden << " " << refused.stdout_text;
    }
  }
  const Json shown = find(id, named_as("New tab"));
  ASSERT_TRUE(shown.is_object());
  const HelperRun clicked = run({"click", shown.value("ref_id", ""), "--session", "norvessa"});
  EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  // The new tab's document shows in the window's title.
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    bool shows = false;
    each_node(tree_of(id),
              [&](const Json& node) { shows = shows || node.value("name", "") == "New Document"; });
    return shows;
  }));
}

// Dolphin keeps its closed search panel in its tree, the items of the panel's type filter marked
// showing: a read gives them no token and marks them hidden, while the places that show keep
// theirs.
TEST_F(AppTruth, TheItemsOfAClosedQtPanelGetNoToken) {
  write_file(files_.path() / "a.txt", "a\n");
  auto app = start_qt("dolphin", {files_.path().string()});
  const std::string id = window("Dolphin");
  ASSERT_FALSE(id.empty()) << "Dolphin never showed";
  ASSERT_TRUE(find(id, named("listitem", "Home")).is_object());
  bool read = false;
  each_node(tree_of(id), [&](const Json& node) {
    if (node.value("role", "") == "listitem" && node.value("name", "") == "Images") {
      read = true;
      EXPECT_EQ(node.value("ref_id", ""), "") << node;
      EXPECT_EQ(node.value("hidden", false), true) << node;
    }
  });
  EXPECT_TRUE(read);
}

// Dolphin's view mode buttons are clicked as a person clicks them, in both delivery modes: the
// view changes (its file's item, a tall icon, becomes a short row of the details list), and the
// button is answered checked as it shows then.
TEST_F(AppTruth, AQtViewModeButtonChangesTheViewItIsAnsweredFor) {
  write_file(files_.path() / "a.txt", "a\n");
  auto app = start_qt("dolphin", {files_.path().string()});
  const std::string id = window("Dolphin");
  ASSERT_FALSE(id.empty()) << "Dolphin never showed";
  const auto item_box = [&] {
    const HelperRun found =
        run({"find", "--window-id", id, "--state", "focused=true", "--session", "norvessa"});
    return found.envelope.value("/data/matches/0/bounds"_json_pointer, Json(nullptr));
  };
  for (const bool headed : {false, true}) {
    SCOPED_TRACE(headed ? "foreground" : "background");
    for (const auto& [mode, tall] : {std::pair<std::string, bool>{"Details", false},
                                     std::pair<std::string, bool>{"Icons", true}}) {
      const Json button = find(id, named("checkbox", mode));
      ASSERT_TRUE(button.is_object());
      std::vector<std::string> args{"click", button.value("ref_id", ""), "--session", "norvessa"};
      if (headed) {
        args.insert(args.begin(), "--headed");
      }
      const HelperRun clicked = run(args);
      EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
      const Json states = clicked.envelope.value("/data/states"_json_pointer, Json::array());
      EXPECT_NE(std::find(states.begin(), states.end(), Json("checked")), states.end())
          << clicked.stdout_text;
      Json box;
      EXPECT_TRUE(wait_until(kComeUpLimit,
                             [&] {
                               box = item_box();
                               return box.is_object() &&
                                      (box.value("height", 0) * 2 > box.value("width", 0)) == tall;
                             }))
          << mode << " " << box;
    }
  }
}

// ---- Toggles that open a dialog ----

// A check box or radio whose turning on runs a modal dialog inside its handler is clicked with
// real input: the click is answered at once, it names the dialog, and the state is the one the
// control shows with the dialog open.
TEST_F(AppTruth, AToggleThatOpensADialogIsAnsweredWithTheDialogAndItsNewState) {
  const auto record = files_.path() / "record.txt";
  auto window_app = desktop_.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Toggles Window",
                                    "--confirm-toggles", "--record", record.string()});
  const std::string id = window("Toggles Window", kComeUpLimit);
  ASSERT_FALSE(id.empty());
  for (const auto& [role, name] : {std::pair<std::string, std::string>{"checkbox", "Enable sync"},
                                   std::pair<std::string, std::string>{"radio", "Mirror"}}) {
    const Json toggle = find(id, named(role, name));
    ASSERT_TRUE(toggle.is_object());
    const HelperRun clicked = run({"click", toggle.value("ref_id", ""), "--session", "norvessa"});
    EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
    EXPECT_EQ(clicked.envelope.value("/data/opened/title"_json_pointer, std::string()),
              "Are you sure?")
        << clicked.stdout_text;
    const Json states = clicked.envelope.value("/data/states"_json_pointer, Json::array());
    EXPECT_NE(std::find(states.begin(), states.end(), Json("checked")), states.end())
        << clicked.stdout_text;
    EXPECT_EQ(count_of(record, "toggled " + name + " on"), 1U);
    const std::string dialog = window("Are you sure?", kComeUpLimit);
    ASSERT_FALSE(dialog.empty());
    run({"press", "Escape", "--window-id", dialog});
    ASSERT_TRUE(window_gone(dialog));
  }
}

// A check box that asks before it changes: the click is answered with the dialog and with no
// state, as the box reads as it was before the click.
TEST_F(AppTruth, AToggleThatAsksBeforeItChangesIsAnsweredWithTheDialogAndNoOldState) {
  const auto record = files_.path() / "record.txt";
  auto window_app = desktop_.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Toggles Window",
                                    "--confirm-toggles", "--record", record.string()});
  const std::string id = window("Toggles Window", kComeUpLimit);
  ASSERT_FALSE(id.empty());
  const Json toggle = find(id, named("checkbox", "Ask first"));
  ASSERT_TRUE(toggle.is_object());
  const HelperRun clicked = run({"click", toggle.value("ref_id", ""), "--session", "norvessa"});
  EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  EXPECT_EQ(clicked.envelope.value("/data/opened/title"_json_pointer, std::string()),
            "Are you sure?")
      << clicked.stdout_text;
  EXPECT_FALSE(clicked.envelope.contains("/data/states"_json_pointer)) << clicked.stdout_text;
  EXPECT_EQ(count_of(record, "pressed Ask first"), 1U);
  const std::string dialog = window("Are you sure?", kComeUpLimit);
  ASSERT_FALSE(dialog.empty());
  run({"press", "Escape", "--window-id", dialog});
  ASSERT_TRUE(window_gone(dialog));
}

// A check menu item whose turning on runs the same dialog: clicked in its open menu, it is
// answered with the dialog and as checked, never as the unchecked item it was before.
TEST_F(AppTruth, ACheckMenuItemThatOpensADialogIsAnsweredWithTheDialogAndItsNewState) {
  const auto record = files_.path() / "record.txt";
  auto window_app = desktop_.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Toggles Window",
                                    "--confirm-toggles", "--record", record.string()});
  const std::string id = window("Toggles Window", kComeUpLimit);
  ASSERT_FALSE(id.empty());
  const Json settings = find(id, named("menu", "Settings"));
  ASSERT_TRUE(settings.is_object());
  ASSERT_EQ(run({"click", settings.value("ref_id", ""), "--session", "norvessa"})
                .envelope.value("ok", false),
            true);
  const Json item = find(id, [](const Json& node) {
    return node.value("role", "") == "menuitemcheckbox" && node.value("name", "") == "Auto save" &&
           has(node, "showing");
  });
  ASSERT_TRUE(item.is_object());
  const HelperRun clicked = run({"click", item.value("ref_id", ""), "--session", "norvessa"});
  EXPECT_EQ(clicked.envelope.value("ok", false), true) << clicked.stdout_text;
  EXPECT_EQ(clicked.envelope.value("/data/opened/title"_json_pointer, std::string()),
            "Are you sure?")
      << clicked.stdout_text;
  const Json states = clicked.envelope.value("/data/states"_json_pointer, Json::array());
  EXPECT_NE(std::find(states.begin(), states.end(), Json("checked")), states.end())
      << clicked.stdout_text;
  EXPECT_EQ(count_of(record, "toggled Auto save on"), 1U);
  const std::string dialog = window("Are you sure?", kComeUpLimit);
  ASSERT_FALSE(dialog.empty());
  run({"press", "Escape", "--window-id", dialog});
  ASSERT_TRUE(window_gone(dialog));
}

// ---- A click that closes its window ----

// A Swing window takes no ping: a button that closes its window is answered as closing it all
// the same.
TEST_F(AppTruth, ASwingButtonThatClosesItsWindowSaysSo) {
  for (const bool headed : {false, true}) {
    SCOPED_TRACE(headed ? "foreground" : "background");
    auto app = start_swing();
    const std::string id = window("Swing Tools");
    ASSERT_FALSE(id.empty()) << "Swing never showed";
    const Json done = find(id, named("button", "Done"));
    ASSERT_TRUE(done.is_object());
    std::vector<std::string> args{"click", done.value("ref_id", ""), "--session", "norvessa"};
    if (headed) {
      args.insert(args.begin(), "--headed");
    }
    const HelperRun closed = run(args);
    EXPECT_EQ(closed.envelope.value("ok", false), true) << closed.stdout_text;
    EXPECT_EQ(closed.envelope.value("/data/method"_json_pointer, std::string()), "input")
        << closed.stdout_text;
    EXPECT_EQ(closed.envelope.value("/data/window_closed"_json_pointer, false), true)
        << closed.stdout_text;
    EXPECT_TRUE(window_gone(id));
  }
}

// Java reports an owned dialog's place with its owner's added, and its controls where they show:
// the two roads to the dialog's OK disagree, and a click in the foreground is refused as
// unplaceable, nothing clicked; without it the OK's action closes the dialog, and says so.
TEST_F(AppTruth, ASwingDialogsOkThatCannotBePlacedIsRefusedInTheForegroundAndClosesItOtherwise) {
  auto app = start_swing();
  const std::string id = window("Swing Notes");
  ASSERT_FALSE(id.empty()) << "Swing never showed";
  const Json ask = find(id, named("button", "Ask"));
  ASSERT_TRUE(ask.is_object());
  ASSERT_EQ(
      run({"click", ask.value("ref_id", ""), "--session", "norvessa"}).envelope.value("ok", false),
      true);
  const std::string dialog = window("Notice", kComeUpLimit);
  ASSERT_FALSE(dialog.empty());
  const Json ok = find(dialog, named("button", "OK"));
  ASSERT_TRUE(ok.is_object());
  const HelperRun refused =
      run({"--headed", "click", ok.value("ref_id", ""), "--session", "norvessa"});
  EXPECT_EQ(refused.envelope.value("/error/code"_json_pointer, std::string()), "CANNOT_PLACE")
      << refused.stdout_text;
  EXPECT_FALSE(window("Notice", kComeUpLimit).empty());
  const HelperRun closed = run({"click", ok.value("ref_id", ""), "--session", "norvessa"});
  EXPECT_EQ(closed.envelope.value("ok", false), true) << closed.stdout_text;
  EXPECT_EQ(closed.envelope.value("/data/window_closed"_json_pointer, false), true)
      << closed.stdout_text;
  EXPECT_TRUE(window_gone(dialog));
}

// ---- What a one-line field holds after typing ----

// GTK's Save dialog selects a document's name without its extension: typing the full name by the
// field's token leaves the extension after it, and the answer names what the field holds. A
// field that holds just what was typed adds nothing to the answer.
TEST_F(AppTruth, TypingANameBesideTheExtensionASaveDialogKeptNamesTheFieldsText) {
  write_file(files_.path() / "gedit-victim.txt", "victim\n");
  auto app = desktop_.start_app({"gedit", (files_.path() / "gedit-victim.txt").string()},
                                {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window("gedit-victim.txt");
  ASSERT_FALSE(id.empty()) << "gedit never showed";
  ASSERT_EQ(run({"press", "ctrl+shift+s", "--window-id", id}).envelope.value("ok", false), true);
  const std::string dialog = window("Save As", kComeUpLimit);
  ASSERT_FALSE(dialog.empty());
  const Json name = find(dialog, named("textbox", "Name:"));
  ASSERT_TRUE(name.is_object());
  const std::vector<std::string> type{"type", name.value("ref_id", ""), "--stdin", "--session",
                                      "norvessa"};
  const HelperRun kept = run(type, std::string("gedit-victim.txt"));
  EXPECT_EQ(kept.envelope.value("ok", false), true) << kept.stdout_text;
  EXPECT_EQ(kept.envelope.value("/data/field_text"_json_pointer, std::string()),
            "gedit-victim.txt.txt")
      << kept.stdout_text;
  ASSERT_EQ(run({"press", "ctrl+a", "--window-id", dialog}).envelope.value("ok", false), true);
  const HelperRun whole = run(type, std::string("fresh.txt"));
  EXPECT_EQ(whole.envelope.value("ok", false), true) << whole.stdout_text;
  EXPECT_FALSE(whole.envelope.contains("/data/field_text"_json_pointer)) << whole.stdout_text;
  run({"press", "Escape", "--window-id", dialog});
}

// ---- A window under its own modal dialog ----

// While an app's modal dialog is open over its window, a click on the window's controls (in
// both delivery modes), a key pressed into it and typing into its field are refused, naming the
// dialog, as a person can do none of them; the dialog itself takes its keys.
struct UnderDialog {
  std::string label;
  std::string app;  // "gedit", "kwrite", "writer"
  std::string title;
  std::string dialog_title;
  std::string role;  // a control of the main window to click
  std::string name;
  // Whether the window holds a multi-line text field to type into.
  bool field = true;
};

void PrintTo(const UnderDialog& c, std::ostream* out) { *out << c.label; }

class UnderDialogs : public AppTruth, public ::testing::WithParamInterface<UnderDialog> {};

TEST_P(UnderDialogs, AClickAKeyAndTypingOnTheWindowAreRefusedNamingTheDialog) {
  const UnderDialog& c = GetParam();
  write_file(files_.path() / "behind.txt", "behind\n");
  const WriterStart writer = writer_start(desktop_.home(), (files_.path() / "behind.txt").string());
  const SocketRemoval leaves(c.app == "writer" ? writer.socket : std::filesystem::path());
  auto app = c.app == "gedit"
                 ? desktop_.start_app({"gedit", (files_.path() / "behind.txt").string()},
                                      {{"GSETTINGS_BACKEND", "memory"}})
             : c.app == "writer" ? desktop_.start_app(writer.arguments, writer.environment)
                                 : start_qt(c.app, {(files_.path() / "behind.txt").string()});
  const std::string id = window(c.title);
  ASSERT_FALSE(id.empty()) << c.app << " never showed";
  const Json control = find(id, named(c.role, c.name));
  const Json field =
      c.field ? find(id,
                     [](const Json& node) {
                       return node.value("role", "") == "textbox" && has(node, "multi-line");
                     })
              : Json::object();
  ASSERT_TRUE(control.is_object() && field.is_object());
  ASSERT_EQ(run({"press", "ctrl+shift+s", "--window-id", id}).envelope.value("ok", false), true);
  const std::string dialog = window(c.dialog_title, kComeUpLimit);
  ASSERT_FALSE(dialog.empty()) << "no dialog" << run({"list-windows"}).stdout_text;
  const auto refused = [&](const HelperRun& result) {
    EXPECT_EQ(result.envelope.value("/error/code"_json_pointer, std::string()),
              "WINDOW_UNDER_DIALOG")
        << result.stdout_text;
    EXPECT_NE(
        result.envelope.value("/error/message"_json_pointer, std::string()).find(c.dialog_title),
        std::string::npos)
        << result.stdout_text;
  };
  for (const bool headed : {false, true}) {
    std::vector<std::string> args{"click", control.value("ref_id", ""), "--session", "norvessa"};
    if (headed) {
      args.insert(args.begin(), "--headed");
    }
    refused(run(args));
  }
  refused(run({"press", "ctrl+a", "--window-id", id}));
  if (c.field) {
    refused(run({"type", field.value("ref_id", ""), "--stdin", "--session", "norvessa"},
                std::string("lost")));
  }
  // Nothing opened over the dialog, and the dialog takes its own keys.
  const HelperRun listed = run({"list-windows"});
  std::size_t shown = 0;
  for (const auto& window : listed.envelope.value("data", Json::array())) {
    shown += window.value("id", "") != id && window.value("id", "") != dialog &&
             window.value("visible", false);
  }
  EXPECT_EQ(shown, 0U) << listed.stdout_text;
  EXPECT_EQ(run({"press", "Escape", "--window-id", dialog}).envelope.value("ok", false), true);
  ASSERT_TRUE(window_gone(dialog));
  if (c.field) {
    std::string value;
    each_node(tree_of(id), [&](const Json& node) {
      if (node.value("ref_id", "") == field.value("ref_id", "")) {
        value = node.value("value", "");
      }
    });
    EXPECT_EQ(value.find("lost"), std::string::npos) << value;
  }
}

INSTANTIATE_TEST_SUITE_P(Apps, UnderDialogs,
                         ::testing::Values(UnderDialog{"GeditSaveAs", "gedit", "behind.txt",
                                                       "Save As", "button", "Open"},
                                           UnderDialog{"KWriteSaveAs", "kwrite", "behind.txt",
                                                       "Save File", "menuitem", "Help"},
                                           UnderDialog{"WriterSaveAs", "writer", "behind.txt",
                                                       "Save", "menu", "File", false}),
                         [](const auto& test_info) { return test_info.param.label; });

}  // namespace
}  // namespace nrv::test
