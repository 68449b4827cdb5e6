/*
 * Checks two conversions in the GTK menu bar code. The first turns label text with '&' access keys
 * into GTK mnemonic text, and standard_text is spot-checked alongside. The second turns
 * accelerator strings into a GTK keyval plus modifier mask by running parse_accelerator and then
 * gtk_key_of on its result, so a case fails at whichever step refuses it.
 */
#include "gtk/menu_bar.hpp"

#include <gtest/gtest.h>

namespace nrv::framework::gtk {
namespace {

TEST(MenuBarText, AccessKeysBecomeGtkMnemonics) {
  // '&&' becomes a literal ampersand, and a lone '_' is doubled because GTK reads one underscore
  // as the mnemonic marker; a trailing '&' still becomes '_' even with no letter after it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Cu&t", "Cu_t"},
      {"&Copy", "_Copy"},
      {"Select &All", "Select _All"},
      {"Fish && Chips", "Fish & Chips"},
      {"snake_case", "snake__case"},
      {"Home", "Home"},
      {"Trailing&", "Trailing_"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(mnemonic_text(text), expected) << text;
  }
  EXPECT_EQ(standard_text(StandardItem::Cut), "Cu_t");
  EXPECT_EQ(standard_text(StandardItem::Fullscreen), "Toggle Full Screen");
}

TEST(MenuBarKeys, AcceleratorsBecomeGtkKeys) {
  struct Case {
    const char* text;
    guint keyval;
    unsigned modifiers;
  };
  const std::vector<Case> cases{
      {"CmdOrCtrl+1", GDK_KEY_1, GDK_CONTROL_MASK},
      {"CmdOrCtrl+N", GDK_KEY_n, GDK_CONTROL_MASK},
      {"CmdOrCtrl+R", GDK_KEY_r, GDK_CONTROL_MASK},
      {"Alt+Space", GDK_KEY_space, GDK_MOD1_MASK},
      {"CommandOrControl+Shift+Space", GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"F11", GDK_KEY_F11, 0},
      {"Super+PageDown", GDK_KEY_Page_Down, GDK_SUPER_MASK},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    auto key = gtk_key_of(*parsed);
    ASSERT_TRUE(key.has_value()) << c.text;
    EXPECT_EQ(key->keyval, c.keyval) << c.text;
    EXPECT_EQ(static_cast<unsigned>(key->modifiers), c.modifiers) << c.text;
  }
  // Both keys are built directly rather than parsed: F25 and an unknown name have no GTK key, so
  // gtk_key_of returns empty.
  EXPECT_FALSE(gtk_key_of(Accelerator{Accelerator::Control, "F25"}).has_value());
  EXPECT_FALSE(gtk_key_of(Accelerator{Accelerator::Control, "NoSuchKey"}).has_value());
}

}  // namespace
}  // namespace nrv::framework::gtk
