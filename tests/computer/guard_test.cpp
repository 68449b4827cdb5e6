/*
 * Tests classify_step, which judges a StepDescription, with an optional approved target hash, as
 * GuardAllow, GuardRefuse or an ApprovalRequest. An ApprovalRequest carries a reason, the facts
 * shown to the user, the target fingerprint and its hash. Rows built by small helpers name the
 * verdict and text they expect; the rules are tried in a fixed order and the first that fires
 * decides. The tests also pin which fields enter the fingerprint and which facts are shown, and
 * check is_payment_url. They cover how guard_step turns decisions into ToolOutcome values and
 * logs, and a round trip through describe_desktop_step with a scripted engine.
 */
#include "nrv/computer/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "async_run.hpp"
#include "guard_printers.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/element_registry.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/target_fingerprint.hpp"
#include "nrv/test/log_capture.hpp"
#include "tool_script_engine.hpp"

namespace nrv {
namespace {

// The kind of GuardDecision that a row expects.
enum class Verdict { allow, refuse, approval };

// One case for classify_step: why names it in failure messages, and text holds the expected
// refusal or approval reason, staying empty for allow.
struct Row {
  const char* why;
  StepDescription step;
  Verdict verdict;
  std::string_view text = {};  // the refusal or the reason
};

// Always classifies with no approved hash, so each row tests the first decision on a step. Allow
// checks only the alternative, refuse compares the whole decision with its text, and approval
// checks only the reason, leaving hashes and facts to later tests.
void expect_decision(const Row& row) {
  const GuardDecision decision = classify_step(row.step, std::nullopt);
  switch (row.verdict) {
    case Verdict::allow:
      EXPECT_TRUE(std::holds_alternative<GuardAllow>(decision))
          << row.why << ": " << ::testing::PrintToString(decision);
      break;
    case Verdict::refuse:
      EXPECT_EQ(decision, GuardDecision(GuardRefuse{std::string(row.text)})) << row.why;
      break;
    case Verdict::approval: {
      const auto* request = std::get_if<ApprovalRequest>(&decision);
      // ASSERT returns from this helper only, so a missing approval ends this row while the
      // caller's loop moves on to the next.
      ASSERT_NE(request, nullptr) << row.why << ": " << ::testing::PrintToString(decision);
      EXPECT_EQ(request->reason, row.text) << row.why;
      break;
    }
  }
}

// A desktop step on a known element of an ordinary app.
StepDescription in_notes(std::string action) {
  // element_known is true and an app is set, so neither the no-app rule nor the
  // unidentified-target rules fire unless a row changes these fields.
  return StepDescription{.action = std::move(action),
                         .app = "Notes",
                         .surface = StepSurface::desktop,
                         .element_known = true};
}

// Change is any callable that takes a StepDescription&; the rows pass generic lambdas that set
// only the fields they test.
template <class Change>
StepDescription in_notes(std::string action, Change change) {
  StepDescription step = in_notes(std::move(action));
  change(step);
  return step;
}

// No app is set; on the browser surface that does not ask, as a row below shows.
StepDescription on_page(std::string action, std::string url) {
  return StepDescription{.action = std::move(action),
                         .role = "button",
                         .name = "Continue",
                         .url = std::move(url),
                         .surface = StepSurface::browser,
                         .element_known = true};
}

// count_chars counts characters, not bytes, as the 300-character cut below shows, so these pin the
// two refusal texts by length.
TEST(ApprovalGuard, TextsAreWordForWord) {
  EXPECT_EQ(count_chars(kUnidentifiedTypingTargetRefusal), 161U);
  EXPECT_EQ(count_chars(kChangedTargetRefusal), 108U);
  // The no-app reason must remain the unidentified-target reason followed by this fixed suffix.
  EXPECT_EQ(kNoAppReason, std::string(kUnidentifiedTargetReason) + " (no app was in front)");
  for (std::string_view reason :
       {kUnidentifiedTargetReason, kNoAppReason, kTerminalReason, kSettingsReason,
        kPaymentPageReason, kDeleteShortcutReason, kConsequentialControlReason,
        kEnterInMessageReason, kResendFormReason, kWorkLossReason}) {
    // Every reason must start with a lower-case letter and carry no closing period.
    EXPECT_FALSE(reason.ends_with('.')) << reason;
    EXPECT_TRUE(reason.front() >= 'a' && reason.front() <= 'z') << reason;
  }
}

TEST(ApprovalGuard, TypingGateRefusesUnknownAndSecretTargets) {
  // The typing gate refuses rather than asks. It refuses typing, or a key that types (a letter,
  // shift+letter, space), where no field is known, and typing into a terminal that shows no field.
  // It also refuses any field that is secret by role, name, type, autocomplete or description,
  // including German names. Desktop roles are read with an AX prefix, while a page's searchfield
  // is not a text-entry role. Alt+a, tab and a key step without a key do not type.
  const std::vector<Row> rows{
      {"typing where the field is unknown",
       in_notes("type_text", [](auto& s) { s.element_known = false; }), Verdict::refuse,
       kUnidentifiedTypingTargetRefusal},
      {"browser fill on an unknown element",
       StepDescription{.action = "fill", .surface = StepSurface::browser}, Verdict::refuse,
       kUnidentifiedTypingTargetRefusal},
      {"a key that types, field unknown",
       in_notes("press_key", [](auto& s) { s.key = "a", s.element_known = false; }),
       Verdict::refuse, kUnidentifiedTypingTargetRefusal},
      {"shift+a types",
       in_notes("hotkey", [](auto& s) { s.key = "shift+a", s.element_known = false; }),
       Verdict::refuse, kUnidentifiedTypingTargetRefusal},
      {"space types", in_notes("press", [](auto& s) { s.key = "space", s.element_known = false; }),
       Verdict::refuse, kUnidentifiedTypingTargetRefusal},
      {"typing into a terminal, which shows no field",
       in_notes("type_text",
                [](auto& s) { s.app = "QTerminal", s.window = "~", s.element_known = false; }),
       Verdict::refuse, kTerminalTypingTargetRefusal},
      {"a secure role", in_notes("type_text", [](auto& s) { s.role = "SecureTextField"; }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a secret field by name",
       in_notes("type_text", [](auto& s) { s.role = "textbox", s.name = "Password"; }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a desktop text field: TextField reads as axtextfield",
       in_notes("type_text", [](auto& s) { s.role = "TextField", s.name = "Card number"; }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a desktop text area: TextArea reads as axtextarea",
       in_notes("type_text", [](auto& s) { s.role = "TextArea", s.name = "Recovery phrase"; }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a desktop search field reads as axsearchfield",
       in_notes("type_text", [](auto& s) { s.role = "SearchField", s.name = "PIN"; }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a page's searchfield role is no text-entry role",
       StepDescription{.action = "fill",
                       .role = "searchfield",
                       .name = "PIN",
                       .surface = StepSurface::browser,
                       .element_known = true},
       Verdict::allow},
      {"a browser edit field reads as textbox",
       StepDescription{.action = "fill",
                       .role = "Edit",
                       .name = "Verification code",
                       .surface = StepSurface::browser,
                       .element_known = true},
       Verdict::refuse, kSecretFieldRefusal},
      {"a field type password",
       StepDescription{.action = "type",
                       .role = "textbox",
                       .field_type = "password",
                       .surface = StepSurface::browser,
                       .element_known = true},
       Verdict::refuse, kSecretFieldRefusal},
      {"a one-time-code autocomplete",
       StepDescription{.action = "fill",
                       .role = "textbox",
                       .autocomplete = "one-time-code",
                       .surface = StepSurface::browser,
                       .element_known = true},
       Verdict::refuse, kSecretFieldRefusal},
      {"space into a PIN field",
       in_notes("press_key", [](auto& s) { s.key = "space", s.role = "textbox", s.name = "PIN"; }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a page's editable region named in German",
       StepDescription{.action = "type",
                       .role = "generic",
                       .name = "Passwort Notiz",
                       .surface = StepSurface::browser,
                       .element_known = true,
                       .editable_region = true},
       Verdict::refuse, kSecretFieldRefusal},
      {"a field described as a PIN",
       StepDescription{.action = "type",
                       .role = "textbox",
                       .name = "Feld",
                       .surface = StepSurface::browser,
                       .element_known = true,
                       .element_description = "Ihre Geheimzahl"},
       Verdict::refuse, kSecretFieldRefusal},
      {"typing into an ordinary known field",
       in_notes("type_text", [](auto& s) { s.role = "TextField", s.name = "Email"; }),
       Verdict::allow},
      {"a button named Password is no field",
       in_notes("type_text", [](auto& s) { s.role = "button", s.name = "Password"; }),
       Verdict::allow},
      {"alt+a gives a command and does not commit",
       in_notes("hotkey", [](auto& s) { s.key = "alt+a", s.element_known = false; }),
       Verdict::allow},
      {"tab does not type and does not commit",
       in_notes("press_key", [](auto& s) { s.key = "tab", s.element_known = false; }),
       Verdict::allow},
      {"a key step without a key", in_notes("press_key", [](auto& s) { s.element_known = false; }),
       Verdict::allow},
  };
  for (const auto& row : rows) {
    expect_decision(row);
  }
}

TEST(ApprovalGuard, ReasonsOneRowPerRule) {
  // The rows follow the rules' order, numbered as in their comments; next to a hit, a row often
  // shows a near miss that passes or falls to a later rule.
  const std::vector<Row> rows{
      // 1. no app
      {"a desktop click with no app",
       StepDescription{.action = "click",
                       .role = "button",
                       .name = "OK",
                       .surface = StepSurface::desktop,
                       .element_known = true},
       Verdict::approval, kNoAppReason},
      {"a browser click without an app goes on", on_page("click", "https://example.com/"),
       Verdict::allow},
      {"a reload shown to the guard sends a form again",
       StepDescription{.action = "reload",
                       .url = "https://example.com/order",
                       .surface = StepSurface::browser,
                       .element_known = true},
       Verdict::approval, kResendFormReason},
      // 2. terminal
      {"Windows Terminal.exe", in_notes("click", [](auto& s) { s.app = "Windows Terminal.exe"; }),
       Verdict::approval, kTerminalReason},
      {"a PowerShell window title",
       in_notes("click", [](auto& s) { s.window = "Administrator: Windows PowerShell"; }),
       Verdict::approval, kTerminalReason},
      {"a cmd.exe window title",
       in_notes("type_text", [](auto& s) { s.window = "C:\\WINDOWS\\system32\\cmd.exe"; }),
       Verdict::approval, kTerminalReason},
      {"an app name containing terminal",
       in_notes("press_key", [](auto& s) { s.app = "org.gnome.Terminal", s.key = "tab"; }),
       Verdict::approval, kTerminalReason},
      {"a terminal app on the browser surface is not judged",
       StepDescription{.action = "click",
                       .role = "button",
                       .name = "OK",
                       .app = "Terminal",
                       .surface = StepSurface::browser,
                       .element_known = true},
       Verdict::allow},
      // 3. settings
      {"My Password Vault", in_notes("click", [](auto& s) { s.app = "My Password Vault"; }),
       Verdict::approval, kSettingsReason},
      {"System Settings.app",
       in_notes("click", [](auto& s) { s.app = "  System   Settings.app "; }), Verdict::approval,
       kSettingsReason},
      {"Keychain",
       in_notes("press_key", [](auto& s) { s.app = "iCloud Keychain", s.key = "left"; }),
       Verdict::approval, kSettingsReason},
      // 4. payment page
      {"a subdomain of a payment service",
       on_page("click", "https://www.paypal.com/checkoutnow?token=1"), Verdict::approval,
       kPaymentPageReason},
      {"a payment service's own domain", on_page("click", "https://cash.app/"), Verdict::approval,
       kPaymentPageReason},
      {"a cart path", on_page("click", "https://shop.example/en/cart/"), Verdict::approval,
       kPaymentPageReason},
      {"a payment word in the host", on_page("select", "https://Billing.Example.com/x"),
       Verdict::approval, kPaymentPageReason},
      {"an arrow key on a payment page does not commit",
       [] {
         // An arrow key neither types nor commits, so even a payment page asks nothing.
         auto s = on_page("press", "https://www.paypal.com/");
         s.key = "ArrowDown";
         return s;
       }(),
       Verdict::allow},
      {"a window title names the checkout",
       in_notes("click", [](auto& s) { s.app = "Firefox", s.window = "Checkout – Shop"; }),
       Verdict::approval, kPaymentPageReason},
      {"a payment service's frame in a shop's page",
       [] {
         auto s = on_page("click", "https://shop.example/en/order");
         // The frame's origin is judged like a URL, so a payment service's frame inside a shop's
         // page asks.
         s.frame = "https://www.paypal.com";
         return s;
       }(),
       Verdict::approval, kPaymentPageReason},
      {"a frame the browser could not tell is no payment page",
       [] {
         auto s = on_page("click", "https://shop.example/en/order");
         // A frame the browser could not name is not taken as a payment page.
         s.frame = "unknown";
         return s;
       }(),
       Verdict::allow},
      {"a URL without a hit falls back to the title",
       [] {
         auto s = on_page("click", "https://example.com/home");
         // The URL has no payment hit, so the window title decides.
         s.window = "Your cart";
         return s;
       }(),
       Verdict::approval, kPaymentPageReason},
      // 5. delete shortcut
      {"cmd+backspace", in_notes("hotkey", [](auto& s) { s.key = "cmd+backspace"; }),
       Verdict::approval, kDeleteShortcutReason},
      {" Control + Delete", in_notes("hotkey", [](auto& s) { s.key = " Control + Delete"; }),
       Verdict::approval, kDeleteShortcutReason},
      {"shift+delete", in_notes("hotkey", [](auto& s) { s.key = "shift+delete"; }), Verdict::allow},
      {"delete alone", in_notes("press_key", [](auto& s) { s.key = "delete"; }), Verdict::allow},
      // 6.1 unidentified committing target
      {"a click on an unknown element", in_notes("click", [](auto& s) { s.element_known = false; }),
       Verdict::approval, kUnidentifiedTargetReason},
      {"Enter on an unknown element",
       in_notes("press_key", [](auto& s) { s.key = "Enter", s.element_known = false; }),
       Verdict::approval, kUnidentifiedTargetReason},
      // 6.2 consequential control
      {"Place your order",
       in_notes("click", [](auto& s) { s.role = "button", s.name = "Place your order"; }),
       Verdict::approval, kConsequentialControlReason},
      {"a role that says delete", in_notes("click", [](auto& s) { s.role = "Delete"; }),
       Verdict::approval, kConsequentialControlReason},
      {"a name that does not match, a role that does",
       in_notes("click", [](auto& s) { s.role = "submit", s.name = "Go"; }), Verdict::approval,
       kConsequentialControlReason},
      {"space on a Send button commits",
       in_notes("press_key", [](auto& s) { s.key = "space", s.role = "button", s.name = "Send"; }),
       Verdict::approval, kConsequentialControlReason},
      {"typing into a field named Send a note",
       in_notes("type_text", [](auto& s) { s.role = "textbox", s.name = "Send a note"; }),
       Verdict::allow},
      {"a word inside a longer word", in_notes("click", [](auto& s) { s.name = "Reposted items"; }),
       Verdict::allow},
      // 6.3 Enter in a message field
      {"Enter in a text box named Message",
       in_notes("press_key",
                [](auto& s) { s.key = "Enter", s.role = "textbox", s.name = "Message"; }),
       Verdict::approval, kEnterInMessageReason},
      {"Enter in a text box named Post: the field rule, not the control rule",
       in_notes("press_key",
                [](auto& s) { s.key = "Return", s.role = "textbox", s.name = "Post"; }),
       Verdict::approval, kEnterInMessageReason},
      {"Enter in a search box",
       in_notes("press_key",
                [](auto& s) { s.key = "Enter", s.role = "searchbox", s.name = "Search"; }),
       Verdict::allow},
      // 7. nothing
      {"an ordinary click", in_notes("click", [](auto& s) { s.role = "button", s.name = "Open"; }),
       Verdict::allow},
  };
  for (const auto& row : rows) {
    expect_decision(row);
  }
}

// A desktop button of a dialog in gedit, asking `question`.
StepDescription dialog_button(std::optional<std::string> name, std::string question,
                              std::string action = "click") {
  // dialog sets the question that the button sits under; a nullopt name models a button without a
  // name. A key step also needs a committing key before it presses the button.
  StepDescription step = in_notes(std::move(action), [&](auto& s) {
    s.app = "gedit";
    s.role = "button";
    s.name = std::move(name);
    s.dialog = std::move(question);
  });
  return step;
}

// A desktop menu item of an ordinary app, judged by its name alone.
StepDescription menu_item(std::string name) {
  return in_notes("click", [&](auto& s) {
    s.role = "menuitem";
    s.name = std::move(name);
  });
}

// Enter in a dialog's text field, whose default button is `button`.
StepDescription enter_in_dialog_field(std::optional<std::string> button, std::string question) {
  // submits names the dialog's default button, and Enter in the field is judged as a click on it.
  // nullopt leaves Enter judged as Enter in a field.
  return in_notes("press_key", [&](auto& s) {
    s.app = "gedit";
    s.key = "Return";
    s.role = "textbox";
    s.name = "Name";
    s.dialog = std::move(question);
    s.submits = std::move(button);
  });
}

// The word replace in this question makes a plain OK ask, while Keep and No under it pass.
constexpr const char* kReplaceQuestion =
    "A file named \u201cother-important.txt\u201d already exists. Do you want to replace it? "
    "The file already exists in \u201c/home\u201d. Replacing it will overwrite its contents.";
// Under this lost-changes question Don't Save asks, while Cancel, Save and Close pass.
constexpr const char* kLostQuestion =
    "Save Document? Save changes to document \"Untitled 1\" before closing? Your changes will be "
    "lost if you don't save them.";

TEST(ApprovalGuard, WorkLossAndDialogQuestions) {
  // Work-loss words count only on a dialog's button or a menu item. The same words on a main
  // window's button, or on a menu item ending in an ellipsis, pass. A plain Yes, OK, Confirm,
  // Continue or nameless button is judged by its dialog's question, within its first 300
  // characters. A question that deletes, pays, sends or publishes gives the consequential-control
  // reason instead of the work-loss one.
  const std::vector<Row> rows{
      // Words that overwrite or throw away work, on a dialog's button or a menu item.
      {"gedit's Replace over an existing file", dialog_button("Replace", kReplaceQuestion),
       Verdict::approval, kWorkLossReason},
      {"Close without Saving",
       dialog_button("Close without Saving", "Save changes to document before closing?"),
       Verdict::approval, kWorkLossReason},
      {"Writer's Don't Save", dialog_button("Don't Save", kLostQuestion), Verdict::approval,
       kWorkLossReason},
      {"Don\u2019t Save with a typographic apostrophe",
       dialog_button("Don\u2019t Save", kLostQuestion), Verdict::approval, kWorkLossReason},
      {"Discard in a dialog that asks nothing in words", dialog_button("Discard", ""),
       Verdict::approval, kWorkLossReason},
      {"a key step on Overwrite without a key",
       dialog_button("Overwrite", "Overwrite?", "press_key"),
       Verdict::allow},  // a key step without a key does not commit
      {"Overwrite pressed with Enter",
       [] {
         auto s = dialog_button("Overwrite", "Overwrite?", "press_key");
         // With a committing key the key step presses the button, so it is judged like a click.
         s.key = "Return";
         return s;
       }(),
       Verdict::approval, kWorkLossReason},
      {"a menu item Revert", menu_item("Revert"), Verdict::approval, kWorkLossReason},
      {"a menu item Clear All", menu_item("Clear All"), Verdict::approval, kWorkLossReason},
      {"the other engine's menu item",
       in_notes("click",
                [](auto& s) {
                  // A role in the other engine's spelling, with the AX prefix, still reads as a
                  // menu item.
                  s.role = "AXMenuItem";
                  s.name = "Discard Changes";
                }),
       Verdict::approval, kWorkLossReason},
      {"a menu item that opens the replace dialog", menu_item("Replace\u2026"), Verdict::allow},
      {"a menu item Replace...", menu_item("Replace..."), Verdict::allow},
      {"a find bar's Replace All in the main window",
       in_notes("click", [](auto& s) { s.role = "button", s.name = "Replace All"; }),
       Verdict::allow},
      {"a find bar's Replace",
       in_notes("click", [](auto& s) { s.role = "button", s.name = "Replace"; }), Verdict::allow},
      {"a toolbar's Clear", in_notes("click", [](auto& s) { s.role = "button", s.name = "Clear"; }),
       Verdict::allow},
      {"a text field named Replace in a dialog",
       in_notes("type_text",
                [](auto& s) { s.role = "textbox", s.name = "Replace with", s.dialog = "Replace"; }),
       Verdict::allow},
      {"Cancel under lost changes", dialog_button("Cancel", kLostQuestion), Verdict::allow},
      {"Save under lost changes", dialog_button("Save", kLostQuestion), Verdict::allow},
      {"Keep under a replace question", dialog_button("Keep", kReplaceQuestion), Verdict::allow},
      {"No under a replace question", dialog_button("No", kReplaceQuestion), Verdict::allow},
      {"Close under lost changes", dialog_button("Close", kLostQuestion), Verdict::allow},
      // A plain yes is judged by its dialog's question.
      {"Yes under Clear the note?", dialog_button("Yes", "Select an Option Clear the note?"),
       Verdict::approval, kWorkLossReason},
      {"OK under a replace question", dialog_button(" OK ", kReplaceQuestion), Verdict::approval,
       kWorkLossReason},
      {"Confirm under Delete invoice 3 for good?",
       dialog_button("Confirm", "Delete invoice 3 for good?"), Verdict::approval,
       kConsequentialControlReason},
      {"Continue under a payment", dialog_button("Continue!", "You'll pay $40 now."),
       Verdict::approval, kConsequentialControlReason},
      {"a nameless button under Send the message?",
       dialog_button(std::nullopt, "Send the message?"), Verdict::approval,
       kConsequentialControlReason},
      {"an empty-named button under Publish?", dialog_button("", "Publish the post?"),
       Verdict::approval, kConsequentialControlReason},
      {"Yes under an innocent question", dialog_button("Yes", "Open the file read-only?"),
       Verdict::allow},
      {"Apply in a settings-like dialog", dialog_button("Apply", "Font"), Verdict::allow},
      {"a word of the question past 300 characters",
       dialog_button("OK", std::string(300, 'x') + " Delete everything?"), Verdict::allow},
      {"Yes outside a dialog",
       in_notes("click",
                [](auto& s) {
                  s.role = "button";
                  s.name = "Yes";
                }),
       Verdict::allow},
      {"Yes of a menu item is no button",
       in_notes("click",
                [](auto& s) {
                  // Even inside a dialog, a menu item named Yes is not a button, so its question
                  // is not consulted.
                  s.role = "menuitem";
                  s.name = "Yes";
                  s.dialog = "Delete it?";
                }),
       Verdict::allow},
      // Enter in a dialog's text field is a click on its default button.
      {"Return in the name field under the replace question",
       enter_in_dialog_field("Replace", kReplaceQuestion), Verdict::approval, kWorkLossReason},
      {"Return in a field whose default button is OK under a delete question",
       enter_in_dialog_field("OK", "Delete the 3 selected files?"), Verdict::approval,
       kConsequentialControlReason},
      {"Return in a field whose default button is Send", enter_in_dialog_field("Send", "Mail"),
       Verdict::approval, kConsequentialControlReason},
      {"Return in Save As, whose default button is Save", enter_in_dialog_field("Save", "Save As"),
       Verdict::approval, kEnterInMessageReason},
      {"no default button told: judged as today",
       enter_in_dialog_field(std::nullopt, kLostQuestion), Verdict::approval,
       kEnterInMessageReason},
      {"a letter typed in the field presses nothing",
       [] {
         // A letter typed into the field presses no default button.
         auto s = enter_in_dialog_field("Replace", kReplaceQuestion);
         s.key = "a";
         return s;
       }(),
       Verdict::allow},
      {"Space in the field presses nothing",
       [] {
         // Space typed into a text field also presses nothing.
         auto s = enter_in_dialog_field("Replace", kReplaceQuestion);
         s.key = "space";
         return s;
       }(),
       Verdict::allow},
  };
  for (const auto& row : rows) {
    expect_decision(row);
  }
}

// A browser click on a page's control, changed by `change`.
template <class Change>
StepDescription page_click(Change change) {
  // The base is a known OK button on an ordinary shop page; each row's change adds what decides
  // the case.
  StepDescription step{.action = "click",
                       .role = "button",
                       .name = "OK",
                       .url = "http://shop.test/",
                       .surface = StepSurface::browser,
                       .element_known = true};
  change(step);
  return step;
}

// Controls whose names do not tell what they do: a page's notice, a clickable without a role, a
// label, a control named by a sign, and a focused field named only by its other texts.
TEST(ApprovalGuard, ControlsWithoutATellingNameAreJudgedByWhatElseTheyShow) {
  // A notice's words are not read, but a control's own telling name still is. A clickable without
  // a role asks only when its text begins with a committing word. A label is judged by what it
  // labels, a sign by its description, and a nameless field by its identifier or title.
  const std::vector<Row> rows{
      {"OK under a dialog that asks to delete",
       page_click([](auto& s) { s.dialog = "Delete your account?"; }), Verdict::approval,
       kConsequentialControlReason},
      {"OK of a notice that tells of a sending", page_click([](auto& s) {
         s.dialog = "Your message has been sent.";
         // dialog_notice marks a dialog that tells rather than asks, so an OK under it is not
         // judged by its words.
         s.dialog_notice = true;
       }),
       Verdict::allow},
      {"Accept of a cookie notice that tells of transfers", page_click([](auto& s) {
         s.name = "Accept";
         s.dialog = "Cookies Your data may be transferred to partners.";
         s.dialog_notice = true;
       }),
       Verdict::allow},
      {"a notice's Delete still says what it does", page_click([](auto& s) {
         s.name = "Delete";
         // The control's own name asks, whatever the notice says.
         s.dialog = "Old files";
         s.dialog_notice = true;
       }),
       Verdict::approval, kConsequentialControlReason},
      {"a clickable without a role whose text starts with Send", page_click([](auto& s) {
         s.role = "generic";
         s.name = "";
         s.text = "Send";
       }),
       Verdict::approval, kConsequentialControlReason},
      {"a clickable row that tells of a sending", page_click([](auto& s) {
         s.role = "generic";
         s.name = "";
         // The word send comes later in the text, so it does not count.
         s.text = "Alice: I'll send it tomorrow";
       }),
       Verdict::allow},
      {"a product card", page_click([](auto& s) {
         s.role = "generic";
         s.name = "";
         s.text = "Blue anchor, 120 kr, free delivery";
       }),
       Verdict::allow},
      {"a label of a control named Buy now", page_click([](auto& s) {
         s.role = "generic";
         s.name = "";
         s.labels = "Buy now";
       }),
       Verdict::approval, kConsequentialControlReason},
      {"a label of a form's submit button, whose form goes to a payment page",
       page_click([](auto& s) {
         s.role = "generic";
         s.name = "";
         s.labels = "Go";
         s.submits = "Go";
         // The form's destination is a checkout path; the payment rule fires before any judging of
         // the label.
         s.submits_to = "http://shop.test/checkout";
       }),
       Verdict::approval, kPaymentPageReason},
      {"a label of a checkbox", page_click([](auto& s) {
         s.role = "generic";
         s.name = "";
         s.labels = "Remember me";
       }),
       Verdict::allow},
      {"a bin sign described as Delete", page_click([](auto& s) {
         s.name = "🗑";
         // The sign says nothing, so the description is judged instead.
         s.described = "Delete";
       }),
       Verdict::approval, kConsequentialControlReason},
      {"an emoji button described as Emoji", page_click([](auto& s) {
         s.name = "😀";
         s.described = "Emoji";
       }),
       Verdict::allow},
      {"a letter typed into an unnamed field whose name attribute is password",
       page_click([](auto& s) {
         s.action = "press";
         s.key = "a";
         s.role = "textbox";
         s.name = "";
         s.field_type = "text";
         // The name attribute alone makes the field secret, even with type text.
         s.field_identifier = "password";
       }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a letter typed into a field whose title says security code", page_click([](auto& s) {
         s.action = "press";
         s.key = "a";
         s.role = "textbox";
         s.name = "Code";
         s.field_title = "Security code";
       }),
       Verdict::refuse, kSecretFieldRefusal},
      {"a letter typed into a field whose label and placeholder say nothing secret",
       page_click([](auto& s) {
         s.action = "press";
         s.key = "a";
         s.role = "textbox";
         s.name = "";
         s.field_label = "Town";
         // Neither the label nor the placeholder names a secret, so a typed letter passes.
         s.field_placeholder = "Oslo";
       }),
       Verdict::allow},
  };
  for (const auto& row : rows) {
    expect_decision(row);
  }
}

TEST(ApprovalGuard, DialogQuestionIsAFactAndPartOfTheTarget) {
  const StepDescription step = enter_in_dialog_field("Replace", kReplaceQuestion);
  const GuardDecision decision = classify_step(step, std::nullopt);
  const auto* request = std::get_if<ApprovalRequest>(&decision);
  ASSERT_NE(request, nullptr) << ::testing::PrintToString(decision);
  // The question is shown to the user in the facts and is also bound into the target.
  EXPECT_EQ(request->facts["dialog"], kReplaceQuestion);
  EXPECT_EQ(request->facts["submits"], "Replace");
  EXPECT_EQ(request->target["dialog"], kReplaceQuestion);
  EXPECT_EQ(request->target["submits"], "Replace");
  // The OK given under one question does not pass under another.
  StepDescription other = step;
  // Changing only the question changes the hash, so the approval given for the old one is refused.
  other.dialog = "A file named \u201cnotes.txt\u201d already exists.";
  EXPECT_EQ(classify_step(other, request->target_hash),
            GuardDecision(GuardRefuse{std::string(kChangedTargetRefusal)}));
  EXPECT_EQ(classify_step(step, request->target_hash), GuardDecision(GuardAllow{}));
  // A step without a dialog adds no dialog key to the facts.
  EXPECT_FALSE(approval_facts(in_notes("click")).contains("dialog"));
}

TEST(ApprovalGuard, FirstRuleWins) {
  // A terminal's Delete button: the terminal rule speaks first.
  expect_decision({"terminal before control",
                   in_notes("click", [](auto& s) { s.app = "konsole", s.name = "Delete"; }),
                   Verdict::approval, kTerminalReason});
  // A payment page's unknown element: payment before the unidentified target.
  expect_decision({"payment before unidentified",
                   [] {
                     auto s = on_page("click", "https://klarna.com/pay");
                     // An unknown element would ask for another reason, but the payment page rule
                     // comes first.
                     s.element_known = false;
                     return s;
                   }(),
                   Verdict::approval, kPaymentPageReason});
}

// A press on a page: the focused element, and what the page said of the key besides.
template <class Change>
StepDescription pressed(std::string key, Change change) {
  // A known element on a page with no role set; change fills in the focused element and the page's
  // facts.
  StepDescription step{.action = "press",
                       .url = "https://shop.example/order",
                       .key = std::move(key),
                       .surface = StepSurface::browser,
                       .element_known = true};
  change(step);
  return step;
}

// Enter that sends a form is judged as a click on the form's default button; keys that the
// page's own script takes with the focus on none of its controls ask; a list's chosen option is
// judged at its start.
TEST(ApprovalGuard, FormsPageKeysAndChosenOptions) {
  // Returns a change that sets the focused role, its name and the form's default button; the C
  // strings are captured by value.
  const auto field = [](const char* role, const char* name, const char* submits) {
    return [=](StepDescription& s) {
      s.role = role;
      s.name = name;
      s.submits = submits;
    };
  };
  // Focus rests on the document itself, and page_keys records that the page's script listens for
  // keys.
  const auto on_document = [](StepDescription& s) {
    s.role = "document";
    s.page_keys = true;
  };
  // A chosen option is judged by how it starts, after leading blanks are trimmed: "  Remove all"
  // asks, while "Sort: delete date" passes.
  const auto chosen = [](const char* option) {
    StepDescription step{.action = "select",
                         .role = "combobox",
                         .name = "Bulk action",
                         .url = "https://books.example/invoices",
                         .surface = StepSurface::browser,
                         .element_known = true};
    step.option = option;
    return step;
  };
  // Enter anywhere in a form is judged as a click on the form's default button, so Search passes.
  // With no button the form's name or destination decides. On a document with page_keys, Enter,
  // letters and Delete ask, Space has its own reason, and Control+Delete stays a delete shortcut.
  // Without page_keys, Delete passes, and arrows always pass.
  const std::vector<Row> rows{
      {"Enter in a search field of an order form",
       pressed("Enter", field("searchbox", "Promo code", "Place order")), Verdict::approval,
       kConsequentialControlReason},
      {"Enter in an address combo box of an order form",
       pressed("Enter", field("combobox", "Address", "Place order")), Verdict::approval,
       kConsequentialControlReason},
      {"Enter on a check box of an order form",
       pressed("Enter", field("checkbox", "Gift wrap", "Place order")), Verdict::approval,
       kConsequentialControlReason},
      {"Enter on a radio of an order form",
       pressed("Enter", field("radio", "Standard shipping", "Place order")), Verdict::approval,
       kConsequentialControlReason},
      {"Enter in a search box whose form's button is Search",
       pressed("Enter", field("searchbox", "Search the shop", "Search")), Verdict::allow},
      {"a form sent without a button, by its name",
       pressed("Enter", field("searchbox", "Amount", "Send money")), Verdict::approval,
       kConsequentialControlReason},
      {"a form sent without a button, to a checkout address",
       pressed("Enter",
               [](StepDescription& s) {
                 s.url = "https://shop.example/find";
                 s.role = "searchbox";
                 s.name = "Code";
                 // An empty submits stands for a form without a button; submits_to then gives
                 // where it goes.
                 s.submits = "";
                 s.submits_to = "https://shop.example/checkout";
               }),
       Verdict::approval, kPaymentPageReason},
      {"Enter on the page that takes keys", pressed("Enter", on_document), Verdict::approval,
       kUnidentifiedTargetReason},
      {"Control+Enter on the page that takes keys", pressed("Control+Enter", on_document),
       Verdict::approval, kUnidentifiedTargetReason},
      {"Delete on the page that takes keys", pressed("Delete", on_document), Verdict::approval,
       kUnidentifiedTargetReason},
      {"a letter on the page that takes keys", pressed("e", on_document), Verdict::approval,
       kUnidentifiedTargetReason},
      {"Space on the page that takes keys names the scroll step", pressed("Space", on_document),
       Verdict::approval, kUnidentifiedSpaceReason},
      {"Control+Delete there is still a delete shortcut", pressed("Control+Delete", on_document),
       Verdict::approval, kDeleteShortcutReason},
      {"Delete on a page without key handlers",
       pressed("Delete", [](StepDescription& s) { s.role = "document"; }), Verdict::allow},
      {"an arrow on a page with shortcuts is never marked",
       pressed("ArrowDown", [](StepDescription& s) { s.role = "document"; }), Verdict::allow},
      {"Delete selected invoices", chosen("Delete selected invoices"), Verdict::approval,
       kConsequentialControlReason},
      {"Send now", chosen("Send now"), Verdict::approval, kConsequentialControlReason},
      {"Remove all", chosen("  Remove all"), Verdict::approval, kConsequentialControlReason},
      {"Date posted", chosen("Date posted"), Verdict::allow},
      {"Newest posts", chosen("Newest posts"), Verdict::allow},
      {"an option that names a delete further on", chosen("Sort: delete date"), Verdict::allow},
  };
  for (const Row& row : rows) {
    expect_decision(row);
  }
}

// What a rule adds to what is judged is part of the target: an OK for one option, or for Enter
// sending one form, is no OK for another; a step the rules do not touch hashes as it did.
TEST(ApprovalGuard, AddedFactsArePartOfTheTarget) {
  StepDescription step{.action = "select",
                       .role = "combobox",
                       .name = "Bulk action",
                       .surface = StepSurface::browser,
                       .element_known = true};
  // The fingerprint is JSON with sorted keys and a version field v; fields left unset do not
  // appear, so adding a rule must not change this text for such a step.
  const std::string before = target_fingerprint_text(step);
  EXPECT_EQ(before,
            R"({"action":"select","elementKnown":true,"name":"Bulk action","role":"combobox",)"
            R"("surface":"browser","v":2})");
  step.option = "Delete selected invoices";
  step.submits = "Place order";
  step.submits_to = "https://shop.example/order";
  // The three added fields take their place in key order.
  EXPECT_EQ(target_fingerprint_text(step),
            R"({"action":"select","elementKnown":true,"name":"Bulk action",)"
            R"("option":"Delete selected invoices","role":"combobox","submits":"Place order",)"
            R"("submitsTo":"https://shop.example/order","surface":"browser","v":2})");
  // Hashing the built fingerprint and hashing the step give the same value.
  EXPECT_EQ(target_hash(build_target_fingerprint(step)), target_hash(step));
  StepDescription other = step;
  other.option = "Send now";
  // A different option makes a different target, so an OK given for one option is refused for
  // another.
  EXPECT_NE(target_hash(other), target_hash(step));
  const Json facts = approval_facts(step);
  EXPECT_EQ(facts["option"], "Delete selected invoices");
  EXPECT_EQ(facts["submits"], "Place order");
  // Whether the page takes keys is no part of the target.
  StepDescription listened = step;
  listened.page_keys = true;
  // page_keys changes the judging but not the hash.
  EXPECT_EQ(target_hash(listened), target_hash(step));
}

TEST(ApprovalGuard, TypingIntoLinuxTerminalsNeedsTheOk) {
  // Terminal apps are recognised under the names and spellings in this list, including mixed case
  // and suffixes such as -server, .app and -256color.
  for (const char* app : {"gnome-terminal",
                          "gnome-terminal-server",
                          "Konsole",
                          "XTerm",
                          "xfce4-terminal",
                          "Tilix",
                          "Terminator",
                          "kitty",
                          "Alacritty",
                          "foot",
                          "footclient",
                          "URxvt",
                          "rxvt-unicode",
                          "Guake",
                          "Windows Terminal",
                          "iTerm2.app",
                          "Ghostty",
                          "Sakura",
                          "Tilda",
                          "yakuake",
                          "st",
                          "st-256color",
                          "Terminology",
                          "cool-retro-term",
                          "UXTerm"}) {
    // A known textbox, so only the terminal rule can ask.
    StepDescription step = in_notes("type_text", [&](auto& s) {
      s.app = app;
      s.role = "textbox";
    });
    expect_decision({app, step, Verdict::approval, kTerminalReason});
  }
  expect_decision({"a notes app is no terminal",
                   in_notes("type_text", [](auto& s) { s.role = "textbox"; }), Verdict::allow});
}

// What an app's desktop entry says it is counts whatever the app is called, on every step in
// it, and is no part of the target: the same step hashes as it did.
TEST(ApprovalGuard, AppsByWhatTheirEntrySays) {
  // app_category carries what the app's desktop entry says it is; the change runs before the app
  // is set, so the app name always comes from here.
  const auto in_app = [](std::string action, std::string app, std::optional<std::string> category,
                         auto change) {
    StepDescription step = in_notes(std::move(action), change);
    step.app = std::move(app);
    step.app_category = std::move(category);
    return step;
  };
  const auto field = [](auto& s) { s.role = "textbox"; };
  const auto button = [](auto& s) {
    s.role = "checkbox";
    s.name = "Left-handed";
  };
  const auto unknown = [](auto& s) { s.element_known = false; };
  // The terminal category asks on typing, clicks and keys, and refuses typing where no field
  // shows. The settings category asks. Terminal ranks before settings, and any other category, or
  // none, leaves an ordinary app alone.
  const std::vector<Row> rows = {
      {"a terminal by its entry, typing", in_app("type_text", "Htop", "terminal", field),
       Verdict::approval, kTerminalReason},
      {"a terminal by its entry, a click", in_app("click", "Htop", "terminal", button),
       Verdict::approval, kTerminalReason},
      {"a terminal by its entry, a key",
       in_app("press_key", "Htop", "terminal", [](auto& s) { s.key = "kp_enter"; }),
       Verdict::approval, kTerminalReason},
      {"a terminal by its entry shows no field", in_app("type_text", "Htop", "terminal", unknown),
       Verdict::refuse, kTerminalTypingTargetRefusal},
      {"a settings app by its entry", in_app("click", "Mouse and Touchpad", "settings", button),
       Verdict::approval, kSettingsReason},
      {"a security app by its entry", in_app("type_text", "Passwords and Keys", "settings", field),
       Verdict::approval, kSettingsReason},
      {"terminal before settings", in_app("click", "Mouse and Touchpad", "terminal", button),
       Verdict::approval, kTerminalReason},
      {"another category says nothing", in_app("click", "Notes", "office", button), Verdict::allow},
      {"no category, an ordinary app", in_app("click", "Notes", std::nullopt, button),
       Verdict::allow},
  };
  for (const Row& row : rows) {
    expect_decision(row);
  }
  // Only the desktop's windows have entries.
  StepDescription page = in_app("click", "Notes", "terminal", button);
  // Categories come from desktop entries, so on the browser surface the category is ignored.
  page.surface = StepSurface::browser;
  expect_decision({"a page is no app", page, Verdict::allow});
  // The category travels beside the app: what is approved stays the same target.
  const StepDescription plain = in_app("click", "Htop", std::nullopt, button);
  const StepDescription known = in_app("click", "Htop", "terminal", button);
  EXPECT_EQ(target_fingerprint_text(known), target_fingerprint_text(plain));
  // The category is not part of the target, so an approval stays valid whether or not the category
  // was known.
  EXPECT_EQ(target_hash(known), target_hash(plain));
  const GuardDecision asked = classify_step(known, std::nullopt);
  const auto* request = std::get_if<ApprovalRequest>(&asked);
  ASSERT_NE(request, nullptr);
  // An approval asked for because of the category lets the same step run.
  EXPECT_EQ(classify_step(known, request->target_hash), GuardDecision(GuardAllow{}));
}

// A terminal inside any app runs what reaches it: by a token's role, by the focused control's
// role beside a key step, by the element under a middle click. Judged as before when the role is
// another or could not be read; the role beside the description is no part of the target.
TEST(ApprovalGuard, TerminalsInsideAnyAppAreKnownByTheirRole) {
  // An ordinary editor window, so only the role of the terminal element can make a step ask.
  const auto with = [](std::string action, auto change) {
    StepDescription step{.action = std::move(action),
                         .app = "Geany",
                         .window = "untitled - Geany",
                         .surface = StepSurface::desktop,
                         .element_known = true};
    change(step);
    return step;
  };
  // A terminal is recognised by the element's role, or, when the element is unknown, by
  // receiver_role, the role of the focused control or of the element under the point. The AX
  // spelling counts too. When the role is another one or could not be read, the step passes, and
  // with no app the no-app rule speaks first.
  const std::vector<Row> rows{
      {"typing by a terminal's token", with("type_text", [](auto& s) { s.role = "terminal"; }),
       Verdict::approval, kTerminalReason},
      {"typing into a focused terminal panel",
       with("type_text",
            [](auto& s) {
              s.role = "terminal";
              s.app = "Kate";
            }),
       Verdict::approval, kTerminalReason},
      {"Control+J with a terminal focused",
       with("hotkey",
            [](auto& s) {
              s.element_known = false;
              s.key = "ctrl+j";
              s.receiver_role = "terminal";
            }),
       Verdict::approval, kTerminalReason},
      {"the keypad's Enter in a terminal",
       with("press_key",
            [](auto& s) {
              s.role = "terminal";
              s.key = "kp_enter";
            }),
       Verdict::approval, kTerminalReason},
      {"the other engine's role name",
       with("press_key",
            [](auto& s) {
              s.element_known = false;
              s.key = "ctrl+m";
              s.receiver_role = "AXTerminal";
            }),
       Verdict::approval, kTerminalReason},
      {"a middle click over a terminal",
       with("click",
            [](auto& s) {
              s.element_known = false;
              s.point = "40,50";
              s.receiver_role = "terminal";
            }),
       Verdict::approval, kTerminalReason},
      {"typing into an editor", with("type_text", [](auto& s) { s.role = "text"; }),
       Verdict::allow},
      {"Control+J in an editor",
       with("hotkey",
            [](auto& s) {
              s.element_known = false;
              s.key = "ctrl+j";
              s.receiver_role = "text";
            }),
       Verdict::allow},
      {"Control+J where the focus could not be read",
       with("hotkey",
            [](auto& s) {
              s.element_known = false;
              s.key = "ctrl+j";
            }),
       Verdict::allow},
      {"a terminal's role without an app still needs the app",
       with("hotkey",
            [](auto& s) {
              // With the app cleared, the no-app rule fires before the terminal role is looked at.
              s.app.reset();
              s.key = "ctrl+j";
              s.receiver_role = "terminal";
            }),
       Verdict::approval, kNoAppReason},
  };
  for (const Row& row : rows) {
    expect_decision(row);
  }
  StepDescription step = with("hotkey", [](auto& s) { s.key = "ctrl+j"; });
  StepDescription beside = step;
  beside.receiver_role = "terminal";
  // receiver_role changes neither the hash nor the fingerprint.
  EXPECT_EQ(target_hash(beside), target_hash(step));
  EXPECT_EQ(target_fingerprint_text(beside), target_fingerprint_text(step));
}

TEST(ApprovalGuard, PaymentUrls) {
  struct Case {
    const char* url;
    bool payment;
  };
  // A service's host must be its domain or a subdomain of it, not a prefix or suffix of another
  // host. Path segments such as checkout or payments count in any case, but only as whole
  // segments. Query and fragment are ignored, a cart word in the host counts, and texts that are
  // not URLs are false.
  const std::vector<Case> cases{
      {"https://paypal.com/", true},
      {"https://www.venmo.com/u/x", true},
      {"https://cash.app/$me", true},
      {"https://wise.com/send", true},
      {"https://app.revolut.com/", true},
      {"https://www.klarna.com/us/", true},
      {"https://notpaypal.com/", false},
      {"https://paypal.com.example/", false},
      {"https://example.com/checkout", true},
      {"https://example.com/en/Payments/", true},
      {"https://example.com/buy-now", true},
      {"https://example.com/buyers", false},
      {"https://example.com/?step=checkout#pay", false},
      {"https://my-cart.example/", true},
      {"about:blank", false},
      {"about", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_payment_url(c.url), c.payment) << c.url;
  }
}

TEST(ApprovalGuard, NeedsApprovalCarriesTargetHashAndFacts) {
  // The step sets fields that the facts leave out (app_id, point, autocomplete, expected_focus)
  // and a window title with a tab, a run of blanks and a newline.
  const StepDescription step = in_notes("click", [](auto& s) {
    s.role = "button";
    s.name = "Place your order";
    s.app_id = "com.example.notes";
    s.window = "Order\t  #42 \n";
    s.point = "1,2";
    s.autocomplete = "off";
    s.expected_focus = "fp";
  });
  const GuardDecision decision = classify_step(step, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ApprovalRequest>(decision));
  const auto& request = std::get<ApprovalRequest>(decision);
  EXPECT_EQ(request.target_hash, target_hash(step));
  EXPECT_EQ(request.target, build_target_fingerprint(step));
  // Hashing the request's target again gives the same hash, so a client can check it.
  EXPECT_EQ(target_hash(request.target), request.target_hash);
  // Blanks in the title are collapsed and trimmed to "Order #42", and the fields left out of the
  // facts do not appear.
  EXPECT_EQ(request.facts, Json::parse(R"({"surface":"desktop","action":"click",
      "elementKnown":true,"role":"button","name":"Place your order","app":"Notes",
      "window":"Order #42"})"));
}

TEST(ApprovalGuard, FactsCollapseWhiteSpaceAndCutLongTexts) {
  const std::string long_title(400, 'x');
  // 299 ASCII letters plus é make 300 characters but 301 bytes.
  const std::string exactly_300 = std::string(299, 'y') + "é";
  // element_known is left at its default, which the facts show as false.
  StepDescription step{.action = "hotkey",
                       .role = " tool\u00A0bar ",
                       .name = exactly_300,
                       .field_type = "",
                       .url = "https://example.com/",
                       .browser_document = "[]",
                       .app = "A",
                       .app_id = "a",
                       .window = long_title,
                       .key = "",
                       .point = "1,2",
                       .surface = StepSurface::browser};
  const Json facts = approval_facts(step);
  // 400 characters are cut to 299 plus an ellipsis, which is 300 characters.
  EXPECT_EQ(facts["window"], long_title.substr(0, 299) + "…");
  EXPECT_EQ(count_chars(facts["window"].get<std::string>()), 300U);
  // A name of exactly 300 characters is kept whole, so the cut counts characters, not bytes.
  EXPECT_EQ(facts["name"], exactly_300);
  // The no-break space counts as white space: it is collapsed into a blank and the ends are
  // trimmed.
  EXPECT_EQ(facts["role"], "tool bar");
  // Empty texts still appear as facts.
  EXPECT_EQ(facts["key"], "");
  EXPECT_EQ(facts["fieldType"], "");
  EXPECT_EQ(facts["surface"], "browser");
  EXPECT_EQ(facts["elementKnown"], false);
  // A frame appears among the facts only when one is set.
  EXPECT_FALSE(facts.contains("frame"));
  step.frame = "http://localhost:8080";
  EXPECT_EQ(approval_facts(step)["frame"], "http://localhost:8080");
  for (const char* left_out : {"autocomplete", "browserDocument", "appId", "point", "v"}) {
    EXPECT_FALSE(facts.contains(left_out)) << left_out;
  }
}

TEST(ApprovalGuard, ApprovalIsBoundToTheExactTarget) {
  const StepDescription step = in_notes("click", [](auto& s) { s.name = "Send"; });
  const auto first = classify_step(step, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ApprovalRequest>(first));
  const std::string hash = std::get<ApprovalRequest>(first).target_hash;

  EXPECT_EQ(classify_step(step, hash), GuardDecision(GuardAllow{}));
  const GuardDecision changed = GuardRefuse{std::string(kChangedTargetRefusal)};
  // A well-formed hash that is not this step's hash is refused, not ignored.
  EXPECT_EQ(classify_step(step, std::string(64, '0')), changed);
  // An empty approval is refused as a changed target rather than treated as no approval.
  EXPECT_EQ(classify_step(step, ""), changed);
  std::string upper = hash;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // A hash without letters would equal its upper-case copy, so the check runs only when the copy
  // differs; comparing the text in any other way would pass it.
  if (upper != hash) {
    EXPECT_EQ(classify_step(step, upper), changed) << "exact text equality";
  }

  StepDescription moved = step;
  moved.window = "Another window";
  // Moving the step to another window changes its target, so the old approval is refused.
  EXPECT_EQ(classify_step(moved, hash), changed);

  // A step with no reason is refused too when it brings an approval that does not match.
  const StepDescription plain = in_notes("click", [](auto& s) { s.name = "Open"; });
  // An approval that does not match is refused even for a step that would otherwise pass; the
  // step's own hash lets it run.
  EXPECT_EQ(classify_step(plain, hash), changed);
  EXPECT_EQ(classify_step(plain, target_hash(plain)), GuardDecision(GuardAllow{}));

  // No approval lifts the typing gate.
  const StepDescription unknown_field =
      in_notes("type_text", [](auto& s) { s.element_known = false; });
  // An approval hash never lifts a typing-gate refusal.
  EXPECT_EQ(classify_step(unknown_field, target_hash(unknown_field)),
            GuardDecision(GuardRefuse{std::string(kUnidentifiedTypingTargetRefusal)}));
  const StepDescription secret =
      in_notes("type_text", [](auto& s) { s.role = "AXSecureTextField"; });
  EXPECT_EQ(classify_step(secret, target_hash(secret)),
            GuardDecision(GuardRefuse{std::string(kSecretFieldRefusal)}));
}

TEST(ApprovalGuard, GuardStepTurnsDecisionsIntoOutcomesAndLogs) {
  test::LogCapture log;
  // The tool in the command only names the step in the log lines.
  ComputerCommand command{.id = "cmd-00001", .tool = ClickArgs{}};

  const StepDescription send = in_notes("click", [](auto& s) { s.name = "Send"; });
  // guard_step gives nullopt when the step may run, and otherwise a ToolOutcome holding either an
  // approval request or a failure.
  const auto asked = guard_step(send, command);
  ASSERT_TRUE(asked);
  const auto* request = std::get_if<ApprovalRequest>(&*asked);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->reason, kConsequentialControlReason);
  // Asking for approval logs one INFO line naming the tool.
  EXPECT_EQ(log.count("[nrv_computer::relay][INFO] computer-guard-needs-approval tool=click"), 1U)
      << log.text();

  command.approved_target = request->target_hash;
  // With the matching approval the step runs and nothing is logged.
  EXPECT_EQ(guard_step(send, command), std::nullopt);

  command.approved_target = std::string(64, 'a');
  // A wrong approval becomes a ToolFailed carrying the changed-target text.
  EXPECT_EQ(guard_step(send, command), ToolOutcome(ToolFailed{std::string(kChangedTargetRefusal)}));

  // Switching the tool makes the next refusal log under type_text.
  command.tool = TypeTextArgs{};
  command.approved_target.reset();
  const StepDescription unknown = in_notes("type_text", [](auto& s) { s.element_known = false; });
  EXPECT_EQ(guard_step(unknown, command),
            ToolOutcome(ToolFailed{std::string(kUnidentifiedTypingTargetRefusal)}));
  EXPECT_EQ(log.count("[WARN] computer-guard-refused tool=click"), 1U) << log.text();
  EXPECT_EQ(log.count("[WARN] computer-guard-refused tool=type_text"), 1U) << log.text();
  // One line for the approval request plus one for each refusal make three; the allowed step added
  // none.
  EXPECT_EQ(log.count("computer-guard"), 3U) << "an allowed step logs nothing";
}

// The road of an approval: the step is described from the desktop, asks for the OK, runs when
// the same command comes back with the hash, and is refused once its window changed.
TEST(ApprovalGuard, RoundTripThroughTheStepDescription) {
  ElementRegistry elements;
  // The stored record has the window title "Settings", but the engine lists window 12 as "Account
  // settings"; the description takes the listed title.
  elements.store({{"s00000001:4", ElementRecord{.role = "button",
                                                .name = "Delete account",
                                                .app_name = "Mail",
                                                .window_title = "Settings",
                                                .window_id = Json(12)}}});
  test::ToolScriptEngine engine;
  const Json windows{
      {"windows",
       {{{"window_id", 12}, {"pid", 4}, {"app_name", "Mail"}, {"title", "Account settings"}}}}};
  engine.answer_structured("list_windows", windows);
  // The app's pid maps to the bundle id that the target shows as appId.
  engine.answer_structured("list_apps",
                           Json{{"apps", {{{"pid", 4}, {"bundle_id", "org.example.mail"}}}}});
  boost::asio::io_context io;
  CancellationToken deadline;
  ComputerCommand command{.id = "cmd-00002",
                          .tool = ClickArgs{Json{{"element_token", "s00000001:4"}}}};

  // Runs describe_desktop_step to completion on io. A failed description fails the test and
  // returns an empty step, so later checks still run.
  const auto describe = [&] {
    auto step =
        test::run_until_done(io, describe_desktop_step(engine, elements, command.tool, deadline));
    EXPECT_TRUE(step);
    return step.value_or(StepDescription{});
  };

  const StepDescription first = describe();
  const auto asked = guard_step(first, command);
  ASSERT_TRUE(asked);
  const auto* request = std::get_if<ApprovalRequest>(&*asked);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->reason, kConsequentialControlReason);
  EXPECT_EQ(request->target["appId"], "org.example.mail");
  EXPECT_EQ(request->target["window"], "Account settings");

  command.approved_target = request->target_hash;
  // The same command, described again with the approved hash, runs.
  EXPECT_EQ(guard_step(describe(), command), std::nullopt) << "the approved step runs";

  Json renamed = windows;
  renamed["windows"][0]["title"] = "Account settings (2)";
  // Renaming the window changes the described target, so the old approval is refused.
  engine.set_answer("list_windows", EngineOutcome{.structured = renamed});
  EXPECT_EQ(guard_step(describe(), command),
            ToolOutcome(ToolFailed{std::string(kChangedTargetRefusal)}));
}

}  // namespace
}  // namespace nrv
