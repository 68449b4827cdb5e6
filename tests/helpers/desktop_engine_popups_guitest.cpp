// The agent-desktop engine with our real helper on desktops of the tests' own managed by openbox,
// where an app's toolkit decides what the helper can see: Mousepad's menus (a menu bar's menu and
// a right-click menu, each a popup over the window), a Tk window of the test's own (Tk offers no
// accessibility), and a Swing window of the test's own opened by open_app through a desktop entry
// (Java makes its list items anew on every question, and reports a menu's items at its title),
// and KCalc's controls of its other modes, which Qt lists though they are hidden.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// The token of the first element of a read with this role whose label begins with `label`;
// empty when the read has none.
std::string token_of(const EngineResult& read, const std::string& role, const std::string& label) {
  if (read && read->structured) {
    for (const Json& element : read->structured->value("elements", Json::array())) {
      if (element.value("role", "") == role &&
          trimmed(element.value("label", "")).starts_with(label)) {
        return element.value("element_token", "");
      }
    }
  }
  return "";
}

std::int64_t window_number(const std::string& id) { return std::stoll(id.substr(2)); }

class EngineDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_.ready()) << desktop_.failure();
    environment_ = engine_environment(desktop_);
    ASSERT_TRUE(run_until_done(io_, engine_->start_engine()).has_value());
  }
  void TearDown() override { run_until_done(io_, engine_->stop_engine()); }

  EngineResult call(const std::string& tool, const Json& arguments) {
    return run_until_done(io_, engine_->call_tool(tool, arguments, {}));
  }

  // A read of the window once `ready` holds for it.
  EngineResult read_until(std::int64_t window,
                          const std::function<bool(const EngineResult&)>& ready,
                          std::chrono::milliseconds limit = kComeUpLimit) {
    EngineResult read;
    wait_until(limit, [&] {
      read = read_window(io_, *engine_, window);
      return read.has_value() && ready(read);
    });
    return read;
  }

  PrivateDesktop desktop_{
      PrivateDesktop::Options{.window_manager = true, .apps = std::vector<std::string>{}}};
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
  boost::asio::io_context io_;
  std::shared_ptr<AgentDesktopEngine> engine_ =
      std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
};

class MousepadMenus : public EngineDesktop {
 protected:
  void SetUp() override {
    EngineDesktop::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    write_file(desktop_.home() / "notes.txt", "alpha beta\n");
    app_ = desktop_.start_app({"mousepad", (desktop_.home() / "notes.txt").string()});
    const std::string id = window_titled(desktop_, "notes.txt");
    ASSERT_FALSE(id.empty()) << "Mousepad never showed";
    window_ = window_number(id);
  }

  std::unique_ptr<Program> app_;
  std::int64_t window_ = 0;
};

// With the File menu open, its item stands in the menu's popup over the window: clicked in the
// foreground by its token, it is clicked there, never refused as covered by another window.
TEST_F(MousepadMenus, AMenuBarsItemIsClickedInTheForegroundOverItsOwnMenu) {
  EngineResult read = read_until(
      window_, [](const EngineResult& r) { return !token_of(r, "menu", "File").empty(); });
  const EngineResult file = call("click", {{"element_token", token_of(read, "menu", "File")},
                                           {"delivery_mode", "foreground"}});
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_FALSE(file->is_error) << file->text;
  read = read_until(
      window_, [](const EngineResult& r) { return !token_of(r, "menuitem", "Save As").empty(); });
  const EngineResult save_as = call(
      "click",
      {{"element_token", token_of(read, "menuitem", "Save As")}, {"delivery_mode", "foreground"}});
  ASSERT_TRUE(save_as.has_value()) << save_as.error();
  EXPECT_FALSE(save_as->is_error) << save_as->text;
  EXPECT_TRUE(save_as->text.starts_with("Clicked.")) << save_as->text;
  EXPECT_FALSE(window_titled(desktop_, "Save As").empty()) << "the Save As dialog never showed";
}

// A right-click menu is a popup of its own: it is listed among the windows, over the window it
// belongs to, and the window's read holds its items with tokens that click them.
TEST_F(MousepadMenus, ARightClickMenuIsListedAndReadWithTokensForItsItems) {
  EngineResult read = read_until(
      window_, [](const EngineResult& r) { return !element_of(r, "textbox").is_null(); });
  const EngineResult opened =
      call("click", {{"element_token", element_of(read, "textbox").value("element_token", "")},
                     {"button", "right"},
                     {"delivery_mode", "foreground"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_FALSE(opened->is_error) << opened->text;

  EngineResult listed;
  const std::string over = "open menu over window " + std::to_string(window_);
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    listed = call("list_windows", Json::object());
    return listed.has_value() && listed->text.find(over) != std::string::npos;
  })) << (listed ? listed->text : listed.error());
  bool popup_entry = false;
  if (listed && listed->structured) {
    for (const Json& window : listed->structured->value("windows", Json::array())) {
      popup_entry = popup_entry || (window.value("popup", "") == "menu" &&
                                    window.value("owner_window_id", std::int64_t{0}) == window_);
    }
  }
  EXPECT_TRUE(popup_entry) << listed->structured->dump();

  read = read_until(window_, [](const EngineResult& r) {
    return !token_of(r, "menuitem", "Select All").empty();
  });
  ASSERT_FALSE(token_of(read, "menuitem", "Select All").empty()) << (read ? read->text : "");
  EXPECT_NE(read->text.find("menu \"Open menu\""), std::string::npos) << read->text;
  const EngineResult selected =
      call("click", {{"element_token", token_of(read, "menuitem", "Select All")},
                     {"delivery_mode", "foreground"}});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_FALSE(selected->is_error) << selected->text;
  EXPECT_TRUE(wait_until(kComeUpLimit,
                         [&] {
                           listed = call("list_windows", Json::object());
                           return listed.has_value() &&
                                  listed->text.find("open menu") == std::string::npos;
                         }))
      << "the menu stayed open: " << (listed ? listed->text : listed.error());
}

// Tk has no accessibility at all: its window reads as the window alone, and the read says so,
// advising the picture and points, never to open the app again (that would throw away its work).
TEST_F(EngineDesktop, ATkWindowSaysItsToolkitOffersNoTreeAndNeverAdvisesReopening) {
  const auto script = desktop_.home() / "tk_notes.py";
  write_file(script,
             "import tkinter as tk\n"
             "root = tk.Tk()\n"
             "root.title('Tk Notes')\n"
             "tk.Label(root, text='A note').pack()\n"
             "tk.Entry(root).pack()\n"
             "root.mainloop()\n");
  auto app = desktop_.start_app({"/usr/bin/python3", script.string()});
  const std::string id = window_titled(desktop_, "Tk Notes");
  ASSERT_FALSE(id.empty()) << "the Tk window never showed";
  const EngineResult read = read_window(io_, *engine_, window_number(id));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->text.find("built with Tk"), std::string::npos) << read->text;
  EXPECT_NE(read->text.find("picture"), std::string::npos) << read->text;
  EXPECT_EQ(read->text.find("open_app"), std::string::npos) << read->text;
  EXPECT_EQ(read->text.find("before assistive technologies"), std::string::npos) << read->text;
}

// A message dialog of no parent made as the program's own dialogs are ("Check for Updates…"):
// it carries the title of its app's main window, and GTK names its frame by its kind. Its read is
// its own tree, with its text and its OK button, never the main window's.
TEST_F(EngineDesktop, AnAppsOwnMessageDialogReadsAsItsOwnWindow) {
  auto app = desktop_.start({NRV_DESKTOP_TEST_WINDOW, "--title", "Norvessa", "--message",
                             "You're on the latest version."});
  std::string dialog;
  std::string main;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    const HelperRun listed = desktop_.helper({"list-windows", "--timeout-ms", "10000"});
    dialog.clear();
    main.clear();
    for (const Json& window : listed.envelope.value("data", Json::array())) {
      if (window.value("title", "") != "Norvessa") {
        continue;
      }
      const Json* bounds = json_map_get(window, "bounds");
      // The test window is 480 wide; the dialog is narrower.
      (bounds != nullptr && bounds->value("width", 0) >= 480 ? main : dialog) =
          window.value("id", "");
    }
    return !dialog.empty() && !main.empty();
  })) << "the dialog and its window never both showed";
  const EngineResult read = read_until(window_number(dialog), [](const EngineResult& r) {
    return r->text.find("You're on the latest version.") != std::string::npos;
  });
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->text.find("You're on the latest version."), std::string::npos) << read->text;
  EXPECT_FALSE(token_of(read, "button", "OK").empty()) << read->text;
  EXPECT_EQ(read->text.find("Your name"), std::string::npos) << read->text;
}

// KCalc lists the controls of its other modes, neither shown nor visible: its read marks them as
// hidden from the person, as a page's read marks its hidden controls, and the controls it shows
// stay unmarked.
TEST_F(EngineDesktop, AQtAppsHiddenControlsAreMarkedInItsRead) {
  ASSERT_TRUE(desktop_.publish_accessibility_bus());
  auto app = desktop_.start_app({"kcalc"});
  const std::string id = window_titled(desktop_, "KCalc");
  ASSERT_FALSE(id.empty()) << "KCalc never showed";
  const EngineResult read = read_until(window_number(id), [](const EngineResult& r) {
    return r->text.find("radio \"Hex\"") != std::string::npos &&
           !token_of(r, "button", "7").empty();
  });
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_NE(read->text.find("radio \"Hex\" (not checked) (hidden from the person)"),
            std::string::npos)
      << read->text;
  const auto seven = read->text.find("button \"7\" [");
  ASSERT_NE(seven, std::string::npos) << read->text;
  const std::string line = read->text.substr(seven, read->text.find('\n', seven) - seven);
  EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
}

// A Swing window of the test's own: a menu, a combo box, a status line, a list of 120 cities, and
// a button that moves the list into a panel of its own (as an app rebuilds what holds a list).
constexpr std::string_view kSwingCities = R"JAVA(
import javax.swing.*;
import java.awt.*;

public class SwingCities {
  public static void main(String[] args) {
    SwingUtilities.invokeLater(() -> {
      JFrame frame = new JFrame("Swing Cities");
      frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
      JLabel status = new JLabel("Nothing chosen");
      JMenuBar bar = new JMenuBar();
      JMenu file = new JMenu("File");
      for (String item : new String[] {"Open Atlas", "Save Route"}) {
        JMenuItem entry = new JMenuItem(item);
        entry.addActionListener(e -> status.setText("Menu: " + item));
        file.add(entry);
      }
      bar.add(file);
      frame.setJMenuBar(bar);
      String[] cities = new String[120];
      for (int i = 0; i < cities.length; ++i) cities[i] = String.format("City %03d", i + 1);
      JList<String> list = new JList<>(cities);
      list.addListSelectionListener(e -> status.setText("List: " + list.getSelectedValue()));
      JComboBox<String> combo = new JComboBox<>(new String[] {"Red", "Green", "Blue"});
      combo.addActionListener(e -> status.setText("Combo: " + combo.getSelectedItem()));
      JScrollPane scroll = new JScrollPane(list);
      JButton move = new JButton("Move list");
      move.addActionListener(e -> {
        JPanel holder = new JPanel(new BorderLayout());
        frame.getContentPane().remove(scroll);
        holder.add(scroll, BorderLayout.CENTER);
        frame.getContentPane().add(holder, BorderLayout.CENTER);
        frame.getContentPane().revalidate();
        status.setText("List moved");
      });
      JPanel top = new JPanel(new FlowLayout());
      top.add(combo);
      top.add(move);
      top.add(status);
      frame.getContentPane().add(top, BorderLayout.NORTH);
      frame.getContentPane().add(scroll, BorderLayout.CENTER);
      frame.setSize(400, 300);
      frame.setVisible(true);
    });
  }
}
)JAVA";

// A Swing window of the test's own, opened by open_app through its desktop entry: it is opened
// with Java's accessibility bridge, so it shows its tree; its list's items and its combo box's
// items (made anew on every question) are clicked by their tokens; a menu's item, which Java
// reports at its menu's title, is never answered as clicked in the foreground; an item out of the
// list's view is scrolled into it by its token.
TEST_F(EngineDesktop, ASwingAppOpenedByItsEntryShowsItsTreeAndItsItemsAreClickedByToken) {
  const auto source = desktop_.home() / "SwingCities.java";
  write_file(source, std::string(kSwingCities));
  const auto applications = desktop_.home() / "data" / "applications";
  std::filesystem::create_directories(applications);
  write_file(
      applications / "nrv-swing-cities.desktop",
      "[Desktop Entry]\nType=Application\nName=Swing Cities\nExec=java " + source.string() + "\n");
  const EngineResult opened = call("launch_app", {{"name", "Swing Cities"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_FALSE(opened->is_error) << opened->text;
  LaunchedApp launched;
  launched.pid = opened->structured ? opened->structured->value("pid", -1) : -1;
  std::string id = window_titled(desktop_, "Swing Cities", kFirstStartLimit);
  ASSERT_FALSE(id.empty()) << "the Swing window never showed";
  const std::int64_t window = window_number(id);

  EngineResult read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "text", "City 003").empty(); },
      kFirstStartLimit);
  ASSERT_FALSE(token_of(read, "text", "City 003").empty()) << (read ? read->text : read.error());
  const EngineResult city = call("click", {{"element_token", token_of(read, "text", "City 003")}});
  ASSERT_TRUE(city.has_value()) << city.error();
  EXPECT_FALSE(city->is_error) << city->text;
  read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "text", "List: City 003").empty(); });
  EXPECT_FALSE(token_of(read, "text", "List: City 003").empty()) << (read ? read->text : "");

  // An item read before its list moved into another panel is still found by its token: the
  // item is made anew on every question, its list is not.
  const std::string city_five = token_of(read, "text", "City 005");
  const EngineResult move =
      call("click", {{"element_token", token_of(read, "button", "Move list")}});
  ASSERT_TRUE(move.has_value()) << move.error();
  ASSERT_FALSE(move->is_error) << move->text;
  read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "text", "List moved").empty(); });
  ASSERT_FALSE(token_of(read, "text", "List moved").empty()) << (read ? read->text : "");
  const EngineResult five = call("click", {{"element_token", city_five}});
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_FALSE(five->is_error) << five->text;
  read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "text", "List: City 005").empty(); });
  EXPECT_FALSE(token_of(read, "text", "List: City 005").empty()) << (read ? read->text : "");

  // An item below the list's view is scrolled into view by its token, and then clicked there.
  const EngineResult scrolled =
      call("scroll", {{"element_token", token_of(read, "text", "City 100")}});
  ASSERT_TRUE(scrolled.has_value()) << scrolled.error();
  EXPECT_EQ(scrolled->text, "Scrolled it into view.");
  read = read_window(io_, *engine_, window);
  const EngineResult far = call("click", {{"element_token", token_of(read, "text", "City 100")},
                                          {"delivery_mode", "foreground"}});
  ASSERT_TRUE(far.has_value()) << far.error();
  EXPECT_FALSE(far->is_error) << far->text;
  read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "text", "List: City 100").empty(); });
  EXPECT_FALSE(token_of(read, "text", "List: City 100").empty()) << (read ? read->text : "");

  // The combo box's list opens over the window, and its item is clicked by its token.
  const EngineResult combo = call("click", {{"element_token", token_of(read, "combobox", "Red")},
                                            {"delivery_mode", "foreground"}});
  ASSERT_TRUE(combo.has_value()) << combo.error();
  ASSERT_FALSE(combo->is_error) << combo->text;
  read = read_until(window,
                    [](const EngineResult& r) { return !token_of(r, "text", "Green").empty(); });
  const EngineResult green = call("click", {{"element_token", token_of(read, "text", "Green")},
                                            {"delivery_mode", "foreground"}});
  ASSERT_TRUE(green.has_value()) << green.error();
  EXPECT_FALSE(green->is_error) << green->text;
  read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "text", "Combo: Green").empty(); });
  EXPECT_FALSE(token_of(read, "text", "Combo: Green").empty()) << (read ? read->text : "");

  // The menu's items report their boxes at its title: a click there would close the menu.
  const EngineResult menu = call("click", {{"element_token", token_of(read, "menu", "File")},
                                           {"delivery_mode", "foreground"}});
  ASSERT_TRUE(menu.has_value()) << menu.error();
  ASSERT_FALSE(menu->is_error) << menu->text;
  read = read_until(
      window, [](const EngineResult& r) { return !token_of(r, "menuitem", "Open Atlas").empty(); });
  const EngineResult atlas =
      call("click", {{"element_token", token_of(read, "menuitem", "Open Atlas")},
                     {"delivery_mode", "foreground"}});
  ASSERT_TRUE(atlas.has_value()) << atlas.error();
  EXPECT_TRUE(atlas->is_error) << atlas->text;
  EXPECT_FALSE(atlas->text.starts_with("Clicked.")) << atlas->text;
}

// Many Java apps are started by a launcher script of their own (a shell script that starts Java):
// opened by open_app through an entry that starts such a script, the Swing window gets Java's
// accessibility bridge as well, and shows its tree.
TEST_F(EngineDesktop, ASwingAppStartedThroughALauncherScriptShowsItsTree) {
  const auto source = desktop_.home() / "SwingCities.java";
  write_file(source, std::string(kSwingCities));
  const auto script = desktop_.home() / "swing-cities";
  write_file(script, "#!/bin/sh\nexec java \"" + source.string() + "\" \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  const auto applications = desktop_.home() / "data" / "applications";
  std::filesystem::create_directories(applications);
  write_file(
      applications / "nrv-swing-cities-script.desktop",
      "[Desktop Entry]\nType=Application\nName=Swing Cities\nExec=" + script.string() + "\n");
  const EngineResult opened = call("launch_app", {{"name", "Swing Cities"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_FALSE(opened->is_error) << opened->text;
  LaunchedApp launched;
  launched.pid = opened->structured ? opened->structured->value("pid", -1) : -1;
  const std::string id = window_titled(desktop_, "Swing Cities", kFirstStartLimit);
  ASSERT_FALSE(id.empty()) << "the Swing window never showed";

  const EngineResult read = read_until(
      window_number(id),
      [](const EngineResult& r) { return !token_of(r, "text", "City 003").empty(); },
      kFirstStartLimit);
  EXPECT_FALSE(token_of(read, "text", "City 003").empty()) << (read ? read->text : read.error());
}

}  // namespace
}  // namespace nrv::test
