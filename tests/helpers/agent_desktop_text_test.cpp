// The desktop helper's texts: reading standard input (only well-formed UTF-8 passes) and cutting
// an element's long text so that the cut is said.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "element_reads.hpp"
#include "element_target.hpp"
#include "key_table.hpp"
#include "nrv/base/text.hpp"
#include "standard_input.hpp"
#include "toolkit_modules.hpp"
#include "typed_landing.hpp"
#include "value_cut.hpp"

namespace nrv::desktop {
namespace {

// Checks the desktop helper's text handling through its free functions. These cover UTF-8 checking
// and decoding, character-counted cuts with a cut mark, error wording, how typed text landed and
// when to judge it, terminal view ranges, the GTK 2 module list, Java launcher scripts and the
// no-tree messages built from a process's memory map lines. Each test builds a table of inputs and
// expected results, then loops over it. No test depends on another, and none shares state.
TEST(HelperTextTest, OnlyWellFormedUtf8Passes) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"héllo wörld €", true},
      {"\xf0\x9f\x98\x80", true},   // outside the basic plane
      {"bad \xff byte", false},     // never a UTF-8 byte
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xe2\x82", false},          // cut short at the end
  };
  for (const auto& each : cases) {
    // Streaming the bytes on failure shows which case broke, since the table has no label field.
    EXPECT_EQ(valid_utf8(each.bytes), each.valid) << each.bytes;
  }
}

TEST(HelperTextTest, DecodesToTheCharacters) {
  // The result holds one code point per character, whether it took one, two, three or four bytes,
  // so the string has four elements.
  EXPECT_EQ(decode_utf8("aé€\xf0\x9f\x98\x80"), (std::u32string{U'a', U'é', U'€', U'\U0001F600'}));
}

TEST(HelperTextTest, ACutTextSaysItsWholeLengthWithinTheLimit) {
  // The mark groups the whole length in thousands with commas; 999 has no comma, 1,234,567 has
  // two.
  EXPECT_EQ(cut_mark(44'800), "[cut short: 44,800 characters in all]");
  EXPECT_EQ(cut_mark(999), "[cut short: 999 characters in all]");
  EXPECT_EQ(cut_mark(1'234'567), "[cut short: 1,234,567 characters in all]");
  // keep_start puts the mark at the end after an ellipsis and space, while keep_end puts it first,
  // followed by a space and an ellipsis.
  const std::string mark = "… " + cut_mark(44'800);
  const std::string end_mark = cut_mark(44'800) + " …";
  // Starting with a's and ending with z's makes it plain which end a cut kept.
  const std::string long_text = std::string(1'000, 'a') + std::string(2'000, 'z');
  const struct {
    std::string got;
    std::string want;
    const char* why;
  } cases[] = {
      {keep_start("short", 5, 2'000), "short", "whole: unchanged"},
      {keep_end("short", 5, 2'000), "short", "whole: unchanged"},
      {keep_start(long_text.substr(0, 2'000), 44'800, 2'000),
       truncate_chars(long_text, 2'000 - count_chars(mark)) + mark, "only a part was fetched"},
      {keep_end(long_text, 44'800, 2'000),
       end_mark + std::string(2'000 - count_chars(end_mark), 'z'), "the end kept"},
      {keep_start("ééééé", 5, 4), truncate_chars("… " + cut_mark(5), 4), "a limit below the mark"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.got, each.want) << each.why;
    // Whatever the case, the result never counts more than the 2,000-character limit.
    EXPECT_LE(count_chars(each.got), 2'000u) << each.why;
  }
  // Characters, not bytes: a cut never splits one.
  const std::string cyrillic = keep_start(std::string(3'000, 'x') + "жжжж", 3'004, 40);
  EXPECT_EQ(count_chars(cyrillic), 40u);
  EXPECT_TRUE(cyrillic.ends_with(cut_mark(3'004)));
  // Fifty two-byte letters cut to 45 characters give 45 whole letters or mark characters, never a
  // half letter left in the kept end.
  const std::string ending = keep_end("жжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжжж", 50, 45);
  EXPECT_EQ(count_chars(ending), 45u);
  EXPECT_TRUE(ending.ends_with("жжж"));
}

// Errors reach the assistant as they are: they speak of its own arguments and tools, never of
// this helper's flags, commands or references.
TEST(HelperTextTest, ErrorsSpeakTheAssistantsWords) {
  const struct {
    HelperError error;
    std::string message;
    std::string suggestion;
  } cases[] = {
      {stale_ref_error(),
       "That element is no longer there as it was read: its window closed or it changed.",
       "Read the window again with get_window_state and use its new element tokens."},
      {parse_window_id("w-abc").error(), "\"abc\" is not the window_id of a window.",
       "Give the window_id of a window that list_windows shows."},
      {parse_window_id("w-undefined").error(), "\"undefined\" is not the window_id of a window.",
       "Give the window_id of a window that list_windows shows."},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.error.message, each.message);
    EXPECT_EQ(each.error.suggestion, each.suggestion);
  }
  // Stale, bad window_id and bad key combination errors all have their message and suggestion
  // checked for words that belong to the helper's own interface.
  std::vector<HelperError> errors;
  for (const auto& each : cases) {
    errors.push_back(each.error);
  }
  errors.push_back(parse_key_combination("ctrl+nosuchkey").error());
  for (const HelperError& error : errors) {
    for (const std::string& text : {error.message, error.suggestion}) {
      for (const char* helper_word : {"--", " ref", "w-", "mouse-", "set-value", "helper"}) {
        EXPECT_EQ(text.find(helper_word), std::string::npos) << text;
      }
    }
  }
}

TEST(HelperTextTest, ALandingNamesTheCharactersAnAppDroppedWhereTheyBelong) {
  // Sent text has a two-emoji run, a combining accent and an omega; only the emoji are dropped in
  // the gained text.
  const std::u32string emoji_text = U"emoji \U0001F642\U0001F44D e\u0301 \u03A9 end";
  const struct {
    std::u32string sent;
    std::u32string gained;
    std::vector<MissingRun> missing;
    bool extra;
  } cases[] = {
      {U"plain", U"plain", {}, false},
      {U"", U"", {}, false},
      {emoji_text, U"emoji  e\u0301 \u03A9 end", {{6, U"\U0001F642\U0001F44D"}}, false},
      {U"a\U0001F642b\U0001F642c", U"abc", {{1, U"\U0001F642"}, {2, U"\U0001F642"}}, false},
      {U"xyz", U"", {{0, U"xyz"}}, false},
      // An editor's own indent: every sent character is there.
      {U"if\n  x", U"if\n    x", {}, true},
      {U"(a\U0001F642", U"(a)", {{2, U"\U0001F642"}}, true},
  };
  for (const auto& each : cases) {
    const Landing landing = compare_landing(each.sent, each.gained);
    EXPECT_TRUE(landing.judged);
    // Streaming the size shows how many runs were found when the lists differ.
    EXPECT_EQ(landing.missing, each.missing) << landing.missing.size();
    EXPECT_EQ(landing.extra, each.extra);
    EXPECT_EQ(landing.all_landed(), each.missing.empty());
  }
  // missing_characters joins every run's characters in order, here the two smileys and the
  // thumbs-up.
  EXPECT_EQ(missing_characters(compare_landing(U"a\U0001F642b\U0001F642c\U0001F44D", U"abc")),
            U"\U0001F642\U0001F44D");
  // Too different to tell which characters landed.
  const Landing unknown = compare_landing(std::u32string(600, U'a'), std::u32string(600, U'b'));
  EXPECT_FALSE(unknown.judged);
  EXPECT_FALSE(unknown.all_landed());

  // The error quotes each missing character on its own, separated by commas.
  const HelperError error = characters_not_typed(U"\U0001F642\U0001F44D");
  EXPECT_EQ(error.message,
            "The text was typed except these characters, which the app did not take from the "
            "keyboard: \"\U0001F642\", \"\U0001F44D\".");
}

// An app that reports what it took late (as Firefox does its last keys) is read again until two
// reads agree, within a limit; a text that landed at once is read once.
TEST(HelperTextTest, TheLandingIsJudgedOnceTheAppsTextHoldsStill) {
  using std::chrono::milliseconds;
  // With a 100 ms interval and a 1,000 ms limit, at most ten pauses fit, so a text that keeps
  // changing is read eleven times.
  const LandingWait timing{.interval = milliseconds(100), .limit = milliseconds(1'000)};
  const struct {
    const char* label;
    std::vector<std::u32string> reads;  // the last one repeats
    std::u32string judged;
    std::size_t reads_made;
  } cases[] = {
      {"landed at once", {U"bob-x"}, U"bob-x", 1},
      {"reported late", {U"bob", U"bob-", U"bob-x"}, U"bob-x", 3},
      {"a character the app never took", {U"emoji ", U"emoji "}, U"emoji ", 2},
      {"still changing at the limit",
       {U"a", U"b", U"c", U"d", U"e", U"f", U"g", U"h", U"i", U"j", U"k", U"l", U"m"},
       U"k",
       11},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.label);
    // Only the case judged as "emoji " sends a smiley the app never took; every other case sends
    // "bob-x".
    const std::u32string sent = each.judged == U"emoji " ? U"emoji 🙂" : U"bob-x";
    std::size_t reads = 0;
    milliseconds waited{0};
    // settled_landing is given the sent text, a reader, a sleeper and the timing; the test counts
    // reads and adds up the pauses asked for instead of sleeping.
    const auto gained = settled_landing(
        sent,
        [&]() -> std::optional<std::u32string> {
          // Clamping to the last entry makes the final read repeat, which lets two reads agree;
          // "landed at once" matches the sent text on its first read and stops there.
          const std::size_t at = std::min(reads, each.reads.size() - 1);
          ++reads;
          return each.reads[at];
        },
        [&](milliseconds pause) { waited += pause; }, timing);
    ASSERT_TRUE(gained.has_value());
    EXPECT_EQ(*gained, each.judged);
    EXPECT_EQ(reads, each.reads_made);
    // Whatever the reads, the pauses asked for add up to no more than the limit.
    EXPECT_LE(waited, timing.limit);
  }
  // A read that fails ends the wait with nothing.
  EXPECT_FALSE(
      settled_landing(
          U"x", [] { return std::optional<std::u32string>(); }, [](milliseconds) {}, timing)
          .has_value());
}

// Konsole's terminal: 110 columns by 28 rows of 8 by 17 pixels, its offsets over its history.
TEST(HelperTextTest, AGridTerminalIsReadByTheViewItsScrollBarGives) {
  // The first cell's rectangle sits at x 100, y 50, 8 by 17 pixels.
  const Rect first{100, 50, 8, 17};
  // The last cell is column 109 and row 27 counted from zero, so the grid is 110 by 28, or 3,080
  // cells.
  const Rect last{100 + 109 * 8, 50 + 27 * 17, 8, 17};
  const struct {
    std::int32_t count;
    std::optional<double> top;
    std::optional<Rect> last;
    std::optional<TextRange> range;
    const char* what;
  } cases[] = {
      {3080, 0.0, last, TextRange{0, 3080}, "nothing scrolled away"},
      {3080, 274.0, last, TextRange{274 * 110, 274 * 110 + 3080}, "274 lines above the view"},
      {3080, std::nullopt, last, std::nullopt, "no scroll bar value"},
      {3081, 0.0, last, std::nullopt, "cells that do not make the count"},
      {3080, -1.0, last, std::nullopt, "a line above the first"},
      {3080, 0.0, Rect{100 + 109 * 8 + 3, 50 + 27 * 17, 8, 17}, std::nullopt, "off the grid"},
      {200 * 400, 10.0, Rect{100 + 399 * 8, 50 + 199 * 17, 8, 17},
       TextRange{10 * 400 + 200 * 400 - kMostTerminalCells, 10 * 400 + 200 * 400},
       "a view larger than a read takes: its last cells"},
  };
  for (const auto& c : cases) {
    const auto range = terminal_view_range(c.count, c.top, first, c.last);
    ASSERT_EQ(range.has_value(), c.range.has_value()) << c.what;
    if (range) {
      EXPECT_EQ(range->first, c.range->first) << c.what;
      EXPECT_EQ(range->end, c.range->end) << c.what;
    }
  }
}

// A view read whole is no cut, though its count (cells) is far more than its characters; its
// trailing blank rows are dropped.
TEST(HelperTextTest, AWholeTerminalViewIsNotSaidToBeCut) {
  ElementNode node;
  node.role = "terminal";
  // The count 3,080 is the grid's cells; the string is far shorter, yet the value stays unmarked
  // and its four trailing blank rows are dropped.
  set_text_value(node, "ready> echo hi\nhi\nready>\n\n\n\n", 3080, true);
  EXPECT_EQ(node.value, Json("ready> echo hi\nhi\nready>"));
  // No value_length means the value is not said to be cut.
  EXPECT_FALSE(node.value_length.has_value());
  std::string long_view;
  for (int i = 0; i < 400; ++i) {
    long_view += "line " + std::to_string(i) + "\n";
  }
  // The count passed, 100,000, is larger than the text itself, and the text is still long enough
  // to be cut from its start.
  set_text_value(node, long_view + "\n\n", 100'000, true);
  const std::string value = node.value->get<std::string>();
  EXPECT_TRUE(
      value.starts_with("[cut short: " + std::to_string(count_chars(long_view) - 1).insert(1, ",") +
                        " characters in all] …"))
      << value.substr(0, 80);
  // A cut view keeps its end, so the last line survives and the mark comes first.
  EXPECT_TRUE(value.ends_with("line 399")) << value;
}

// The person's own modules stay first and in their order, then gail and atk-bridge are added once
// each and only if absent; empty entries from stray colons are dropped.
TEST(HelperTextTest, Gtk2ModulesAreAddedAfterThePersonsOwn) {
  const struct {
    const char* current;
    const char* launched;
  } cases[] = {
      {"", "gail:atk-bridge"},
      {"canberra-gtk-module", "canberra-gtk-module:gail:atk-bridge"},
      {"atk-bridge:canberra-gtk-module", "atk-bridge:canberra-gtk-module:gail"},
      {"gail:atk-bridge", "gail:atk-bridge"},
      {"::canberra-gtk-module:", "canberra-gtk-module:gail:atk-bridge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_gtk2_accessibility(c.current), c.launched) << c.current;
  }
}

// A vector result lists the java commands named in the script once each, and an empty one means no
// Java is started; nullopt means the command cannot be told from the text, as with JAVA_HOME, a
// relative runtime or a binary.
TEST(HelperTextTest, ALauncherScriptTellsWhichJavaItStartsOrThatItCannotBeTold) {
  using Launchers = std::optional<std::vector<std::string>>;
  const struct {
    const char* what;
    const char* text;
    Launchers launchers;
  } cases[] = {
      {"java on PATH", "#!/bin/sh\nexec java -jar /opt/atlas/atlas.jar \"$@\"\n",
       std::vector<std::string>{"java"}},
      {"a full path, quoted", "#!/bin/bash\n\"/usr/lib/jvm/x/bin/java\" -cp a.jar Main\n",
       std::vector<std::string>{"/usr/lib/jvm/x/bin/java"}},
      {"an assignment, named twice", "#!/bin/sh\nJAVA=java\njava -version\nexec $JAVA Main\n",
       std::vector<std::string>{"java"}},
      {"through JAVA_HOME", "#!/bin/sh\nexec \"$JAVA_HOME/bin/java\" Main\n", std::nullopt},
      {"a runtime of its own", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nexec jre/bin/java Main\n",
       std::nullopt},
      {"no Java at all", "#!/bin/sh\nexec /opt/atlas/atlas-bin --javaless\n",
       std::vector<std::string>{}},
      {"not a script",
       "\x7f"
       "ELF java",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(java_launchers_of_script(c.text), c.launchers) << c.what;
  }
}

TEST(HelperTextTest, AWindowWithoutATreeSaysWhyByWhatItsProcessLoaded) {
  // Each string is one line in the format of a Linux process memory map, which toolkit_load_of
  // scans for the libraries a process loaded.
  const std::string gtk2 =
      "7f00-7f10 r-xp 00000000 08:01 12 /usr/lib/x86_64-linux-gnu/libgtk-x11-2.0.so.0.2400.33\n";
  const std::string bridge =
      "7f20-7f30 r-xp 00000000 08:01 13 /usr/lib/x86_64-linux-gnu/gtk-2.0/modules/"
      "libatk-bridge.so\n";
  const std::string gtk3 = "7f00-7f10 r-xp 00000000 08:01 14 /usr/lib/libgtk-3.so.0.2406.32\n";
  EXPECT_TRUE(toolkit_load_of(gtk2).gtk2);
  EXPECT_FALSE(toolkit_load_of(gtk2).gtk2_bridge);
  EXPECT_TRUE(toolkit_load_of(gtk2 + bridge).gtk2_bridge);
  EXPECT_FALSE(toolkit_load_of(gtk3).gtk2);

  const auto without = toolkit_load_of(gtk2);
  // With true, a GTK 2 process lacking the bridge gets a message naming the window and GTK 2 and
  // advising open_app.
  const std::string started = why_app_not_on_bus(42, "Files", without, true);
  EXPECT_NE(started.find("w-42 (\"Files\")"), std::string::npos) << started;
  EXPECT_NE(started.find("GTK 2"), std::string::npos) << started;
  EXPECT_NE(started.find("open_app"), std::string::npos) << started;
  // With false, the message says a package is not installed and names libatk-adaptor, leaving out
  // open_app.
  const std::string missing = why_app_not_on_bus(42, "Files", without, false);
  EXPECT_NE(missing.find("not installed"), std::string::npos) << missing;
  EXPECT_NE(missing.find("libatk-adaptor"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("open_app"), std::string::npos) << "opening again would not help";
  // No load at all, GTK 3, or GTK 2 with its bridge all read as an app started before assistive
  // technologies were on; open_app is advised, and launch_app is never named.
  for (const auto& load : {std::optional<ToolkitLoad>(), std::optional(toolkit_load_of(gtk3)),
                           std::optional(toolkit_load_of(gtk2 + bridge))}) {
    const std::string other = why_app_not_on_bus(42, "Files", load, true);
    EXPECT_NE(other.find("before assistive technologies were on"), std::string::npos) << other;
    EXPECT_NE(other.find("open_app"), std::string::npos) << other;
    EXPECT_EQ(other.find("launch_app"), std::string::npos) << other;
  }
}

// What a process loaded tells a toolkit without accessibility (Tk, or no bridge at all) from a
// Java app started without its bridge and from an app started too early; only where opening it
// again gives a tree is that advised.
TEST(HelperTextTest, AWindowWithoutATreeSaysWhetherOpeningItAgainWouldGiveOne) {
  const std::string tk = "7f00-7f10 r-xp 00000000 08:01 12 /usr/lib/x86_64-linux-gnu/libtk8.6.so\n";
  const std::string xlib =
      "7f00-7f10 r-xp 00000000 08:01 12 /usr/lib/x86_64-linux-gnu/libX11.so.6\n";
  const std::string jvm = "7f00-7f10 r-xp 00000000 08:01 12 /nowhere/jvm/lib/server/libjvm.so\n";
  const std::string java_bridge =
      "7f20-7f30 r-xp 00000000 08:01 13 /usr/lib/x86_64-linux-gnu/jni/libatk-wrapper.so\n"
      "7f40-7f50 r-xp 00000000 08:01 14 /usr/lib/x86_64-linux-gnu/libatk-bridge-2.0.so.0\n";
  const std::string qt =
      "7f00-7f10 r-xp 00000000 08:01 12 /usr/lib/x86_64-linux-gnu/libQt5Gui.so.5\n";
  struct Case {
    const char* what;
    std::string maps;
    const char* says;
    bool reopening_helps;
  };
  // Tk, plain Xlib and a Java runtime without its bridge give no tree on reopening; a Java app
  // with its bridge, or Qt, was only started too early.
  const std::vector<Case> cases = {
      {"Tk", tk + xlib, "built with Tk", false},
      {"no bridge at all", xlib, "loaded no accessibility bridge", false},
      {"Java without its bridge, not installed for its runtime", jvm + xlib, "libatk-wrapper-java",
       false},
      {"Java with its bridge", jvm + java_bridge, "before assistive technologies", true},
      {"Qt", qt, "before assistive technologies", true},
  };
  for (const auto& c : cases) {
    const auto load = toolkit_load_of(c.maps);
    const NoTreeReason why = why_no_tree(42, "Notes", load, true);
    EXPECT_NE(why.message.find(c.says), std::string::npos) << c.what << ": " << why.message;
    EXPECT_EQ(why.reopening_helps, c.reopening_helps) << c.what;
    // The message names open_app exactly when reopening_helps is set.
    EXPECT_EQ(why.message.find("open_app") != std::string::npos, c.reopening_helps)
        << c.what << ": " << why.message;
  }
  // java_home is the directory above lib/server, where libjvm.so was loaded.
  EXPECT_EQ(toolkit_load_of(jvm).java_home, std::filesystem::path("/nowhere/jvm"));
}

}  // namespace
}  // namespace nrv::desktop
