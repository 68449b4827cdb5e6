/*
 * Tests the text checks run on screen elements and key presses. is_secret_field decides from an
 * element record's kind, role and text fields whether it holds a secret, including labels in many
 * languages. is_text_entry_role, targets_text_field and is_message_field sort fields, and
 * normalize_app_name tidies application names. forbidden_shortcut, shortcut_refusal,
 * canonical_modifier and the combo readers judge key combinations. Each test is a table of cases
 * checked in a loop, with the case's reason or input printed on failure.
 */
#include "nrv/computer/secret_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nrv/computer/shortcuts.hpp"

namespace nrv {
namespace {

// In these rows, a password or secure kind wins even with the button role, and a password or
// secure role counts. Buttons and role-less records never count. Otherwise words are matched in
// the name, placeholder, identifier, autocomplete, label, description and value. Words are split
// at camel case, punctuation and blanks, so "2FA" becomes "2 fa" and misses. "Spinner" does not
// match pin, and autocomplete tokens must match whole.
TEST(SecretField, DecidesByTheFirstRuleThatApplies) {
  struct Case {
    ElementRecord record;
    bool secret;
    const char* why;
  };
  const std::vector<Case> cases{
      {{.role = "button", .kind = " Password "}, true, "kind decides whatever the role"},
      {{.kind = "AXSecureTextField"}, true, "secure kind without a role"},
      {{.role = "password"}, true, "password role"},
      {{.role = " AXSecureTextField "}, true, "secure role, trimmed and lower-cased"},
      {{.role = "button", .name = "Password"}, false, "buttons never are"},
      {{.name = "Password"}, false, "no role"},
      {{.role = "textbox", .placeholder = "Enter your PIN"}, true, "the word pin"},
      {{.role = "textbox", .name = "Spinner speed"}, false, "pin inside a word"},
      {{.role = "AXTextField", .identifier = "cardNumber"}, true, "camel case split"},
      {{.role = "textbox", .name = "2FA"}, false, "2FA splits to 2 fa"},
      {{.role = "textbox", .name = "2fa"}, true, "2fa as a word"},
      {{.role = "combobox", .autocomplete = "shipping cc-number"}, true, "autocomplete token"},
      {{.role = "combobox", .autocomplete = "shipping cc-numbers"}, false, "whole tokens only"},
      {{.role = "textbox", .autocomplete = "ONE-TIME-CODE"}, true, "tokens lower-cased"},
      {{.role = "textbox", .label = "Mot de passe"}, true, "French"},
      {{.role = "textbox", .label = "Пароль"}, true, "Russian, Unicode lower-casing"},
      {{.role = "textbox", .name = "ログインパスワード"}, true, "Japanese inside a word"},
      {{.role = "searchbox", .name = "Search"}, false, "plain search"},
      {{.role = "textbox", .name = "newPasswordConfirm"}, true, "password inside a word"},
      {{.role = "spinbutton", .description = "Your IDNumber"}, false, "ID Number is no secret"},
      {{.role = "textbox", .identifier = "IBANField"}, true, "IBAN Field"},
      {{.role = "textbox", .name = "API-Key"}, true, "punctuation separates words"},
      {{.role = "textbox", .name = "Name", .value = "my secret"}, true, "the value is read"},
      {{.role = "textbox", .name = "Shopping list"}, false, "nothing secret"},
      {{.role = "axtextarea", .name = "Seed   phrase"}, true, "runs of blanks collapse"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_secret_field(c.record), c.secret) << c.why;
  }
}

// Labels of secret fields in the languages people use, each read as a field's name, and look-
// alikes of the same languages that stay open.
TEST(SecretField, KnowsSecretFieldsInOtherLanguages) {
  // Each label must count as secret both as a name and as a description alone.
  const std::vector<std::string> secret{
      // card number
      "Kartennummer", "Kreditkartennummer", "Numéro de carte", "NUMERO DE CARTE",
      "Número de tarjeta", "Numero della carta", "Número do cartão", "Kaartnummer", "Numer karty",
      "Kortnummer", "Korttinumero", "Číslo karty", "Номер карты", "Номер картки", "Kart numarası",
      "Αριθμός κάρτας", "ΑΡΙΘΜΟΣ ΚΑΡΤΑΣ", "カード番号", "银行卡号", "카드 번호",
      // security code
      "Sicherheitscode", "Code de sécurité", "Cryptogramme visuel", "Código de seguridad",
      "Codice di sicurezza", "Código de segurança", "Beveiligingscode", "Kod bezpieczeństwa",
      "Säkerhetskod", "Sikkerhedskode", "Sikkerhetskode", "Turvakoodi", "Bezpečnostní kód",
      "Код безопасности", "Код безпеки", "Güvenlik kodu", "Κωδικός ασφαλείας", "セキュリティコード",
      "安全码", "보안 코드", "CVC-Code",
      // PIN
      "Geheimzahl", "PIN-Nummer", "Code confidentiel", "Pincode", "Pinkod", "Pinkode", "Tunnusluku",
      "PIN-код", "ПІН-код", "暗証番号", "PIN码", "핀 번호",
      // account number and IBAN
      "Kontonummer", "Numéro de compte", "Número de cuenta", "Numero di conto", "Número da conta",
      "Rekeningnummer", "Numer rachunku", "Tilinumero", "Číslo účtu", "Номер счёта",
      "Номер рахунку", "Hesap numarası", "Αριθμός λογαριασμού", "口座番号", "银行账号", "계좌번호",
      "IBAN-Nummer",
      // password
      "Passwort", "Passwort Notiz", "Mot de passe", "Contraseña", "Wachtwoord", "Hasło", "Lösenord",
      "Adgangskode", "Passord", "Salasana", "Heslo", "Şifre", "Parola", "Пароль",
      "Κωδικός πρόσβασης", "パスワード", "密码", "비밀번호",
      // one-time code
      "Einmalcode", "Bestätigungscode", "TAN", "Code de vérification", "Código de verificación",
      "Codice di verifica", "Código de verificação", "Verificatiecode", "Kod weryfikacyjny",
      "Engångskod", "Engangskode", "Vahvistuskoodi", "Ověřovací kód", "Код подтверждения",
      "Код підтвердження", "Doğrulama kodu", "Κωδικός επαλήθευσης", "確認コード", "验证码",
      "인증번호"};
  // Several of these share beginnings with secret words, such as "Pinnwand", "Kontoinhaber",
  // "Tanzschule" and "Kartenansicht", so matching cannot rest on a prefix. Each is also checked
  // under the searchbox role.
  const std::vector<std::string> open{"Postleitzahl",
                                      "Kartenansicht",
                                      "Suche",
                                      "Kontoinhaber",
                                      "Telefonnummer",
                                      "Pinnwand",
                                      "Code postal",
                                      "Numéro de téléphone",
                                      "Código postal",
                                      "Numero di telefono",
                                      "Kaartweergave",
                                      "Numer telefonu",
                                      "Postnummer",
                                      "Postinumero",
                                      "Číslo domu",
                                      "Номер телефона",
                                      "Поиск",
                                      "Kart sahibi",
                                      "Αναζήτηση",
                                      "検索",
                                      "搜索",
                                      "검색",
                                      "Palabra clave",
                                      "Tanzschule",
                                      "Kartenzahl",
                                      "Benutzername",
                                      "Nom d'utilisateur"};
  for (const std::string& label : secret) {
    EXPECT_TRUE(is_secret_field({.role = "textbox", .name = label})) << label;
    // Named by a description alone (a page's aria-describedby, a desktop tooltip).
    EXPECT_TRUE(is_secret_field({.role = "textbox", .description = label})) << label;
  }
  for (const std::string& label : open) {
    EXPECT_FALSE(is_secret_field({.role = "textbox", .name = label})) << label;
    EXPECT_FALSE(is_secret_field({.role = "searchbox", .name = label})) << label;
  }
}

TEST(FieldTests, TellTextEntryAndMessageFields) {
  // Roles match only in lower case: "TextBox" fails below, so callers must lower-case first.
  for (const char* role :
       {"textbox", "combobox", "password", "searchbox", "spinbutton", "axtextarea", "axcombobox",
        "axtextfield", "axsearchfield", "axsecuretextfield"}) {
    EXPECT_TRUE(is_text_entry_role(role)) << role;
  }
  EXPECT_FALSE(is_text_entry_role("TextBox"));
  EXPECT_FALSE(is_text_entry_role("button"));

  // Either argument can mark a text field, e.g. the role "MySecureThing" or the hint "EMAIL" given
  // alone.
  EXPECT_TRUE(targets_text_field("Edit", ""));
  EXPECT_TRUE(targets_text_field("Text Field", ""));
  EXPECT_TRUE(targets_text_field("MySecureThing", ""));
  EXPECT_TRUE(targets_text_field("", "EMAIL"));
  EXPECT_FALSE(targets_text_field("button", "checkbox"));
  EXPECT_TRUE(is_message_field("textarea", ""));
  EXPECT_FALSE(is_message_field("ComboBox", ""));
  // A textbox hinted as search is not a message field, and a textarea is.
  EXPECT_FALSE(is_message_field("textbox", "search"));
  EXPECT_FALSE(is_message_field("button", ""));

  // Trims, lower-cases and collapses blanks and tabs, then strips one trailing .exe or .app.
  // "notes.exe.exe" keeps one suffix, and "X Terminal .exe" loses the blank left before it as
  // well.
  EXPECT_EQ(normalize_app_name("  Google   Chrome.EXE "), "google chrome");
  EXPECT_EQ(normalize_app_name("Visual\tStudio Code.app"), "visual studio code");
  EXPECT_EQ(normalize_app_name("notes.exe.exe"), "notes.exe");
  EXPECT_EQ(normalize_app_name("X Terminal .exe"), "x terminal");
}

// The key is trimmed and case-insensitive, modifier order does not matter, and repeated modifiers
// count once. The modifier set must match the rule exactly, so an extra one misses. Modifiers must
// already be canonical ("alt" misses), and a missing key never matches.
TEST(ForbiddenShortcut, FollowsTheTable) {
  struct Case {
    std::optional<std::string> key;
    std::vector<std::string_view> modifiers;
    std::optional<std::string_view> label;
  };
  const std::vector<Case> cases{
      {" Q ", {"ctrl", "cmd"}, "lock-screen"},
      {"Backspace", {"option", "cmd"}, "delete-immediately"},
      {"esc", {"option", "cmd"}, "force-quit-dialog"},
      {"eject", {"cmd", "ctrl"}, "restart"},
      {"power", {"ctrl", "cmd", "ctrl"}, "restart"},  // repeats count once
      {"q", {"shift", "cmd"}, "log-out"},
      {"delete", {"shift", "cmd"}, "empty-trash"},
      {"power", {"option", "cmd"}, "sleep"},
      {"forwarddelete", {"ctrl", "option"}, "secure-attention"},
      {"delete", {"ctrl", "option"}, "secure-attention"},
      {"eject", {"ctrl", "option", "cmd"}, "shut-down"},
      {"q", {"option", "shift", "cmd"}, "log-out"},
      {"delete", {"option", "shift", "cmd"}, "empty-trash"},
      {"power", {}, "sleep"},
      {"power", {"shift"}, std::nullopt},
      {"q", {"ctrl", "shift", "cmd"}, std::nullopt},  // more modifiers than the rule
      {"del", {"ctrl", "option"}, std::nullopt},      // unknown to the key pattern
      {"F13", {}, std::nullopt},
      {"q", {"alt", "cmd"}, std::nullopt},  // modifiers must be canonical already
      {std::nullopt, {"ctrl", "cmd"}, std::nullopt},
      {"+", {"ctrl", "cmd"}, std::nullopt},
      {"=", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forbidden_shortcut(c.key, c.modifiers), c.label) << c.key.value_or("(none)");
  }
  // The refusal text turns the label's dashes into spaces.
  EXPECT_EQ(shortcut_refusal("force-quit-dialog"),
            "That shortcut would force quit dialog, which employees never do.");
}

TEST(CanonicalModifier, MapsTheFloorsNames) {
  // Trims and ignores case, and maps the symbol keys as well. "win" and plain keys give nullopt.
  EXPECT_EQ(canonical_modifier(" Command "), "cmd");
  EXPECT_EQ(canonical_modifier("SUPER"), "cmd");
  EXPECT_EQ(canonical_modifier("⌥"), "option");
  EXPECT_EQ(canonical_modifier("Alt"), "option");
  EXPECT_EQ(canonical_modifier("⌃"), "ctrl");
  EXPECT_EQ(canonical_modifier("⇧"), "shift");
  EXPECT_EQ(canonical_modifier("win"), std::nullopt);
  EXPECT_EQ(canonical_modifier("q"), std::nullopt);
}

// The last key is lower-cased and a blank becomes "space". Text counts as typed when at most shift
// accompanies a printable key, or for the paste combos ctrl, meta or cmd with v (shift allowed)
// and shift with Insert. Tab, control characters, ctrl+alt+v and copy combos do not count.
TEST(KeyTexts, ReadTheLastKeyOfACombination) {
  struct Case {
    std::string combo;
    std::string last;
    bool enter;
    bool enter_or_space;
    bool types_text;
  };
  const std::vector<Case> cases{
      {"ctrl+shift+T", "t", false, false, false},
      {"shift+T", "t", false, false, true},
      {"Enter", "enter", true, true, false},
      {"ctrl+Return", "return", true, true, false},
      {"NumpadEnter", "numpadenter", true, true, false},
      {"ctrl++", "+", false, false, false},
      {"+", "+", false, false, true},
      {"", "", false, false, false},
      {"shift+ ", "space", false, true, true},
      {"Spacebar", "spacebar", false, true, true},
      {"win+d", "d", false, false, false},
      {" +a", "a", false, false, true},  // an empty part before is no modifier
      {"é", "é", false, false, true},
      {"\x7F", "\x7F", false, false, false},
      {"tab", "tab", false, false, false},
      // The paste keys put text in as typing does.
      {"Control+v", "v", false, false, true},
      {"ctrl+Shift+V", "v", false, false, true},
      {"Meta+v", "v", false, false, true},
      {"cmd+v", "v", false, false, true},
      {"Shift+Insert", "insert", false, false, true},
      {"ctrl+alt+v", "v", false, false, false},
      {"Control+c", "c", false, false, false},
      {"Control+Insert", "insert", false, false, false},
      {"Insert", "insert", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_key_of_combo(c.combo), c.last) << c.combo;
    EXPECT_EQ(is_enter_key(c.combo), c.enter) << c.combo;
    EXPECT_EQ(is_enter_or_space(c.combo), c.enter_or_space) << c.combo;
    EXPECT_EQ(combo_types_text(c.combo), c.types_text) << c.combo;
  }
}

}  // namespace
}  // namespace nrv
