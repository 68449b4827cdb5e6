/*
 * Tests MainFrameDocuments by replaying the main-frame events of a page (navigation began,
 * document shown, the client's navigation answered) and reading the record that last_asked()
 * returns. The table test replays each sequence on a fresh object for the single target "page" and
 * checks the expected shown and replaced flags. The second test drives one object through two
 * answered navigations, events on another target and forget(), so it also covers numbering and
 * per-target state.
 */
#include "browser/main_frame_documents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nrv {
namespace {

// What the browser tells of a page's main frame, in order: a navigation began (b), a document
// showed (s), or the client's navigation was answered (a), each with its loader.
struct Heard {
  // 'b' calls began, 's' calls shown, and any other character calls asked.
  char what;
  std::string loader;
};

// One named replay and the flags its only answered navigation should end with.
struct Case {
  const char* name;
  std::vector<Heard> heard;
  // Whether the asked-for loader's document is expected to have shown.
  bool shown;
  // Whether a navigation of the page left, begun after the asked-for one, is expected to have
  // shown over it.
  bool replaced;
};

TEST(MainFrameDocuments, TellsWhenThePageLeftMovedOnOverTheAskedForDocument) {
  const std::vector<Case> cases{
      {"the asked-for document shows",
       {{'b', "old"}, {'s', "old"}, {'b', "L"}, {'s', "L"}, {'a', "L"}},
       true,
       false},
      {"answered before its document shows",
       {{'s', "old"}, {'b', "L"}, {'a', "L"}, {'s', "L"}},
       true,
       false},
      {"answered before it shows, then the page left moves on over it",
       {{'s', "old"}, {'b', "L"}, {'b', "X"}, {'a', "L"}, {'s', "L"}, {'s', "X"}},
       true,
       true},
      {"the page left's navigation begun just after, shown after, then answered",
       {{'s', "old"}, {'b', "L"}, {'b', "X"}, {'s', "L"}, {'s', "X"}, {'a', "L"}},
       true,
       true},
      {"and it goes on moving itself",
       {{'s', "old"},
        {'b', "L"},
        {'b', "X"},
        {'s', "L"},
        {'s', "X"},
        {'b', "Y"},
        {'s', "Y"},
        {'a', "L"}},
       true,
       true},
      {"replaced, it stays replaced as the page moves on",
       {{'s', "old"},
        {'b', "L"},
        {'b', "X"},
        {'a', "L"},
        {'s', "L"},
        {'s', "X"},
        {'b', "Y"},
        {'s', "Y"}},
       true,
       true},
      {"the asked-for page's own redirect by its script",
       {{'s', "old"}, {'b', "L"}, {'s', "L"}, {'b', "R"}, {'s', "R"}, {'a', "L"}},
       true,
       false},
      {"its redirect heard after the answer",
       {{'s', "old"}, {'b', "L"}, {'s', "L"}, {'a', "L"}, {'b', "R"}, {'s', "R"}},
       true,
       false},
      {"every session hears each event",
       {{'s', "old"},
        {'s', "old"},
        {'b', "L"},
        {'b', "L"},
        {'s', "L"},
        {'s', "L"},
        {'b', "R"},
        {'b', "R"},
        {'s', "R"},
        {'s', "R"},
        {'a', "L"}},
       true,
       false},
      {"the page left moves on over it, then the asked-for page's redirect shows",
       {{'s', "old"},
        {'b', "L"},
        {'b', "X"},
        {'s', "L"},
        {'b', "R"},
        {'s', "X"},
        {'s', "R"},
        {'a', "L"}},
       true,
       false},
      {"and so, heard after the answer",
       {{'s', "old"},
        {'b', "L"},
        {'b', "X"},
        {'a', "L"},
        {'s', "L"},
        {'b', "R"},
        {'s', "X"},
        {'s', "R"}},
       true,
       false},
      {"a navigation whose beginning went unheard replaces nothing",
       {{'s', "old"}, {'b', "L"}, {'s', "L"}, {'s', "U"}, {'a', "L"}},
       true,
       false},
      {"the asked-for document never shows",
       {{'s', "old"}, {'b', "L"}, {'b', "X"}, {'s', "X"}, {'a', "L"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, so no loader heard in one case carries into the next.
    MainFrameDocuments documents;
    for (const Heard& heard : c.heard) {
      if (heard.what == 'b') {
        documents.began("page", heard.loader);
      } else if (heard.what == 's') {
        documents.shown("page", heard.loader);
      } else {
        documents.asked("page", heard.loader);
      }
    }
    const NavigationAsked& asked = documents.last_asked();
    // Every case has exactly one 'a' event, so its answered navigation is always number 1.
    EXPECT_EQ(asked.number, 1u);
    EXPECT_EQ(asked.target, "page");
    EXPECT_EQ(asked.shown, c.shown);
    EXPECT_EQ(asked.replaced, c.replaced);
  }
}

// Each navigation asked for is told apart from the one before, and another page's documents
// leave it alone.
TEST(MainFrameDocuments, EachNavigationAskedForIsFollowedOnItsOwnPage) {
  MainFrameDocuments documents;
  documents.shown("page", "old");
  documents.began("page", "L");
  documents.began("page", "X");
  documents.shown("page", "L");
  documents.shown("page", "X");
  // X began after L and showed after it, so the answer for L finds it replaced.
  documents.asked("page", "L");
  EXPECT_TRUE(documents.last_asked().replaced);
  // A second answered navigation on the same page starts its own record, with its flags cleared.
  documents.began("page", "L2");
  documents.shown("page", "L2");
  documents.asked("page", "L2");
  // Events on "other" must not touch the page's last record.
  documents.began("other", "O");
  documents.shown("other", "O");
  EXPECT_EQ(documents.last_asked().number, 2u);
  EXPECT_TRUE(documents.last_asked().shown);
  EXPECT_FALSE(documents.last_asked().replaced);
  // Forgetting the page drops what was heard of L2, so answering it again finds no shown document.
  documents.forget("page");
  documents.asked("page", "L2");
  EXPECT_FALSE(documents.last_asked().shown);
}

}  // namespace
}  // namespace nrv
