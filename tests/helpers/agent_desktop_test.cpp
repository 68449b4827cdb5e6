// The desktop helper's parts that need no desktop: its command language, the role table and the
// store of element refs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app_entries.hpp"
#include "command_line.hpp"
#include "nrv/test/temp_dir.hpp"
#include "ref_store.hpp"
#include "roles.hpp"

namespace nrv::desktop {
namespace {

// One command line and the error code it should bring; an empty code means the parser must accept
// it.
struct LineCase {
  std::vector<std::string> args;
  std::string error_code;  // empty: accepted
};

// Accepted lines cover each engine command with its options. Refused ones show the rules: a
// command must follow "--headed", "--app" takes one value and only once, a screenshot needs a path
// that is not option-like, no stray words, and "--saved-secret" takes exactly one value.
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
      {{"type", "--saved-secret", "s1:2", "--stdin", "--session", "norvessa"}, ""},
      {{"--headed", "type", "--saved-secret", "s1:2", "--stdin", "--session", "norvessa"}, ""},
      {{}, "INVALID_ARGS"},
      {{"--headed"}, "INVALID_ARGS"},
      {{"frobnicate"}, "UNKNOWN_COMMAND"},
      {{"list-windows", "--bogus"}, "INVALID_ARGS"},
      {{"list-windows", "--app"}, "INVALID_ARGS"},
      {{"list-windows", "--app", "a", "--app", "b"}, "INVALID_ARGS"},
      {{"screenshot", "--screen", "0"}, "INVALID_ARGS"},
      {{"screenshot", "--screen", "0", "-rf"}, "INVALID_ARGS"},
      {{"list-apps", "extra"}, "INVALID_ARGS"},
      {{"type", "--saved-secret", "yes", "s1:2", "--stdin"}, "INVALID_ARGS"},
      {{"type-keys", "--saved-secret", "--stdin"}, "INVALID_ARGS"},
  };
  // Each case is traced by its arguments, so a failure names the line that broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto line = parse_command_line(c.args);
    if (c.error_code.empty()) {
      // The message is built only when the expectation fails, that is when the line holds an
      // error, so reading error() here is only done then.
      EXPECT_TRUE(line.has_value()) << line.error().message;
    } else {
      // A refused line must carry the expected code and a message that is not empty.
      ASSERT_FALSE(line.has_value());
      EXPECT_EQ(line.error().code, c.error_code);
      EXPECT_FALSE(line.error().message.empty());
    }
  }
}

// "--headed" before the command sets the mark, and repeated "--state" options are all kept in the
// order given.
TEST(AgentDesktopCommandLine, ReadsRepeatedStatesAndTheHeadedMark) {
  const auto line = parse_command_line({"--headed", "find", "--window-id", "w-7", "--state",
                                        "focused=true", "--state", "editable=false"});
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->headed);
  EXPECT_EQ(line->all("--state"), (std::vector<std::string>{"focused=true", "editable=false"}));
  // A state condition is "name=true" or "name=false". A missing name, a missing value, or any
  // other word such as "yes" is refused.
  const auto second = parse_state_condition("editable=false");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->state, "editable");
  EXPECT_FALSE(second->wanted);
  for (const auto* bad : {"focused", "=true", "focused=yes", "focused="}) {
    EXPECT_FALSE(parse_state_condition(bad).has_value()) << bad;
  }
}

// Both "w-" followed by a number and a bare number are read. Zero, a sign, trailing text, another
// prefix, an eleven-digit number and "undefined" are refused. Ids are always written back in the
// "w-" form.
TEST(AgentDesktopCommandLine, WindowIdsAreTheHelpersOwnForm) {
  EXPECT_EQ(parse_window_id("w-4194305").value(), 4194305U);
  EXPECT_EQ(parse_window_id("4194305").value(), 4194305U);
  for (const auto* bad : {"", "w-", "w-0", "w--5", "w-12x", "x-12", "w-99999999999", "undefined"}) {
    EXPECT_FALSE(parse_window_id(bad).has_value()) << bad;
  }
  EXPECT_EQ(window_id_text(42), "w-42");
}

// Every AT-SPI role in the table maps to a lowercase role name. Toggle and push buttons both
// become "button"; labels, static text and text all become "text".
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
  // The table is checked with the editable state off; the editable cases follow it.
  for (const auto& [role, name] : table) {
    EXPECT_EQ(web_role(role, false), name) << role;
  }
  // Multi-line text boxes share their AT-SPI role with static text; the editable state decides.
  EXPECT_EQ(web_role(ATSPI_ROLE_TEXT, true), "textbox");
  // A password field stays "password" whether or not it is editable, unlike text, which becomes
  // "textbox".
  EXPECT_EQ(web_role(ATSPI_ROLE_PASSWORD_TEXT, true), "password");
  // A role number past the last one AT-SPI defines falls back to "generic".
  EXPECT_EQ(web_role(static_cast<AtspiRole>(ATSPI_ROLE_LAST_DEFINED + 5), false), "generic");
  // Every defined role, editable or not, must give a name of lowercase letters only: no blank,
  // digit or capital, so no AT-SPI wording shows through.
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

// Each row is a role, whether the element has a name, and whether it gets a ref. Controls get one
// even unnamed, text and images only when named, and containers such as group or window never do.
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
  // Only a textbox holds typed text that can be read back; a password field does not, though both
  // have a field type.
  EXPECT_TRUE(role_holds_typed_text("textbox"));
  EXPECT_FALSE(role_holds_typed_text("password"));
  EXPECT_EQ(field_type_of("password"), "password");
  EXPECT_EQ(field_type_of("textbox"), "text");
  EXPECT_EQ(field_type_of("button"), "");
}

// An element of one app; `object` numbers its object on the bus.
RefTarget target(std::string name, int object = 1) {
  // Every target shares the window, process id, bus name and role. Only the object path number and
  // the name tell two targets apart, and place and cell are left at their defaults.
  return RefTarget{"w-42",   1234,
                   ":1.7",   fmt::format("/org/a11y/atspi/accessible/{}", object),
                   "button", std::move(name)};
}

// The store is opened, filled and saved in one scope, then opened again as a later process would
// be.
TEST(AgentDesktopRefStore, KeepsRefsAcrossProcessesAndNeverReusesOne) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  std::string first;
  std::string second;
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value()) << store.error().message;
    first = store->assign(target("OK"));
    second = store->assign(target("Cancel", 2));
    EXPECT_NE(first, second);
    // Assigning an element already held returns its ref and does not make a new one.
    EXPECT_EQ(store->assign(target("OK")), first) << "the same element keeps its ref";
    ASSERT_TRUE(store->save().has_value());
  }
  // The folder must be readable only by its owner, and the store file only readable and writable
  // by the owner.
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((folder / "refs-norvessa.lines").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->find(first), target("OK"));
    EXPECT_EQ(store->find(second), target("Cancel", 2));
    EXPECT_EQ(store->assign(target("Cancel", 2)), second) << "kept across processes";
    // Another element at the same place is another element: it never gets the old ref.
    const std::string renamed = store->assign(target("OK now"));
    EXPECT_NE(renamed, first);
    EXPECT_NE(renamed, second);
  }
  // The unsaved ref above was not kept, yet its number is not handed out again once saved ones
  // are: the counter is saved with the refs.
  test::write_file(folder / "refs-norvessa.lines", "{not json");
  // The file now holds text that is not a valid store, so opening it starts a fresh store and none
  // of the earlier refs can be found.
  auto fresh = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->find(first).has_value());
  const std::string after_damage = fresh->assign(target("OK"));
  EXPECT_NE(after_damage, first) << "a store made again never repeats an old ref";
}

// The store holds at most kMaxStoredRefs refs. Adding one more drops the one given out earliest.
TEST(AgentDesktopRefStore, AFullStoreDropsItsOldestRefForGood) {
  test::TempDir home;
  auto store = RefStore::open(home.path() / "state", "norvessa");
  ASSERT_TRUE(store.has_value());
  const std::string oldest = store->assign(target("button", 0));
  const std::string next = store->assign(target("button", 1));
  // Objects 2 to kMaxStoredRefs make kMaxStoredRefs + 1 assignments in all, so the ref for object
  // 0 is the one dropped.
  for (std::size_t i = 2; i <= kMaxStoredRefs; ++i) {
    store->assign(target("button", static_cast<int>(i)));
  }
  EXPECT_EQ(store->size(), kMaxStoredRefs);
  EXPECT_FALSE(store->find(oldest).has_value());
  // Asking again for object 1 returns its ref but does not make it any younger. It is still the
  // oldest one held, so the next new element drops it.
  EXPECT_EQ(store->assign(target("button", 1)), next) << "a kept element keeps its ref";
  // Object 0 comes back with a new ref. Its old ref stays gone, and making room for it pushes out
  // object 1's ref.
  const std::string again = store->assign(target("button", 0));
  EXPECT_NE(again, oldest) << "a dropped ref never comes back";
  EXPECT_EQ(store->find(again), target("button", 0));
  EXPECT_FALSE(store->find(next).has_value()) << "making room dropped the next oldest";
  EXPECT_NE(store->assign(target("button", 1)), next);
}

// Two buttons with the same role and name but different object paths are two elements. A name with
// tabs, line breaks and backslashes must survive a save and a later reading unchanged.
TEST(AgentDesktopRefStore, TwinsGetRefsOfTheirOwnAndNamesOfAnyTextComeBackWhole) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  std::string left;
  std::string right;
  std::string odd;
  const RefTarget odd_target = target("tab\there\nnew line \\ and \\t", 9);
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value());
    left = store->assign(target("GtkButton", 3));
    right = store->assign(target("GtkButton", 4));
    odd = store->assign(odd_target);
    ASSERT_TRUE(store->save().has_value());
  }
  EXPECT_NE(left, right) << "role and name alone never tell twins apart";
  for (const auto& [ref, wanted] : std::vector<std::pair<std::string, RefTarget>>{
           {left, target("GtkButton", 3)}, {right, target("GtkButton", 4)}, {odd, odd_target}}) {
    // look_up reads one ref from the saved file without opening the store for writing.
    const auto found = RefStore::look_up(folder, "norvessa", ref);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, wanted) << ref;
  }
  auto store = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(store.has_value());
  // Three refs were saved, so reading them back must give three entries. A tab or newline inside a
  // name would otherwise split a record or add one.
  EXPECT_EQ(store->size(), 3U) << "a name's tab or line break writes no line of its own";
  EXPECT_EQ(store->find(odd), odd_target);
}

// A ref keeps the child indexes the read took to its element, and a sheet's cell its row and
// column: Calc makes a cell anew whenever asked, so it is found again through its sheet.
TEST(AgentDesktopRefStore, PlacesAndCellsComeBackWhole) {
  // place holds the child indexes that led to the element. A cell also keeps its row and column;
  // the two cells below share a place but differ in column.
  test::TempDir home;
  const auto folder = home.path() / "state";
  RefTarget placed = target("Name Box", 5);
  placed.place = {0, 2, 1, 0, 3};
  RefTarget cell = target("B2", 6);
  cell.role = "cell";
  cell.place = {0, 1};
  cell.cell = CellPlace{1, 1};
  RefTarget other_cell = cell;
  other_cell.name = "C2";
  other_cell.cell = CellPlace{1, 2};
  RefTarget at_frame = target("Frame", 7);
  std::vector<std::string> refs;
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value());
    // Refs are given in this order, so refs[1] and refs[2] belong to the two cells.
    for (const RefTarget* each : {&placed, &cell, &other_cell, &at_frame}) {
      refs.push_back(store->assign(*each));
    }
    EXPECT_NE(refs[1], refs[2]) << "two cells of one sheet are two elements";
    ASSERT_TRUE(store->save().has_value());
  }
  const std::vector<const RefTarget*> wanted{&placed, &cell, &other_cell, &at_frame};
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto found = RefStore::look_up(folder, "norvessa", refs[i]);
    // look_up returns a result that can fail, holding a ref that may be missing. Both must be
    // present here before the target is compared.
    ASSERT_TRUE(found.has_value() && found->has_value()) << refs[i];
    EXPECT_EQ(**found, *wanted[i]) << refs[i];
  }
  auto store = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(store.has_value());
  // Assigning the same cell again, after reopening the store, gives back its saved ref.
  EXPECT_EQ(store->assign(cell), refs[1]) << "the same cell read again keeps its ref";
}

// With the store full, refs from the start, the middle and the end can each still be looked up.
TEST(AgentDesktopRefStore, OneRefIsLookedUpInAFullStore) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  std::vector<std::string> refs;
  {
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value());
    // Refs are numbered from 0 up to kMaxStoredRefs - 1. Each has its own name and object path, so
    // none of them matches another.
    for (std::size_t i = 0; i < kMaxStoredRefs; ++i) {
      refs.push_back(store->assign(target(fmt::format("button {}", i), static_cast<int>(i))));
    }
    ASSERT_TRUE(store->save().has_value());
  }
  for (const std::size_t i :
       {std::size_t{0}, std::size_t{1}, kMaxStoredRefs / 2, kMaxStoredRefs - 1}) {
    const auto found = RefStore::look_up(folder, "norvessa", refs[i]);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, target(fmt::format("button {}", i), static_cast<int>(i))) << refs[i];
  }
  // A ref is the store's epoch, a dot, then a number. The epoch is the part before the first dot.
  const std::string epoch = refs.front().substr(0, refs.front().find('.'));
  // Number 0, a number the store never gave out, a number that is not a number, another epoch, and
  // an empty ref are all not found, without any error.
  const std::vector<std::string> unknowns = {epoch + ".0", epoch + ".20001", epoch + ".x",
                                             "other.1", ""};
  for (const std::string& unknown : unknowns) {
    const auto found = RefStore::look_up(folder, "norvessa", unknown);
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->has_value()) << unknown;
  }
}

// Names are compared with blanks at both ends removed, and only up to kMaxComparedName bytes.
TEST(AgentDesktopRefStore, NamesAreComparedWithoutBlanksAndUpToALimit) {
  EXPECT_EQ(compared_name("  Save \t\n"), "Save");
  EXPECT_EQ(compared_name(""), "");
  // The two-byte character starts at byte kMaxComparedName - 1 and so crosses the limit. The cut
  // goes back to its start, leaving only the kMaxComparedName - 1 letters before it.
  const std::string long_name = std::string(kMaxComparedName - 1, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(compared_name(long_name), std::string(kMaxComparedName - 1, 'a'))
      << "cut at a character's start";
}

// What a store file may be found holding: each starts the store over, never aborts, never
// reads without end, and no ref of it comes back.
struct DamagedStore {
  // The case's name, used to label its failures.
  std::string what;
  // Puts the damaged thing at the store file's path.
  std::function<void(const std::filesystem::path& file)> make;
  bool saves_after;  // whether a new store can then be written in its place
};

TEST(AgentDesktopRefStore, ADamagedStoreOfAnyKindStartsOver) {
  // The first line of a store file. Judging by the cases below, it holds the form number, the
  // epoch "abc" and the counter 5, so ref 9 is past the counter. Each record after it has nine
  // tab-separated fields: number, window, pid, bus name, object path, place, cell, role and name,
  // with "-" for no place or no cell.
  const std::string header = "nrv-refs 3 abc 5\n";
  const std::vector<DamagedStore> cases = {
      {"a link to an endless device",
       [](const auto& file) { std::filesystem::create_symlink("/dev/zero", file); }, true},
      {"a link to a good store elsewhere",
       [&](const auto& file) {
         // The good store lies outside the expected path and is only reached through a symlink. It
         // is still treated as damage: ref abc.1 must not be found through it.
         test::write_file(file.parent_path() / "elsewhere",
                          header + "1\tw-42\t1234\t:1.7\t/o/1\t-\t-\tbutton\tOK\n");
         std::filesystem::create_symlink(file.parent_path() / "elsewhere", file);
       },
       true},
      {"a fifo", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
      {"a folder", [](const auto& file) { std::filesystem::create_directories(file / "inside"); },
       false},
      {"a file over the size limit",
       [&](const auto& file) {
         test::write_file(file, header);
         // The header is followed by zero bytes up to one byte past kMaxStoreBytes.
         std::filesystem::resize_file(file, kMaxStoreBytes + 1);
       },
       true},
      {"a wrong-typed field",
       [&](const auto& file) {
         test::write_file(file, header + "1\tw-42\tfive\t:1.7\t/o/1\t-\t-\tbutton\tOK\n");
       },
       true},
      {"a place that is no list of indexes",
       [&](const auto& file) {
         test::write_file(file, header + "1\tw-42\t1234\t:1.7\t/o/1\t0..2\t-\tbutton\tOK\n");
       },
       true},
      {"a cell without its column",
       [&](const auto& file) {
         // The cell field holds only a row, with no column.
         test::write_file(file, header + "1\tw-42\t1234\t:1.7\t/o/1\t0\t4\tcell\tE1\n");
       },
       true},
      {"a line cut short",
       [&](const auto& file) { test::write_file(file, header + "1\tw-42\t1234\t:1.7\t/o/1"); },
       true},
      {"a ref past the counter",
       [&](const auto& file) {
         test::write_file(file, header + "9\tw-42\t1234\t:1.7\t/o/1\t-\t-\tbutton\tOK\n");
       },
       true},
      {"a bad escape",
       [&](const auto& file) {
         test::write_file(file, header + "1\tw-42\t1234\t:1.7\t/o/1\t-\t-\tbutton\tO\\K\n");
       },
       true},
      {"a store of the form without places",
       [](const auto& file) {
         // Form 2 has seven fields and no place or cell, so its records do not fit the form the
         // store reads now.
         test::write_file(file, "nrv-refs 2 abc 5\n1\tw-42\t1234\t:1.7\t/o/1\tbutton\tOK\n");
       },
       true},
      {"the earlier form's text",
       [](const auto& file) {
         test::write_file(file, R"({"epoch":"abc","next":5,"refs":{"abc.1":{"window":5}}})");
       },
       true},
  };
  // Each case gets its own temporary home, with the state folder made with owner-only access
  // before the damage is put in place.
  for (const auto& each : cases) {
    test::TempDir home;
    const auto folder = home.path() / "state";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    each.make(folder / "refs-norvessa.lines");
    // Looking up a ref from a damaged file finds nothing but reports no error.
    const auto looked = RefStore::look_up(folder, "norvessa", "abc.1");
    ASSERT_TRUE(looked.has_value()) << each.what;
    EXPECT_FALSE(looked->has_value()) << each.what;
    auto store = RefStore::open(folder, "norvessa");
    ASSERT_TRUE(store.has_value()) << each.what;
    EXPECT_EQ(store->size(), 0U) << each.what;
    const std::string fresh = store->assign(target("OK"));
    // The new ref must not be in epoch "abc": a store that starts over takes a new epoch, so it
    // cannot hand out a number again.
    EXPECT_FALSE(fresh.starts_with("abc.")) << each.what << ": a new epoch";
    // Only the folder case cannot be saved, because a directory stays at the file's path.
    EXPECT_EQ(store->save().has_value(), each.saves_after) << each.what;
  }
}

// A store file of the earlier JSON form, named with a ".json" suffix, sits next to where the
// current file goes.
TEST(AgentDesktopRefStore, RefsOfTheEarlierFormAreNotFound) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // The earlier store named elements by their place among siblings.
  test::write_file(folder / "refs-norvessa.json",
                   R"({"epoch":"abc","next":2,"refs":{"abc.1":{"window":"w-42","pid":1234,)"
                   R"("path":[0,1],"role":"button","name":"OK"}}})");
  // Neither a look_up nor an opened store finds a ref from the earlier form.
  const auto looked = RefStore::look_up(folder, "norvessa", "abc.1");
  ASSERT_TRUE(looked.has_value());
  EXPECT_FALSE(looked->has_value());
  auto store = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(store.has_value());
  EXPECT_FALSE(store->find("abc.1").has_value());
  ASSERT_TRUE(store->save().has_value());
  // Saving the current store removes the earlier JSON file.
  EXPECT_FALSE(std::filesystem::exists(folder / "refs-norvessa.json")) << "left behind";
}

// Desktop entries as Debian installs them.
std::vector<AppEntry> installed_entries() {
  // Each entry gives its id, names, generic names, keywords, categories, the program it starts,
  // and a flag that is false only for zenity.
  return {
      {"debian-uxterm.desktop",
       {"UXTerm"},
       {"Terminal emulator"},
       {"shell", "prompt"},
       {"System", "TerminalEmulator"},
       "uxterm",
       true},
      {"debian-xterm.desktop",
       {"XTerm"},
       {"Terminal emulator"},
       {"shell", "prompt"},
       {"System", "TerminalEmulator"},
       "xterm",
       true},
      {"featherpad.desktop",
       {"FeatherPad"},
       {"Text Editor"},
       {"Text", "Editor", "Plaintext"},
       {"Qt", "Utility", "TextEditor"},
       "featherpad",
       true},
      {"firefox-esr.desktop",
       {"Firefox ESR"},
       {"Web Browser"},
       {},
       {"Network", "WebBrowser"},
       "firefox-esr",
       true},
      {"org.gnome.Calculator.desktop",
       {"Calculator"},
       {},
       {"calculation", "arithmetic"},
       {"GNOME", "GTK", "Utility", "Calculator"},
       "gnome-calculator",
       true},
      {"org.xfce.mousepad-settings.desktop",
       {"Text Editor Settings"},
       {},
       {},
       {"XFCE", "GTK", "Settings", "DesktopSettings", "X-XFCE-SettingsDialog"},
       "mousepad",
       true},
      {"org.xfce.mousepad.desktop",
       {"Mousepad"},
       {"Text Editor"},
       {},
       {"Utility", "TextEditor", "GTK"},
       "mousepad",
       true},
      {"zenity.desktop", {"Zenity"}, {}, {}, {"GTK", "Utility"}, "zenity", false},
  };
}

// A name asked for, the entry id it should pick, and the names offered when no single entry is
// chosen.
struct ChoiceCase {
  std::string wanted;
  std::string chosen_id;  // empty: none
  std::vector<std::string> close_names;
};

// A name, id, program or keyword picks an entry. Mousepad's settings entry is chosen only when
// asked for by its own id or name.
TEST(AgentDesktopAppEntries, ChoosesTheAppANameMeansAndNeverItsSettingsFirst) {
  const auto entries = installed_entries();
  // "Text Editor" picks FeatherPad, though Mousepad has the same generic name: Mousepad's generic
  // name does not settle the match. Neither "Writer" nor an empty name matches anything, and "Fire
  // fox" is not chosen but is offered as a close name.
  const std::vector<ChoiceCase> cases = {
      {"Mousepad", "org.xfce.mousepad.desktop", {}},
      {"mousepad", "org.xfce.mousepad.desktop", {}},
      {"org.xfce.mousepad", "org.xfce.mousepad.desktop", {}},
      {"org.xfce.mousepad-settings.desktop", "org.xfce.mousepad-settings.desktop", {}},
      {"Text Editor Settings", "org.xfce.mousepad-settings.desktop", {}},
      {"Firefox", "firefox-esr.desktop", {}},
      {"Firefox ESR", "firefox-esr.desktop", {}},
      {"Web Browser", "firefox-esr.desktop", {}},
      {"Text Editor", "featherpad.desktop", {}},
      {"arithmetic", "org.gnome.Calculator.desktop", {}},
      {"gnome-calculator", "org.gnome.Calculator.desktop", {}},
      {"Zenity", "zenity.desktop", {}},
      // Two terminals answer: neither is taken, both are named.
      {"Terminal", "", {"UXTerm", "XTerm"}},
      {"Writer", "", {}},
      {"Fire fox", "", {"Firefox ESR"}},
      {"", "", {}},
  };
  for (const auto& each : cases) {
    const EntryChoice choice = choose_entry(entries, each.wanted);
    const std::string chosen = choice.chosen ? entries[*choice.chosen].id : "";
    EXPECT_EQ(chosen, each.chosen_id) << each.wanted;
    EXPECT_EQ(choice.close_names, each.close_names) << each.wanted;
  }
  // With one terminal installed, "Terminal" is that one.
  std::vector<AppEntry> one_terminal(entries.begin() + 1, entries.end());
  const EntryChoice terminal = choose_entry(one_terminal, "Terminal");
  ASSERT_TRUE(terminal.chosen.has_value());
  EXPECT_EQ(one_terminal[*terminal.chosen].id, "debian-xterm.desktop");
}

// An installed entry as the window tests need it: where it lies, what it starts, what it is.
AppEntry window_entry(std::string id, std::string name, std::string program, bool options,
                      std::vector<std::string> categories, std::string startup = "",
                      bool terminal = false) {
  // file is built from id before id is moved on the next line; moving it first would leave the
  // path without the file name.
  AppEntry entry;
  entry.file = "/usr/share/applications/" + id;
  entry.id = std::move(id);
  entry.names = {std::move(name)};
  entry.program = std::move(program);
  entry.exec_has_options = options;
  entry.categories = std::move(categories);
  entry.startup_wm_class = std::move(startup);
  entry.terminal = terminal;
  return entry;
}

// Includes two entries, "Two A" and "Two B", that start the same program. Mousepad and PCManFM
// each have a plain entry and an entry with options, and htop runs in a terminal.
std::vector<AppEntry> desktop_with_apps() {
  return {
      window_entry("debian-uxterm.desktop", "UXTerm", "uxterm", false,
                   {"System", "TerminalEmulator"}, "UXTerm"),
      window_entry("debian-xterm.desktop", "XTerm", "xterm", false, {"System", "TerminalEmulator"},
                   "XTerm"),
      window_entry("htop.desktop", "Htop", "htop", false, {"System", "Monitor", "ConsoleOnly"}, "",
                   true),
      window_entry("org.gnome.gedit.desktop", "gedit", "gedit", false,
                   {"GNOME", "GTK", "Utility", "TextEditor"}),
      window_entry("org.gnome.seahorse.Application.desktop", "Passwords and Keys", "seahorse",
                   false, {"GNOME", "GTK", "Security", "Utility", "DesktopSettings"}),
      window_entry("org.keepassxc.KeePassXC.desktop", "KeePassXC", "keepassxc", false,
                   {"Utility", "Security", "Qt"}, "keepassxc"),
      window_entry("org.xfce.mousepad-settings.desktop", "Text Editor Settings", "mousepad", true,
                   {"XFCE", "GTK", "Settings", "DesktopSettings", "X-XFCE-SettingsDialog"}),
      window_entry("org.xfce.mousepad.desktop", "Mousepad", "mousepad", false,
                   {"Utility", "TextEditor", "GTK"}),
      window_entry("pavucontrol.desktop", "PulseAudio Volume Control", "pavucontrol", false,
                   {"AudioVideo", "Mixer", "GTK", "Settings", "X-XFCE-SettingsDialog"}),
      window_entry("pcmanfm-desktop-pref.desktop", "Desktop Preferences", "pcmanfm", true,
                   {"Settings", "GTK", "DesktopSettings"}),
      window_entry("pcmanfm.desktop", "File Manager PCManFM", "pcmanfm", false,
                   {"System", "FileManager", "GTK"}),
      window_entry("sakura.desktop", "Sakura", "sakura", false,
                   {"GTK", "Utility", "TerminalEmulator", "System"}),
      window_entry("thunar.desktop", "Thunar File Manager", "thunar", false,
                   {"System", "Core", "GTK", "FileManager"}),
      window_entry("xfce-mouse-settings.desktop", "Mouse and Touchpad", "xfce4-mouse-settings",
                   false, {"XFCE", "GTK", "Settings", "X-XFCE-HardwareSettings"}),
      window_entry("two-a.desktop", "Two A", "two", false, {"Utility"}),
      window_entry("two-b.desktop", "Two B", "two", false, {"Utility"}),
  };
}

// A window's facts, the entry id it should get, and the app category it should be given.
struct WindowCase {
  std::string what;
  WindowFacts window;
  std::string entry_id;  // empty: none names it
  AppCategory category;
};

// Each window's facts are app ids, instance, class, program and launched entry file, in that
// order. The cases show the order the match follows: app ids, instance and class names, then the
// one entry whose program starts the window plainly. A launched entry wins only when it agrees
// with the window or nothing else is found.
TEST(AgentDesktopAppEntries, NamesAWindowByItsEntryAndTellsWhatKindOfAppItIs) {
  const auto entries = desktop_with_apps();
  const std::string apps = "/usr/share/applications/";
  const std::vector<WindowCase> cases = {
      {"an application id",
       {{"org.gnome.seahorse.Application"}, "seahorse", "Seahorse", "seahorse", ""},
       "org.gnome.seahorse.Application.desktop",
       AppCategory::settings},
      {"an application id before the class",
       {{"org.gnome.gedit"}, "gedit", "Gedit", "gedit", ""},
       "org.gnome.gedit.desktop",
       AppCategory::none},
      {"KDE's entry file name",
       {{"", "org.keepassxc.KeePassXC"}, "x", "Y", "", ""},
       "org.keepassxc.KeePassXC.desktop",
       AppCategory::settings},
      {"StartupWMClass by the class before the instance",
       {{}, "xterm", "UXTerm", "xterm", ""},
       "debian-uxterm.desktop",
       AppCategory::terminal},
      {"StartupWMClass by the instance",
       {{}, "keepassxc", "Other", "", ""},
       "org.keepassxc.KeePassXC.desktop",
       AppCategory::settings},
      {"the id by the instance",
       {{}, "sakura", "Sakura", "sakura", ""},
       "sakura.desktop",
       AppCategory::terminal},
      {"the id by the class", {{}, "main", "Thunar", "", ""}, "thunar.desktop", AppCategory::none},
      {"the one entry that starts the program",
       {{}, "pavucontrol-main", "Pavucontrol-main", "pavucontrol", ""},
       "pavucontrol.desktop",
       AppCategory::settings},
      {"two entries start the program: neither", {{}, "w", "W", "two", ""}, "", AppCategory::none},
      {"the entry that starts the program plainly, not the one with options",
       {{}, "w", "W", "mousepad", ""},
       "org.xfce.mousepad.desktop",
       AppCategory::none},
      {"a launched entry the window does not name loses",
       {{}, "xterm", "XTerm", "xterm", apps + "debian-uxterm.desktop"},
       "debian-xterm.desktop",
       AppCategory::terminal},
      {"the launched entry wins where the window names it too",
       {{}, "uxterm", "XTerm", "xterm", apps + "debian-uxterm.desktop"},
       "debian-uxterm.desktop",
       AppCategory::terminal},
      {"a launched preferences entry never decides",
       {{"org.xfce.mousepad"},
        "mousepad",
        "Mousepad",
        "mousepad",
        apps + "org.xfce.mousepad-settings.desktop"},
       "org.xfce.mousepad.desktop",
       AppCategory::none},
      {"a launched preferences entry never decides, found by nothing else",
       {{}, "pcmanfm", "Pcmanfm", "pcmanfm", apps + "pcmanfm-desktop-pref.desktop"},
       "pcmanfm.desktop",
       AppCategory::none},
      {"a launched entry that disagrees loses",
       {{"org.gnome.gedit"}, "gedit", "Gedit", "gedit", apps + "sakura.desktop"},
       "org.gnome.gedit.desktop",
       AppCategory::none},
      {"the launched entry when nothing else is found",
       {{}, "strange", "Strange", "strange", apps + "sakura.desktop"},
       "sakura.desktop",
       AppCategory::terminal},
      {"a launched entry that runs in a terminal makes the terminal's window one",
       {{}, "w", "W", "unknown-terminal", apps + "htop.desktop"},
       "htop.desktop",
       AppCategory::terminal},
      {"it does so also where the window's own entry is another app's",
       {{}, "thunar", "Thunar", "thunar", apps + "htop.desktop"},
       "thunar.desktop",
       AppCategory::terminal},
      {"a settings dialog by its program",
       {{}, "xfce4-mouse-settings", "Xfce4-mouse-settings", "xfce4-mouse-settings", ""},
       "xfce-mouse-settings.desktop",
       AppCategory::settings},
      {"nothing known", {{}, "", "", "", ""}, "", AppCategory::none},
      {"an unknown launched file", {{}, "", "", "", "/tmp/gone.desktop"}, "", AppCategory::none},
  };
  // The entry found and its category are checked apart. A launched terminal entry can make the
  // category "terminal" even when the window's own entry is a different app.
  for (const auto& each : cases) {
    const WindowEntry found = entry_of_window(entries, each.window);
    EXPECT_EQ(found.entry ? entries[*found.entry].id : "", each.entry_id) << each.what;
    EXPECT_EQ(found.category, each.category) << each.what;
  }
}

struct CategoryCase {
  std::vector<std::string> categories;
  bool terminal;
  AppCategory category;
};

// TerminalEmulator or the terminal flag gives terminal, and beats Settings. Settings,
// DesktopSettings, HardwareSettings, X-XFCE-SettingsDialog and Security give settings.
// X-XFCE-PersonalSettings gives nothing.
TEST(AgentDesktopAppEntries, CategoriesMakeTerminalsAndSettingsApps) {
  const std::vector<CategoryCase> cases = {
      {{"System", "TerminalEmulator"}, false, AppCategory::terminal},
      {{"Settings"}, false, AppCategory::settings},
      {{"DesktopSettings"}, false, AppCategory::settings},
      {{"HardwareSettings"}, false, AppCategory::settings},
      {{"X-XFCE-SettingsDialog"}, false, AppCategory::settings},
      {{"Security"}, false, AppCategory::settings},
      {{"Settings", "TerminalEmulator"}, false, AppCategory::terminal},
      {{"System", "Monitor"}, true, AppCategory::terminal},
      {{"X-XFCE-PersonalSettings", "Utility", "System"}, false, AppCategory::none},
      {{}, false, AppCategory::none},
  };
  for (const auto& each : cases) {
    AppEntry entry;
    entry.categories = each.categories;
    entry.terminal = each.terminal;
    EXPECT_EQ(category_of_entry(entry), each.category)
        << fmt::format("{}", fmt::join(each.categories, ";"));
  }
}

// An Exec line counts as plain when all its arguments are known field codes such as %U or %f. An
// option, an unknown code like %x, or a lone "%" does not.
TEST(AgentDesktopAppEntries, OnlyFieldCodesLeaveAStartPlain) {
  EXPECT_TRUE(exec_arguments_are_field_codes({}));
  EXPECT_TRUE(exec_arguments_are_field_codes({"%U"}));
  EXPECT_TRUE(exec_arguments_are_field_codes({"%f", "%i", "%c", "%k"}));
  EXPECT_FALSE(exec_arguments_are_field_codes({"--preferences"}));
  EXPECT_FALSE(exec_arguments_are_field_codes({"%U", "--new-window"}));
  EXPECT_FALSE(exec_arguments_are_field_codes({"%x"}));
  EXPECT_FALSE(exec_arguments_are_field_codes({"%"}));
}

// An empty session name, one with a path separator, or one with a blank is refused with
// INVALID_ARGS.
TEST(AgentDesktopRefStore, RefusesBadSessionNames) {
  test::TempDir home;
  for (const auto* bad : {"", "../x", "a b", "with/slash"}) {
    const auto store = RefStore::open(home.path() / "state", bad);
    ASSERT_FALSE(store.has_value()) << bad;
    EXPECT_EQ(store.error().code, "INVALID_ARGS");
  }
}

// Four threads, each 20 times opening, assigning one ref and saving. All 80 refs must still be in
// the store at the end, so kMaxStoredRefs must be at least 80.
TEST(AgentDesktopRefStore, ConcurrentWritersLoseNoRef) {
  test::TempDir home;
  const auto folder = home.path() / "state";
  constexpr int kWriters = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> writers;
  std::vector<std::vector<std::string>> refs(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // w is copied into each thread, while refs is shared; each thread writes only its own row of
    // refs.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto store = RefStore::open(folder, "norvessa");
        ASSERT_TRUE(store.has_value());
        // Object numbers w*1000+i differ for every writer and step, so each of the 80 assignments
        // is a new element.
        refs[w].push_back(store->assign(target("button", w * 1000 + i)));
        ASSERT_TRUE(store->save().has_value());
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  auto store = RefStore::open(folder, "norvessa");
  ASSERT_TRUE(store.has_value());
  // If a save had been lost between two writers, the store would hold fewer than kWriters*kEach
  // refs.
  EXPECT_EQ(store->size(), static_cast<std::size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(store->find(refs[w][i]), target("button", w * 1000 + i));
    }
  }
}

}  // namespace
}  // namespace nrv::desktop
