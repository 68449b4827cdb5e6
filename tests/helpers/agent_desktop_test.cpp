// The desktop helper's parts that need no desktop: its command language, the role table and the
// store of element refs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "nrv/test/temp_dir.hpp"
#include "ref_store.hpp"
#include "roles.hpp"

namespace nrv::desktop {
namespace {

struct LineCase {
  std::vector<std::string> args;
  std::string error_code;  // empty: accepted
};

TEST(AgentDesktopCommandLine, AcceptsTheEngineCommandsAndRefusesTheRest) {
  const std::vector<LineCase> cases = {
      {{"permissions"}, ""},
      {{"list-apps"}, ""},
      {{"list-windows", "--timeout-ms", "10000"}, ""},
      {{"list-windows", "--app", "Notepad", "--timeout-ms", "10000"}, ""},
      {{"list-displays"}, ""},
      {{"screenshot", "--screen", "0", "/tmp/nrv-shot-x/shot.png"}, ""},
      {{"screenshot", "--window-id", "w-42", "/tmp/nrv-shot-x/shot.png"}, ""},
      {{"snapshot", "--window-id", "w-42", "--session", "norvessa"}, ""},
      {{"find", "--window-id", "w-42", "--state", "focused=true", "--limit", "2", "--timeout-ms",
        "10000", "--session", "norvessa"},
       ""},
      {{"--headed", "list-windows"}, ""},
      {{}, "INVALID_ARGS"},
      {{"--headed"}, "INVALID_ARGS"},
      {{"frobnicate"}, "UNKNOWN_COMMAND"},
      {{"list-windows", "--bogus"}, "INVALID_ARGS"},
      {{"list-windows", "--app"}, "INVALID_ARGS"},
      {{"list-windows", "--app", "a", "--app", "b"}, "INVALID_ARGS"},
      {{"screenshot", "--screen", "0"}, "INVALID_ARGS"},
      {{"screenshot", "--screen", "0", "-rf"}, "INVALID_ARGS"},
      {{"list-apps", "extra"}, "INVALID_ARGS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto line = parse_command_line(c.args);
    if (c.error_code.empty()) {
      EXPECT_TRUE(line.has_value()) << line.error().message;
    } else {
      ASSERT_FALSE(line.has_value());
      EXPECT_EQ(line.error().code, c.error_code);
      EXPECT_FALSE(line.error().message.empty());
    }
  }
}

TEST(AgentDesktopCommandLine, ReadsRepeatedStatesAndTheHeadedMark) {
  const auto line = parse_command_line({"--headed", "find", "--window-id", "w-7", "--state",
                                        "focused=true", "--state", "editable=false"});
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->headed);
  EXPECT_EQ(line->all("--state"), (std::vector<std::string>{"focused=true", "editable=false"}));
  const auto second = parse_state_condition("editable=false");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->state, "editable");
  EXPECT_FALSE(second->wanted);
  for (const auto* bad : {"focused", "=true", "focused=yes", "focused="}) {
    EXPECT_FALSE(parse_state_condition(bad).has_value()) << bad;
  }
}

TEST(AgentDesktopCommandLine, WindowIdsAreTheHelpersOwnForm) {
  EXPECT_EQ(parse_window_id("w-4194305").value(), 4194305U);
  EXPECT_EQ(parse_window_id("4194305").value(), 4194305U);
  for (const auto* bad : {"", "w-", "w-0", "w--5", "w-12x", "x-12", "w-99999999999", "undefined"}) {
    EXPECT_FALSE(parse_window_id(bad).has_value()) << bad;
  }
  EXPECT_EQ(window_id_text(42), "w-42");
}

TEST(AgentDesktopRoles, ReportsTheEngineVocabularyNeverAtSpiNames) {
  const std::vector<std::pair<AtspiRole, std::string_view>> table = {
      {ATSPI_ROLE_PASSWORD_TEXT, "password"},
      {ATSPI_ROLE_ENTRY, "textbox"},
      {ATSPI_ROLE_PUSH_BUTTON, "button"},
      {ATSPI_ROLE_TOGGLE_BUTTON, "button"},
      {ATSPI_ROLE_CHECK_BOX, "checkbox"},
      {ATSPI_ROLE_COMBO_BOX, "combobox"},
      {ATSPI_ROLE_SPIN_BUTTON, "spinbutton"},
      {ATSPI_ROLE_LINK, "link"},
      {ATSPI_ROLE_RADIO_BUTTON, "radio"},
      {ATSPI_ROLE_LABEL, "text"},
      {ATSPI_ROLE_STATIC, "text"},
      {ATSPI_ROLE_TEXT, "text"},
      {ATSPI_ROLE_FRAME, "window"},
      {ATSPI_ROLE_EDITBAR, "textbox"},
  };
  for (const auto& [role, name] : table) {
    EXPECT_EQ(web_role(role, false), name) << role;
  }
  // Multi-line text boxes share their AT-SPI role with static text; the editable state decides.
  EXPECT_EQ(web_role(ATSPI_ROLE_TEXT, true), "textbox");
  EXPECT_EQ(web_role(ATSPI_ROLE_PASSWORD_TEXT, true), "password");
  EXPECT_EQ(web_role(static_cast<AtspiRole>(ATSPI_ROLE_LAST_DEFINED + 5), false), "generic");
  for (int role = 0; role < ATSPI_ROLE_LAST_DEFINED; ++role) {
    for (const bool editable : {false, true}) {
      const std::string_view name = web_role(static_cast<AtspiRole>(role), editable);
      SCOPED_TRACE(name);
      EXPECT_FALSE(name.empty());
      EXPECT_EQ(name.find(' '), std::string_view::npos) << "AT-SPI's own wording leaked";
      for (const char c : name) {
        EXPECT_TRUE(c >= 'a' && c <= 'z');
      }
    }
  }
}

TEST(AgentDesktopRoles, RefsGoToWhatAPersonActsOnOrReads) {
  const std::vector<std::tuple<std::string_view, bool, bool>> table = {
      {"button", false, true}, {"textbox", false, true},   {"password", false, true},
      {"link", true, true},    {"checkbox", true, true},   {"text", true, true},
      {"text", false, false},  {"heading", true, true},    {"group", true, false},
      {"window", true, false}, {"generic", true, false},   {"img", false, false},
      {"img", true, true},     {"separator", true, false},
  };
  for (const auto& [role, named, wanted] : table) {
    EXPECT_EQ(role_gets_ref(role, named), wanted) << role << " named " << named;
  }
  EXPECT_TRUE(role_holds_typed_text("textbox"));
  EXPECT_FALSE(role_holds_typed_text("password"));
  EXPECT_EQ(field_type_of("password"), "password");
  EXPECT_EQ(field_type_of("textbox"), "text");
  EXPECT_EQ(field_type_of("button"), "");
}

RefTarget target(std::string name, std::vector<int> path = {0, 1}) {
  return RefTarget{"w-42", 1234, std::move(path), "button", std::move(name)};
}

TEST(AgentDesktopRefStore, KeepsRefsAcrossProcessesAndNeverReusesOne) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  std::string first;
  std::string second;
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value()) << store.error().message;
    first = store->assign(target("OK"));
    second = store->assign(target("Cancel", {0, 2}));
    EXPECT_NE(first, second);
    EXPECT_EQ(store->assign(target("OK")), first) << "the same element keeps its ref";
    ASSERT_TRUE(store->save().has_value());
  }
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((folder / "refs-norvessa.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->find(first), target("OK"));
    EXPECT_EQ(store->find(second), target("Cancel", {0, 2}));
    EXPECT_EQ(store->assign(target("Cancel", {0, 2})), second) << "kept across processes";
    // Another element at the same place is another element: it never gets the old ref.
    const std::string renamed = store->assign(target("OK now"));
    EXPECT_NE(renamed, first);
    EXPECT_NE(renamed, second);
  }
  // The unsaved ref above was not kept, yet its number is not handed out again once saved ones
  // are: the counter is saved with the refs.
  test::write_file(folder / "refs-norvessa.json", "{not json");
  auto fresh = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->find(first).has_value());
  const std::string after_damage = fresh->assign(target("OK"));
  EXPECT_NE(after_damage, first) << "a store made again never repeats an old ref";
}

TEST(AgentDesktopRefStore, AFullStoreDropsItsOldestRefForGood) {
  test::TempDir home;
  auto store = RefStore::open(home.path() / "state", "norvessa");
  ASSERT_TRUE(store.has_value());
  const std::string oldest = store->assign(target("button", {0}));
  const std::string next = store->assign(target("button", {1}));
  for (std::size_t i = 2; i <= kMaxStoredRefs; ++i) {
    store->assign(target("button", {static_cast<int>(i)}));
  }
  EXPECT_EQ(store->size(), kMaxStoredRefs);
  EXPECT_FALSE(store->find(oldest).has_value());
  EXPECT_EQ(store->assign(target("button", {1})), next) << "a kept element keeps its ref";
  const std::string again = store->assign(target("button", {0}));
  EXPECT_NE(again, oldest) << "a dropped ref never comes back";
  EXPECT_EQ(store->find(again), target("button", {0}));
  EXPECT_FALSE(store->find(next).has_value()) << "making room dropped the next oldest";
  EXPECT_NE(store->assign(target("button", {1})), next);
}

TEST(AgentDesktopRefStore, RefusesBadSessionNames) {
  test::TempDir home;
  for (const auto* bad : {"", "../x", "a b", "with/slash"}) {
    const auto store = RefStore::open(home.path() / "state", bad);
    ASSERT_FALSE(store.has_value()) << bad;
    EXPECT_EQ(store.error().code, "INVALID_ARGS");
  }
}

TEST(AgentDesktopRefStore, ConcurrentWritersLoseNoRef) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  constexpr int kWriters = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> writers;
  std::vector<std::vector<std::string>> refs(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto store = RefStore::open(folder, "norvessa");
        ASSERT_TRUE(store.has_value());
        refs[w].push_back(store->assign(target("button", {w, i})));
        ASSERT_TRUE(store->save().has_value());
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  auto store = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->size(), static_cast<std::size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(store->find(refs[w][i]), target("button", {w, i}));
    }
  }
}

}  // namespace
}  // namespace nrv::desktop
