// The focused element's search and identity, and the clipboard restore, over a scripted runner.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "engine/desktop_clipboard.hpp"
#include "engine/desktop_tools.hpp"
#include "engine/focused_element.hpp"
#include "engine_printers.hpp"
#include "nrv/test/temp_dir.hpp"
#include "scripted_runner.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using desktop_detail::FocusedElement;
using test::reply_of;
using test::run_until_done;
using test::ScriptedRunner;

// Drives find_focused_element against a ScriptedRunner, which hands out its queued replies in
// order and records every call with its options.
class FocusSearch : public ::testing::Test {
 protected:
  std::expected<FocusedElement, std::string> find(Json arguments) {
    // run_until_done runs io_ until the coroutine has finished and returns its result.
    return run_until_done(io_, desktop_detail::find_focused_element(arguments, helper_, {}));
  }

  // The replies follow the order of the search's runs: window list, find, app list. The window
  // data is the raw list, while the apps sit under "apps". Clearing calls makes calls[0] to
  // calls[2] match those runs.
  void answer(Json windows, Json find_data, Json apps = Json::array()) {
    runner_->replies = {reply_of({{"ok", true}, {"data", std::move(windows)}}),
                        reply_of({{"ok", true}, {"data", std::move(find_data)}}),
                        reply_of({{"ok", true}, {"data", {{"apps", std::move(apps)}}}})};
    runner_->calls.clear();
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  // runner_ is declared first, so it already exists when this initializer hands it to the helper.
  std::shared_ptr<desktop_detail::DesktopHelper> helper_ = [this] {
    auto helper = std::make_shared<desktop_detail::DesktopHelper>();
    helper->runner = runner_;
    return helper;
  }();
};

const Json kField = {{"role", "textbox"}, {"name", "Body"}, {"ref_id", "body"}};

// A table marked both focused and manages-descendants, paired below with kInputLine to form the
// accepted sheet-and-line match.
const Json kSheet = {{"role", "table"},
                     {"name", "Sheet 1"},
                     {"ref_id", "sheet"},
                     {"states", {"focused", "manages-descendants"}}};
const Json kInputLine = {{"role", "paragraph"}, {"ref_id", "line"}, {"states", {"focused"}}};
// A cell being edited: its edit line and the input line that mirrors it.
const Json kCellEdit = {{"role", "paragraph"},
                        {"name", "=SUM(B2:B3)"},
                        {"ref_id", "cell-edit"},
                        {"states", {"editable", "focused"}}};
// A focused paragraph that is editable by default. Passing states without "editable" makes a line
// that takes no text.
Json edit_line(std::string name, std::string ref, Json states = {"editable", "focused"}) {
  return Json{{"role", "paragraph"}, {"name", name}, {"ref_id", ref}, {"states", states}};
}

Json one_match(Json match = kField) { return Json{{"matches", {std::move(match)}}}; }

TEST_F(FocusSearch, TheWindowIsChosenByTheHints) {
  // w-1 and w-2 share pid 10, w-3 has pid 11 as a double, w-4 is marked focused with the number 1,
  // and the last window has an empty id.
  const Json windows = {
      {{"id", "w-1"}, {"pid", 10}},   {{"id", "w-2"}, {"pid", 10}},
      {{"id", "w-3"}, {"pid", 11.0}}, {{"id", "w-4"}, {"pid", 12}, {"is_focused", 1}},
      {{"id", "w-7"}, {"pid", 13}},   {{"id", ""}, {"pid", 14}}};
  struct Case {
    const char* name;
    Json arguments;
    const char* window;  // nullptr: the search fails
  };
  // pid 11 matches 11.0. The window id 7 names w-7 over the focused w-4. The string "9" names no
  // window. A pid given as text is ignored, which falls back to w-4. An empty id fails.
  const Case cases[] = {
      {"two windows of the pid, neither focused", {{"pid", 10}}, nullptr},
      {"one window of the pid, not focused", {{"pid", 11}}, "w-3"},
      {"the window id wins over the focus", {{"window_id", 7}}, "w-7"},
      {"a window id that names no window", {{"window_id", "9"}}, nullptr},
      {"no hint: the focused window", Json::object(), "w-4"},
      {"a pid that is a text is no hint", {{"pid", "10"}}, "w-4"},
      {"a window without an id", {{"pid", 14}}, nullptr},
  };
  for (const Case& c : cases) {
    answer(windows, one_match());
    auto found = find(c.arguments);
    if (c.window == nullptr) {
      EXPECT_EQ(found, std::unexpected(std::string(desktop_detail::kFocusUnreadable))) << c.name;
      // A failed choice ends the search after the window list, before any find runs.
      EXPECT_EQ(runner_->calls.size(), 1u) << c.name;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->window_id, c.window) << c.name;
    // The find's third argument is the value of --window-id.
    EXPECT_EQ(runner_->calls.at(1).arguments.at(2), c.window) << c.name;
  }
}

TEST_F(FocusSearch, OnlyOneWholeMatchCounts) {
  const Json windows = {{{"id", "w-1"}, {"is_focused", true}}};
  struct Case {
    const char* name;
    Json data;
    bool found;
  };
  // "truncated": true rejects even a single match. Two matches pass only as a managing sheet
  // beside a focused line, in either order, or as an edit line beside an editable line that holds
  // the same text.
  const Case cases[] = {
      {"one match", one_match(), true},
      {"not truncated", {{"matches", {kField}}, {"truncated", false}}, true},
      {"truncated", {{"matches", {kField}}, {"truncated", true}}, false},
      {"two matches", {{"matches", {kField, kField}}}, false},
      // A sheet and the input line that shows its cell: the keys go to the sheet's cell.
      {"a sheet beside its input line", {{"matches", {kSheet, kInputLine}}}, true},
      {"an input line beside its sheet", {{"matches", {kInputLine, kSheet}}}, true},
      {"a table that manages no cells", {{"matches", {kField, kInputLine}}}, false},
      {"two sheets", {{"matches", {kSheet, kSheet}}}, false},
      // A cell being edited, mirrored by the input line: the keys go to the cell's edit.
      {"a cell's edit line and the input line",
       {{"matches", {kCellEdit, edit_line("=SUM(B2:B3)", "line")}}},
       true},
      {"two edit lines holding different texts",
       {{"matches", {kCellEdit, edit_line("=SUM(B2:B4)", "line")}}},
       false},
      {"a paragraph that takes no text beside an edit line",
       {{"matches", {kCellEdit, edit_line("=SUM(B2:B3)", "line", {"focused"})}}},
       false},
      {"none", {{"matches", Json::array()}}, false},
      {"no list", Json::object(), false},
  };
  for (const Case& c : cases) {
    answer(windows, c.data);
    const auto found = find(Json::object());
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    // The "no list" case has no "matches" key, but the search fails for it, so the short-circuit
    // keeps .at from throwing.
    if (found && c.data.at("matches").size() == 2) {
      const bool edited = c.data.at("matches").at(0) == kCellEdit;
      EXPECT_EQ(found->ref_id, edited ? "cell-edit" : "sheet") << c.name;
    }
  }
  // A failed window list fails the search.
  runner_->replies = {reply_of({{"ok", false}})};
  EXPECT_FALSE(find(Json::object()).has_value());
}

TEST_F(FocusSearch, TheIdentityRecordIsFixedAndSorted) {
  const Json windows = {{{"title", "Notes"},
                         {"pid", 10},
                         {"id", "w-5"},
                         {"app_name", "Editor"},
                         {"is_focused", true}}};
  // The golden below drops the non-string state 3 and leaves out subrole. A null type becomes a
  // null field_type, a null name becomes "", and the bounds keys come out sorted.
  const Json match = {{"states", {"focused", 3, "editable"}},
                      {"subrole", "AXTextField"},
                      {"type", nullptr},
                      {"ref_id", "body"},
                      {"name", nullptr},
                      {"role", ""},
                      {"bounds", {{"y", 2}, {"x", 1}}}};
  answer(
      windows, one_match(match),
      {{{"pid", 10.0}, {"bundle_id", "org.example.editor"}}, {{"pid", 10}, {"bundle_id", "no"}}});
  auto found = find(Json::object());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(runner_->calls.at(2).arguments, std::vector<std::string>{"list-apps"});
  const std::string golden =
      R"({"focused":{"bounds":{"x":1,"y":2},"description":"","field_type":null,"name":"",)"
      R"("native_id":null,"role":"","states":["focused","editable"]},"window":{"app_name":)"
      R"("Editor","bundle_id":"org.example.editor","pid":10,"title":"Notes","window_id":5}})";
  // Keys are sorted at every level, and "w-5" becomes the number 5.
  EXPECT_EQ(desktop_detail::focus_fingerprint(*found), golden);
  Json with = desktop_detail::identity_with_fingerprint(*found);
  EXPECT_EQ(with.at("fingerprint"), golden);

  // A changed state or bundle id changes the fingerprint.
  FocusedElement changed = *found;
  changed.states.push_back("selected");
  EXPECT_NE(desktop_detail::focus_fingerprint(changed), golden);
  changed = *found;
  changed.bundle_id.reset();
  EXPECT_NE(desktop_detail::focus_fingerprint(changed), golden);

  // The tool's text: an empty role leaves the text starting with a blank.
  answer(windows, one_match(match));
  // The queue is refilled because the first search used up its replies. The text is role, a space
  // and the quoted name, so an empty role leaves a leading blank.
  const EngineResult tool = run_until_done(
      io_, desktop_detail::get_focused_element(helper_, "get_focused_element", Json::object(), {}));
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->text, " \"\" in Editor");
}

class ClipboardRestore : public FocusSearch {
 protected:
  // The record holds the typed text, the saved clipboard text (if any), the runner and a 7 ms
  // timeout for the restore's runs.
  desktop_detail::ClipboardRestore record(std::optional<std::string> saved) {
    return desktop_detail::ClipboardRestore{.typed_text = "typed",
                                            .saved_text = std::move(saved),
                                            .runner = runner_,
                                            .limit = std::chrono::milliseconds(7)};
  }
};

TEST_F(ClipboardRestore, PutsBackOnlyOverTheTypedText) {
  struct Case {
    const char* name;
    Json held;
    std::optional<std::string> saved;
    std::vector<std::string> put_back;  // empty: nothing
  };
  // A put-back happens only when the clipboard still holds exactly "typed". Saved text is written
  // back; with nothing saved, the clipboard is cleared. A trailing line break, another text, a
  // failed read or a missing text leave the clipboard alone.
  const Case cases[] = {
      {"saved text",
       {{"ok", true}, {"data", {{"text", "typed"}}}},
       "old",
       {"clipboard-set", "--stdin"}},
      {"nothing saved",
       {{"ok", true}, {"data", {{"text", "typed"}}}},
       std::nullopt,
       {"clipboard-clear"}},
      {"a trailing line break", {{"ok", true}, {"data", {{"text", "typed\n"}}}}, "old", {}},
      {"the person's copy", {{"ok", true}, {"data", {{"text", "mine"}}}}, "old", {}},
      {"not ok", {{"ok", false}, {"data", {{"text", "typed"}}}}, "old", {}},
      {"no text", {{"ok", true}, {"data", nullptr}}, "old", {}},
  };
  for (const Case& c : cases) {
    runner_->calls.clear();
    runner_->replies = {reply_of(c.held)};
    run_until_done(io_, desktop_detail::restore_clipboard(record(c.saved)));
    ASSERT_EQ(runner_->calls.size(), c.put_back.empty() ? 1u : 2u) << c.name;
    // Every restore run uses the 7 ms limit and carries no cancellation.
    for (const auto& call : runner_->calls) {
      EXPECT_EQ(call.options.timeout, std::chrono::milliseconds(7)) << c.name;
      EXPECT_FALSE(call.options.cancel.has_value()) << c.name;
    }
    if (!c.put_back.empty()) {
      EXPECT_EQ(runner_->calls[1].arguments, c.put_back) << c.name;
      // The saved text goes back on stdin.
      EXPECT_EQ(runner_->calls[1].options.input, c.saved) << c.name;
    }
  }
}

TEST_F(ClipboardRestore, AHolderDroppedBeforeItRanStillRestores) {
  runner_->replies = {reply_of({{"ok", true}, {"data", {{"text", "typed"}}}})};
  { desktop_detail::PendingClipboardRestore pending(io_.get_executor(), record("old")); }
  io_.restart();
  io_.run();
  ASSERT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(runner_->calls[1].arguments, (std::vector<std::string>{"clipboard-set", "--stdin"}));

  // A call abandoned while it waits after the paste restores as well.
  runner_->calls.clear();
  // A call to type_text leaves reply for reply here, and the fifth reply still shows the typed
  // "new", so the restore puts "kept" back.
  runner_->replies = {
      reply_of({{"ok", true}, {"data", Json::array()}}),       // no focused window: the front
      reply_of({{"ok", true}, {"data", {{"text", "kept"}}}}),  // the save
      reply_of({{"ok", true}, {"data", nullptr}}),             // clipboard-set
      reply_of({{"ok", true}, {"data", nullptr}}),             // press
      reply_of({{"ok", true}, {"data", {{"text", "new"}}}}),   // the restore's read
  };
  helper_->timings.paste_settle = std::chrono::hours(1);
  // The pid "x" is text, so it is no hint. With no focused window, the press goes --headed to the
  // front with no window id.
  helper_->platform = Platform::Win32;  // the platforms that paste
  asio::cancellation_signal abandon;
  bool finished = false;
  asio::co_spawn(
      io_, desktop_detail::type_text(helper_, "type_text", Json{{"text", "new"}, {"pid", "x"}}, {}),
      asio::bind_cancellation_slot(abandon.slot(),
                                   [&](std::exception_ptr, EngineResult) { finished = true; }));
  io_.restart();
  // The loop steps the context until the fourth call, the press, has been recorded.
  while (runner_->calls.size() < 4 && io_.run_one() > 0) {
  }
  // The press has run; the call now waits for the target to take the text.
  ASSERT_EQ(runner_->calls.size(), 4u);
  EXPECT_EQ(runner_->calls[3].arguments,
            (std::vector<std::string>{"--headed", "press", "ctrl+v", "--force"}));
  // A terminal cancel abandons the hour-long settle wait; running on lets the restore finish with
  // its read and write.
  abandon.emit(asio::cancellation_type::terminal);
  io_.run();
  EXPECT_TRUE(finished);
  ASSERT_EQ(runner_->calls.size(), 6u);
  EXPECT_EQ(runner_->calls[4].arguments, std::vector<std::string>{"clipboard-get"});
  EXPECT_EQ(runner_->calls[5].arguments, (std::vector<std::string>{"clipboard-set", "--stdin"}));
  EXPECT_EQ(runner_->calls[5].options.input, "kept");
}

// Answers the clipboard as empty and never answers the probe (until the call is abandoned).
class StallingProbe final : public HelperRunner {
 public:
  // The plain clipboard-get has fewer than five arguments and gets a null text. The probe carries
  // its output path as arguments[4]. Its folder and that folder's permissions are recorded before
  // it waits for an hour.
  asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                       HelperRunOptions) override {
    if (arguments.size() < 5) {
      co_return reply_of({{"ok", true}, {"data", {{"text", nullptr}}}});
    }
    probe_folder = std::filesystem::path(arguments[4]).parent_path();
    probe_folder_mode = std::filesystem::status(probe_folder).permissions();
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return reply_of({{"ok", false}});
  }

  std::filesystem::path probe_folder;
  std::filesystem::perms probe_folder_mode{};
};

TEST(ClipboardProbe, ItsFolderIsPrivateAndGoesWhenTheCallIsAbandoned) {
  test::TempDir temp;
  test::ScopedEnv temp_env{"TMPDIR", temp.path().c_str()};
  asio::io_context io;
  auto runner = std::make_shared<StallingProbe>();
  auto helper = std::make_shared<desktop_detail::DesktopHelper>();
  helper->runner = runner;
  asio::cancellation_signal abandon;
  bool finished = false;
  // Only save_clipboard runs here, with no paste, so the probe is the only long-running step.
  asio::co_spawn(io, desktop_detail::save_clipboard(helper, {}),
                 asio::bind_cancellation_slot(abandon.slot(),
                                              [&](std::exception_ptr, auto) { finished = true; }));
  // The context is stepped until the probe call has recorded its folder.
  while (runner->probe_folder.empty() && io.run_one() > 0) {
  }
  ASSERT_FALSE(runner->probe_folder.empty());
  EXPECT_TRUE(runner->probe_folder.filename().string().starts_with("nrv-clip-"));
  // owner_all means read, write and execute for the owner only.
  EXPECT_EQ(runner->probe_folder_mode, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(runner->probe_folder));
  // After the abandon, the probe folder is removed and TMPDIR is empty again.
  abandon.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(std::filesystem::exists(runner->probe_folder));
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace nrv
