// Menu items and buttons that open a modal dialog, clicked by their tokens through the engine as
// the assistant clicks them (no delivery mode), in Debian's Mousepad on a desktop of the test's
// own managed by openbox: the dialog takes a name typed by its field's token and a Return, does
// its work, and the app goes on answering, its window read with its controls afterwards.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine_reads.hpp"
#include "nrv/computer/agent_desktop.hpp"
#include "nrv/test/wait.hpp"
#include "private_desktop.hpp"

namespace nrv::test {
namespace {

// The first element of a read with this role whose label starts with `label`, or null.
Json labelled(const EngineResult& read, const std::string& role, const std::string& label) {
  if (read && read->structured) {
    for (const Json& element : read->structured->value("elements", Json::array())) {
      if (element.value("role", "") == role && element.value("label", "").starts_with(label) &&
          element.contains("element_token")) {
        return element;
      }
    }
  }
  return Json(nullptr);
}

std::string read_text(const EngineResult& read) {
  return read ? read->text.substr(0, 6'000) : read.error();
}

struct DialogCase {
  std::string label;
  std::string item;          // the File menu's item that opens the dialog
  std::string dialog_title;  // part of the dialog's title
  std::string field;         // how the label of the field the name is typed into starts
  // The keys that show the field first, as a person presses them; none when it shows.
  Json reveal;
  // The name typed into the field, given the desktop's home.
  std::function<std::string(const std::filesystem::path&)> name;
  // Whether the dialog did its work.
  std::function<bool(const PrivateDesktop&, const EngineResult& read)> done;
  // The answer to the typing: the field's whole text is named where it holds more.
  std::string typed_answer = "Typed.";
};

void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.label; }

class MousepadDialogs : public ::testing::TestWithParam<DialogCase> {};

TEST_P(MousepadDialogs, OpenedFromTheMenuByTokensTakeANameAndLeaveTheAppAnswering) {
  const DialogCase& c = GetParam();
  PrivateDesktop desktop(PrivateDesktop::Options{
      .window_manager = true, .apps = std::vector<std::string>{"org.xfce.mousepad.desktop"}});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  const auto environment = engine_environment(desktop);
  write_file(desktop.home() / "letter.txt", "Dear reader\n");
  write_file(desktop.home() / "other.txt", "Another letter\n");
  auto app = desktop.start_app({"mousepad", (desktop.home() / "letter.txt").string()});
  const std::string id = window_titled(desktop, "letter.txt");
  ASSERT_FALSE(id.empty()) << "Mousepad never showed";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  const auto click = [&](const Json& element) {
    const EngineResult clicked = run_until_done(
        io, engine->call_tool("click", {{"element_token", element.at("element_token")}}, {}));
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
    EXPECT_FALSE(clicked->is_error) << clicked->text;
    EXPECT_TRUE(clicked->text.starts_with("Clicked.")) << clicked->text;
  };

  EngineResult read;
  Json file;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_window(io, *engine, window_id);
    file = labelled(read, "menu", "File");
    return file.is_object();
  })) << read_text(read);
  click(file);
  Json item;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_window(io, *engine, window_id);
    item = labelled(read, "menuitem", c.item);
    return item.is_object();
  })) << read_text(read);
  click(item);

  const std::string dialog = window_titled(desktop, c.dialog_title);
  ASSERT_FALSE(dialog.empty()) << "the dialog never showed";
  const std::int64_t dialog_id = std::stoll(dialog.substr(2));
  if (c.reveal.is_array()) {
    const EngineResult shown = run_until_done(
        io, engine->call_tool("hotkey", {{"keys", c.reveal}, {"pid", app->pid()}}, {}));
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_FALSE(shown->is_error) << shown->text;
  }
  Json field;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_window(io, *engine, dialog_id);
    field = labelled(read, "textbox", c.field);
    return field.is_object();
  })) << read_text(read);
  const EngineResult typed = run_until_done(
      io,
      engine->call_tool(
          "type_text",
          {{"element_token", field.at("element_token")}, {"text", c.name(desktop.home())}}, {}));
  ASSERT_TRUE(typed.has_value()) << typed.error();
  EXPECT_EQ(typed->text, c.typed_answer);
  const EngineResult pressed = run_until_done(
      io, engine->call_tool("press_key", {{"key", "Return"}, {"pid", app->pid()}}, {}));
  ASSERT_TRUE(pressed.has_value()) << pressed.error();
  EXPECT_FALSE(pressed->is_error) << pressed->text;

  // The dialog did its work, and the app's window reads with its controls.
  EXPECT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_window(io, *engine, window_id);
    return c.done(desktop, read);
  })) << read_text(read);
  EXPECT_TRUE(labelled(read, "menu", "File").is_object()) << read_text(read);
  run_until_done(io, engine->stop_engine());
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, MousepadDialogs,
    ::testing::Values(
        // The field holds the document's name with its name selected: what is typed takes the
        // name's place beside the extension, and the answer says so.
        DialogCase{"SaveAs", "Save As", "Save As", "Name", Json(),
                   [](const std::filesystem::path&) { return std::string("copy"); },
                   [](const PrivateDesktop& desktop, const EngineResult&) {
                     for (const auto& file : std::filesystem::directory_iterator(desktop.home())) {
                       const std::string name = file.path().filename().string();
                       if (name != "letter.txt" && name.find("copy") != std::string::npos &&
                           read_file(file.path()) == "Dear reader\n") {
                         return true;
                       }
                     }
                     return false;
                   },
                   "Typed. The field now holds \"copy.txt\", not only the text typed."},
        // Its location field (in its "Location Layer", with no label of its own) shows on ctrl+L.
        DialogCase{"Open", "Open", "Open", "", Json{"ctrl", "l"},
                   [](const std::filesystem::path& home) { return (home / "other.txt").string(); },
                   [](const PrivateDesktop&, const EngineResult& read) {
                     return read && read->text.find("Another letter") != std::string::npos;
                   }}),
    [](const auto& test_info) { return test_info.param.label; });

// Kate runs its Save As dialog inside the handling of the button (Qt's exec): the click is told
// as done, and the dialog shows.
TEST(KateDialogs, ToolbarSaveAsByTokenIsClickedAndItsDialogShows) {
  PrivateDesktop desktop(PrivateDesktop::Options{
      .window_manager = true, .apps = std::vector<std::string>{"org.kde.kate.desktop"}});
  ASSERT_TRUE(desktop.ready()) << desktop.failure();
  ASSERT_TRUE(desktop.publish_accessibility_bus());
  const auto environment = engine_environment(desktop);
  write_file(desktop.home() / "notes.txt", "Kate's words\n");
  auto app = desktop.start_app({"kate", "--new", (desktop.home() / "notes.txt").string()},
                               {{"GSETTINGS_BACKEND", "memory"}});
  const std::string id = window_titled(desktop, "notes.txt", kFirstStartLimit);
  ASSERT_FALSE(id.empty()) << "Kate never showed";
  const std::int64_t window_id = std::stoll(id.substr(2));

  boost::asio::io_context io;
  auto engine = std::make_shared<AgentDesktopEngine>(NRV_AGENT_DESKTOP, Platform::Linux);
  ASSERT_TRUE(run_until_done(io, engine->start_engine()).has_value());
  EngineResult read;
  Json save_as;
  ASSERT_TRUE(wait_until(kComeUpLimit, [&] {
    read = read_window(io, *engine, window_id);
    save_as = labelled(read, "button", "Save As");
    return save_as.is_object();
  })) << read_text(read);
  const EngineResult clicked = run_until_done(
      io, engine->call_tool("click", {{"element_token", save_as.at("element_token")}}, {}));
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_FALSE(clicked->is_error) << clicked->text;
  EXPECT_TRUE(clicked->text.starts_with("Clicked.")) << clicked->text;
  const std::string dialog = window_titled(desktop, "Save File");
  EXPECT_FALSE(dialog.empty()) << "the dialog never showed";
  run_until_done(io, engine->stop_engine());
}

}  // namespace
}  // namespace nrv::test
