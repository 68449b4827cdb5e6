// The one key-name table against the approval guard and the engine's renaming: every name is
// judged by the key it presses, and every modifier name pressed as Control is Control to the
// paste and delete-shortcut tests.

#include "nrv/base/key_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/desktop_keys.hpp"
#include "guard_printers.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/guard.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/shortcuts.hpp"

namespace nrv {
namespace {

// What a name presses, read from its keysyms alone (never from the guard's own names).
enum class Presses { enter, space, control, shift, alt, deletes, letter_or_digit, other };

Presses presses(const KeyName& key) {
  const unsigned long last = key.keysyms.back();
  if (last == keysyms::kReturn || last == keysyms::kKeypadEnter) {
    return Presses::enter;
  }
  if (last == keysyms::kSpace) {
    return Presses::space;
  }
  if (last == keysyms::kControl) {
    return Presses::control;
  }
  if (last == keysyms::kShift) {
    return Presses::shift;
  }
  if (last == keysyms::kAlt) {
    return Presses::alt;
  }
  if (last == keysyms::kBackSpace || last == keysyms::kDelete) {
    return Presses::deletes;
  }
  if (key.name.size() == 1 && key.keysyms.size() == 1) {
    return Presses::letter_or_digit;
  }
  return Presses::other;
}

bool is_modifier(Presses kind) {
  return kind == Presses::control || kind == Presses::shift || kind == Presses::alt;
}

// The name as an assistant may write it: as in the table, and with its letters upper-cased.
std::vector<std::string> spellings(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) {
    c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return upper == name ? std::vector<std::string>{name} : std::vector<std::string>{name, upper};
}

GuardDecision judge(StepDescription step) { return classify_step(step, std::nullopt); }

bool asks(const GuardDecision& decision, std::string_view reason) {
  const auto* request = std::get_if<ApprovalRequest>(&decision);
  return request != nullptr && request->reason == reason;
}

// A key pressed where this computer cannot name the focused control.
StepDescription unidentified_press(std::string key) {
  return StepDescription{.action = "press_key",
                         .app = "gedit",
                         .key = std::move(key),
                         .surface = StepSurface::desktop,
                         .element_known = false};
}

// A key pressed in a dialog's text field whose default button deletes.
StepDescription press_in_delete_dialog(std::string key) {
  return StepDescription{.action = "press_key",
                         .role = "textbox",
                         .name = "File name",
                         .submits = "Delete",
                         .dialog = "Are you sure you want to permanently delete “thesis.txt”?",
                         .app = "Files",
                         .key = std::move(key),
                         .surface = StepSurface::desktop,
                         .element_known = true};
}

// A key pressed with the focus on a file of a file manager.
StepDescription press_on_file(std::string key) {
  return StepDescription{.action = "hotkey",
                         .role = "listitem",
                         .name = "thesis.txt",
                         .app = "Thunar",
                         .key = std::move(key),
                         .surface = StepSurface::desktop,
                         .element_known = true};
}

// A key pressed into a password field.
StepDescription press_in_password_field(std::string key) {
  return StepDescription{.action = "hotkey",
                         .role = "password",
                         .name = "Password",
                         .field_type = "password",
                         .app = "gedit",
                         .key = std::move(key),
                         .surface = StepSurface::desktop,
                         .element_known = true};
}

TEST(KeyNames, EveryNameIsJudgedByTheKeyItPresses) {
  ASSERT_GT(key_names().size(), 100U);
  for (const KeyName& key : key_names()) {
    for (const std::string& name : spellings(key.name)) {
      const Presses kind = presses(key);
      EXPECT_EQ(is_enter_key(name), kind == Presses::enter) << name;
      EXPECT_EQ(is_enter_or_space(name), kind == Presses::enter || kind == Presses::space) << name;
      EXPECT_EQ(is_control_modifier(name), kind == Presses::control) << name;

      const GuardDecision unidentified = judge(unidentified_press(name));
      const GuardDecision in_dialog = judge(press_in_delete_dialog(name));
      switch (kind) {
        case Presses::enter:
          EXPECT_TRUE(asks(unidentified, kUnidentifiedTargetReason)) << name;
          EXPECT_TRUE(asks(in_dialog, kConsequentialControlReason)) << name;
          break;
        case Presses::space:
        case Presses::letter_or_digit:
          EXPECT_EQ(unidentified,
                    GuardDecision(GuardRefuse{std::string(kUnidentifiedTypingTargetRefusal)}))
              << name;
          EXPECT_TRUE(std::holds_alternative<GuardAllow>(in_dialog)) << name;
          break;
        default:
          EXPECT_TRUE(std::holds_alternative<GuardAllow>(unidentified)) << name;
          EXPECT_TRUE(std::holds_alternative<GuardAllow>(in_dialog)) << name;
          break;
      }
    }
  }
}

TEST(KeyNames, EveryModifierNamePressedAsControlPastesAndDeletes) {
  std::vector<const KeyName*> deleting_keys;
  std::vector<const KeyName*> modifiers;
  for (const KeyName& key : key_names()) {
    if (presses(key) == Presses::deletes) {
      deleting_keys.push_back(&key);
    }
    if (is_modifier(presses(key))) {
      modifiers.push_back(&key);
    }
  }
  ASSERT_GE(deleting_keys.size(), 3U);
  ASSERT_GE(modifiers.size(), 10U);
  for (const KeyName* modifier : modifiers) {
    const bool control = presses(*modifier) == Presses::control;
    for (const std::string& written : spellings(modifier->name)) {
      // Alone, and after another modifier that changes nothing of it.
      for (const std::string& prefix : {std::string(), std::string("shift+")}) {
        const std::string mod = prefix + written;
        for (const KeyName* key : deleting_keys) {
          const std::string combo = mod + "+" + key->name;
          EXPECT_EQ(asks(judge(press_on_file(combo)), kDeleteShortcutReason), control) << combo;
        }
        const std::string paste = mod + "+v";
        // Shift with a letter types a capital; Alt with it gives a command.
        const bool types_a_capital = presses(*modifier) == Presses::shift;
        EXPECT_EQ(combo_types_text(paste), control || types_a_capital) << paste;
        const GuardDecision into_password = judge(press_in_password_field(paste));
        if (control || types_a_capital) {
          EXPECT_EQ(into_password, GuardDecision(GuardRefuse{std::string(kSecretFieldRefusal)}))
              << paste;
        } else {
          EXPECT_TRUE(std::holds_alternative<GuardAllow>(into_password)) << paste;
        }
      }
    }
  }
}

// The engine hands each name on as the helper's name of the same key, on this desktop.
TEST(KeyNames, TheEngineRenamesEachNameToOneThatPressesTheSameKey) {
  for (const KeyName& key : key_names()) {
    if (key.name == "plus") {
      continue;  // the engine writes it as shift and equal, which its own test covers
    }
    for (const std::string& name : spellings(key.name)) {
      const auto handed_on = desktop_detail::key_combination({Json(name)}, Platform::Linux);
      if (!handed_on) {
        ADD_FAILURE() << name << ": " << handed_on.error().text;
        continue;
      }
      const KeyName* helper_key = find_key_name(*handed_on);
      ASSERT_NE(helper_key, nullptr) << name << " -> " << *handed_on;
      EXPECT_TRUE(helper_key->helper_takes) << name << " -> " << *handed_on;
      EXPECT_EQ(helper_key->keysyms, key.keysyms) << name << " -> " << *handed_on;
      EXPECT_EQ(*handed_on == name, key.engine_name.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace nrv
