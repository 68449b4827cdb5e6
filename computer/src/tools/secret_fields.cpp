#include "nrv/computer/secret_fields.hpp"

#include <array>
#include <vector>

#include "nrv/computer/unicode_text.hpp"

namespace nrv {
namespace {

// Matched as whole words of the search text.
constexpr std::array<std::string_view, 42> kSecretFieldWords{
    "password",
    "pass word",
    "passwd",
    "passcode",
    "pass code",
    "passphrase",
    "pass phrase",
    "pwd",
    "secret",
    "api key",
    "private key",
    "access token",
    "auth token",
    "refresh token",
    "otp",
    "totp",
    "one time code",
    "one time password",
    "verification code",
    "security code",
    "sms code",
    "recovery code",
    "backup code",
    "2fa",
    "mfa code",
    "seed phrase",
    "recovery phrase",
    "mnemonic",
    "card number",
    "credit card",
    "debit card",
    "cvv",
    "cvc",
    "account number",
    "routing number",
    "sort code",
    "iban",
    "social security",
    "ssn",
    "tax id",
    "pin",
    "pin code",
};

// Matched anywhere in the search text.
constexpr std::array<std::string_view, 12> kOtherLanguageSecretWords{
    "contraseña", "senha", "mot de passe", "passwort", "kennwort", "wachtwoord",
    "パスワード", "密码",  "密碼",         "验证码",   "비밀번호", "пароль",
};

// How a phrase of another language is found in the search text.
enum class Found {
  whole_words,  // as the English words are: whole words, a blank on each side
  word_end,     // also at the end of a longer word, for languages that join nouns into one word
                // ("Kreditkartennummer" ends with "kartennummer"; "Postleitzahl" ends with none)
  anywhere,     // inside any word, for scripts written without blanks between words
};

struct SecretPhrase {
  std::string_view text;  // lower-case
  Found found;
};

constexpr Found kWhole = Found::whole_words;
constexpr Found kEnd = Found::word_end;
constexpr Found kAnywhere = Found::anywhere;

// The secret fields of forms in the languages people use, by what the field holds. The
// universal words (pin, iban, cvc, cvv, otp, tan and the English ones) are in the English table
// or here once; a phrase needs to be here only where its language writes it its own way. Greek
// is written without accents and with the plain sigma: the search text is folded the same way.
constexpr std::array kLanguageSecretPhrases{
    // Card number.
    SecretPhrase{"kartennummer", kEnd},          // de
    SecretPhrase{"numéro de carte", kWhole},     // fr
    SecretPhrase{"numéro de la carte", kWhole},  // fr
    SecretPhrase{"numero de carte", kWhole},     // fr, without the accent
    SecretPhrase{"número de tarjeta", kWhole},   // es
    SecretPhrase{"numero de tarjeta", kWhole},   // es
    SecretPhrase{"número de la tarjeta", kWhole},
    SecretPhrase{"numero della carta", kWhole},  // it
    SecretPhrase{"numero di carta", kWhole},
    SecretPhrase{"numero carta", kWhole},
    SecretPhrase{"número do cartão", kWhole},  // pt
    SecretPhrase{"numero do cartao", kWhole},
    SecretPhrase{"número de cartão", kWhole},
    SecretPhrase{"kaartnummer", kEnd},    // nl
    SecretPhrase{"numer karty", kWhole},  // pl
    SecretPhrase{"kortnummer", kEnd},     // sv, da, no
    SecretPhrase{"korttinumero", kEnd},   // fi
    SecretPhrase{"kortin numero", kWhole},
    SecretPhrase{"číslo karty", kWhole},  // cs
    SecretPhrase{"номер карты", kWhole},  // ru
    SecretPhrase{"номер банковской карты", kWhole},
    SecretPhrase{"номер картки", kWhole},   // uk
    SecretPhrase{"kart numarası", kWhole},  // tr
    SecretPhrase{"kart no", kWhole},
    SecretPhrase{"αριθμοσ καρτασ", kWhole},  // el
    SecretPhrase{"αριθμοσ τησ καρτασ", kWhole},
    SecretPhrase{"カード番号", kAnywhere},  // ja
    SecretPhrase{"卡号", kAnywhere},        // zh
    SecretPhrase{"卡號", kAnywhere},
    SecretPhrase{"카드번호", kAnywhere},  // ko
    SecretPhrase{"카드 번호", kAnywhere},
    // Security code of a card.
    SecretPhrase{"sicherheitscode", kEnd},  // de
    SecretPhrase{"kartenprüfnummer", kEnd},
    SecretPhrase{"prüfnummer", kWhole},
    SecretPhrase{"code de sécurité", kWhole},  // fr
    SecretPhrase{"code de securite", kWhole},
    SecretPhrase{"cryptogramme", kWhole},
    SecretPhrase{"código de seguridad", kWhole},  // es
    SecretPhrase{"codigo de seguridad", kWhole},
    SecretPhrase{"codice di sicurezza", kWhole},  // it
    SecretPhrase{"código de segurança", kWhole},  // pt
    SecretPhrase{"codigo de seguranca", kWhole},
    SecretPhrase{"beveiligingscode", kEnd},      // nl
    SecretPhrase{"kod bezpieczeństwa", kWhole},  // pl
    SecretPhrase{"säkerhetskod", kEnd},          // sv
    SecretPhrase{"sikkerhedskode", kEnd},        // da
    SecretPhrase{"sikkerhetskode", kEnd},        // no
    SecretPhrase{"turvakoodi", kEnd},            // fi
    SecretPhrase{"turvatunnus", kEnd},
    SecretPhrase{"bezpečnostní kód", kWhole},       // cs
    SecretPhrase{"код безопасности", kWhole},       // ru
    SecretPhrase{"код безпеки", kWhole},            // uk
    SecretPhrase{"güvenlik kodu", kWhole},          // tr
    SecretPhrase{"κωδικοσ ασφαλειασ", kWhole},      // el
    SecretPhrase{"セキュリティコード", kAnywhere},  // ja
    SecretPhrase{"安全码", kAnywhere},              // zh
    SecretPhrase{"安全碼", kAnywhere},
    SecretPhrase{"보안코드", kAnywhere},  // ko
    SecretPhrase{"보안 코드", kAnywhere},
    // PIN.
    SecretPhrase{"geheimzahl", kEnd},  // de
    SecretPhrase{"geheimnummer", kEnd},
    SecretPhrase{"code confidentiel", kWhole},  // fr
    SecretPhrase{"code secret", kWhole},
    SecretPhrase{"pincode", kEnd},        // nl, da, no
    SecretPhrase{"pinkod", kEnd},         // sv
    SecretPhrase{"pinkode", kEnd},        // da, no
    SecretPhrase{"tunnusluku", kEnd},     // fi
    SecretPhrase{"пин код", kWhole},      // ru
    SecretPhrase{"пін код", kWhole},      // uk
    SecretPhrase{"暗証番号", kAnywhere},  // ja
    SecretPhrase{"pin码", kAnywhere},     // zh
    SecretPhrase{"pin碼", kAnywhere},
    SecretPhrase{"个人识别码", kAnywhere},
    SecretPhrase{"핀 번호", kAnywhere},  // ko
    SecretPhrase{"핀번호", kAnywhere},
    // Account number.
    SecretPhrase{"kontonummer", kEnd},         // de, sv, da, no
    SecretPhrase{"numéro de compte", kWhole},  // fr
    SecretPhrase{"numero de compte", kWhole},
    SecretPhrase{"número de cuenta", kWhole},  // es
    SecretPhrase{"numero de cuenta", kWhole},
    SecretPhrase{"numero di conto", kWhole},  // it
    SecretPhrase{"numero del conto", kWhole},
    SecretPhrase{"número da conta", kWhole},  // pt
    SecretPhrase{"numero da conta", kWhole},
    SecretPhrase{"rekeningnummer", kEnd},  // nl
    SecretPhrase{"numer konta", kWhole},   // pl
    SecretPhrase{"numer rachunku", kWhole},
    SecretPhrase{"tilinumero", kEnd},     // fi
    SecretPhrase{"číslo účtu", kWhole},   // cs
    SecretPhrase{"номер счета", kWhole},  // ru
    SecretPhrase{"номер счёта", kWhole},
    SecretPhrase{"номер рахунку", kWhole},        // uk
    SecretPhrase{"hesap numarası", kWhole},       // tr
    SecretPhrase{"αριθμοσ λογαριασμου", kWhole},  // el
    SecretPhrase{"口座番号", kAnywhere},          // ja
    SecretPhrase{"银行账号", kAnywhere},          // zh
    SecretPhrase{"账户号码", kAnywhere},
    SecretPhrase{"帳戶號碼", kAnywhere},
    SecretPhrase{"銀行帳號", kAnywhere},
    SecretPhrase{"계좌번호", kAnywhere},  // ko
    SecretPhrase{"계좌 번호", kAnywhere},
    // Password (besides the words found anywhere: passwort, kennwort, mot de passe and the like).
    SecretPhrase{"hasło", kWhole},  // pl
    SecretPhrase{"hasła", kWhole},
    SecretPhrase{"lösenord", kEnd},     // sv
    SecretPhrase{"adgangskode", kEnd},  // da
    SecretPhrase{"passord", kEnd},      // no
    SecretPhrase{"salasana", kEnd},     // fi
    SecretPhrase{"heslo", kWhole},      // cs
    SecretPhrase{"şifre", kWhole},      // tr
    SecretPhrase{"şifreniz", kWhole},
    SecretPhrase{"parola", kWhole},
    SecretPhrase{"κωδικοσ προσβασησ", kWhole},  // el
    SecretPhrase{"συνθηματικο", kWhole},
    // One-time code.
    SecretPhrase{"einmalcode", kEnd},  // de
    SecretPhrase{"einmalpasswort", kEnd},
    SecretPhrase{"bestätigungscode", kEnd},
    SecretPhrase{"verifizierungscode", kEnd},
    SecretPhrase{"tan", kWhole},
    SecretPhrase{"code à usage unique", kWhole},  // fr
    SecretPhrase{"code de vérification", kWhole},
    SecretPhrase{"code de confirmation", kWhole},
    SecretPhrase{"código de verificación", kWhole},  // es
    SecretPhrase{"codigo de verificacion", kWhole},
    SecretPhrase{"código de un solo uso", kWhole},
    SecretPhrase{"codice di verifica", kWhole},  // it
    SecretPhrase{"codice monouso", kWhole},
    SecretPhrase{"código de verificação", kWhole},  // pt
    SecretPhrase{"codigo de verificacao", kWhole},
    SecretPhrase{"verificatiecode", kEnd},  // nl
    SecretPhrase{"eenmalige code", kWhole},
    SecretPhrase{"kod weryfikacyjny", kWhole},  // pl
    SecretPhrase{"kod jednorazowy", kWhole},
    SecretPhrase{"engångskod", kEnd},  // sv
    SecretPhrase{"verifieringskod", kEnd},
    SecretPhrase{"engangskode", kEnd},  // da, no
    SecretPhrase{"bekræftelseskode", kEnd},
    SecretPhrase{"bekreftelseskode", kEnd},
    SecretPhrase{"kertakäyttökoodi", kEnd},  // fi
    SecretPhrase{"vahvistuskoodi", kEnd},
    SecretPhrase{"ověřovací kód", kWhole},  // cs
    SecretPhrase{"jednorázový kód", kWhole},
    SecretPhrase{"одноразовый код", kWhole},  // ru
    SecretPhrase{"код подтверждения", kWhole},
    SecretPhrase{"одноразовий код", kWhole},  // uk
    SecretPhrase{"код підтвердження", kWhole},
    SecretPhrase{"doğrulama kodu", kWhole},  // tr
    SecretPhrase{"tek kullanımlık kod", kWhole},
    SecretPhrase{"κωδικοσ επαληθευσησ", kWhole},  // el
    SecretPhrase{"κωδικοσ μιασ χρησησ", kWhole},
    SecretPhrase{"確認コード", kAnywhere},  // ja
    SecretPhrase{"認証コード", kAnywhere},
    SecretPhrase{"驗證碼", kAnywhere},  // zh
    SecretPhrase{"动态码", kAnywhere},
    SecretPhrase{"인증번호", kAnywhere},  // ko
    SecretPhrase{"인증 번호", kAnywhere},
    SecretPhrase{"인증 코드", kAnywhere},
};

constexpr std::array<std::string_view, 5> kSecretAutocompleteTokens{
    "cc-csc", "cc-number", "new-password", "one-time-code", "current-password",
};

constexpr std::array<std::string_view, 10> kTextEntryRoles{
    "textbox",    "combobox",   "password",    "searchbox",     "spinbutton",
    "axtextarea", "axcombobox", "axtextfield", "axsearchfield", "axsecuretextfield",
};

// Roles of fields that may hold a secret (besides the secure ones, which always do).
constexpr std::array<std::string_view, 8> kPlainEntryRoles{
    "textbox",    "combobox",   "searchbox",   "spinbutton",
    "axtextarea", "axcombobox", "axtextfield", "axsearchfield",
};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  for (std::string_view item : set) {
    if (item == text) {
      return true;
    }
  }
  return false;
}

std::vector<char32_t> decode_all(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = decode_utf8(text, at);
    chars.push_back(ch.code);
    at += ch.length;
  }
  return chars;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Greek as it is written in capitals, where the accents are left off and a final sigma is
// the plain one: lower-case Greek folded to that form, so that both spellings read the same.
std::string fold_accents(std::string_view lower) {
  std::string out;
  out.reserve(lower.size());
  for (std::size_t at = 0; at < lower.size();) {
    const Utf8Char ch = decode_utf8(lower, at);
    char32_t c = ch.code;
    switch (c) {
      case U'ά':
        c = U'α';
        break;
      case U'έ':
        c = U'ε';
        break;
      case U'ή':
        c = U'η';
        break;
      case U'ί':
      case U'ϊ':
      case U'ΐ':
        c = U'ι';
        break;
      case U'ό':
        c = U'ο';
        break;
      case U'ύ':
      case U'ϋ':
      case U'ΰ':
        c = U'υ';
        break;
      case U'ώ':
        c = U'ω';
        break;
      case U'ς':
        c = U'σ';
        break;
      default:
        out.append(lower, at, ch.length);
        at += ch.length;
        continue;
    }
    append_utf8(out, c);
    at += ch.length;
  }
  return out;
}

// The field's texts as lower-case words between single blanks, camel case split apart
// ("cardNumber" reads as " card number ").
std::string search_text(const ElementRecord& record) {
  std::string joined;
  for (const auto* part : {&record.name, &record.label, &record.placeholder, &record.identifier,
                           &record.description, &record.value, &record.autocomplete}) {
    if (part->has_value() && !(*part)->empty()) {
      if (!joined.empty()) {
        joined.push_back(' ');
      }
      joined += **part;
    }
  }

  const std::vector<char32_t> chars = decode_all(joined);
  std::vector<char32_t> split;
  split.reserve(chars.size() * 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (i >= 1 && is_unicode_uppercase(c)) {
      const char32_t before = chars[i - 1];
      const bool after_lower = i + 1 < chars.size() && is_unicode_lowercase(chars[i + 1]);
      if (is_unicode_lowercase(before) || is_unicode_numeric(before) ||
          (is_unicode_uppercase(before) && after_lower)) {
        split.push_back(U' ');
      }
    }
    split.push_back(c);
  }

  std::string words;
  bool in_word = false;
  for (char32_t c : split) {
    if (is_unicode_alphanumeric(c)) {
      if (!in_word && !words.empty()) {
        words.push_back(' ');
      }
      append_utf8(words, c);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return " " + fold_accents(unicode_lower(words)) + " ";
}

bool holds_phrase(std::string_view text, const SecretPhrase& phrase) {
  const std::string folded = fold_accents(phrase.text);
  switch (phrase.found) {
    case Found::whole_words:
      return text.find(" " + folded + " ") != std::string_view::npos;
    case Found::word_end:
      return text.find(folded + " ") != std::string_view::npos;
    case Found::anywhere:
      return text.find(folded) != std::string_view::npos;
  }
  return false;
}

}  // namespace

bool is_text_entry_role(std::string_view role) noexcept { return one_of(role, kTextEntryRoles); }

bool is_secret_field(const ElementRecord& record) {
  if (record.kind) {
    const std::string kind = unicode_lower(trim_unicode(*record.kind));
    if (kind == "axsecuretextfield" || kind == "password") {
      return true;
    }
  }

  const std::string role = record.role ? unicode_lower(trim_unicode(*record.role)) : "";
  if (role == "password" || role == "axsecuretextfield") {
    return true;
  }
  if (!one_of(role, kPlainEntryRoles)) {
    return false;  // buttons, links and the like never hold a secret
  }

  if (record.autocomplete) {
    const std::string tokens = unicode_lower(*record.autocomplete);
    std::size_t at = 0;
    while (at < tokens.size()) {
      const Utf8Char ch = decode_utf8(tokens, at);
      if (is_unicode_white_space(ch.code)) {
        at += ch.length;
        continue;
      }
      std::size_t end = at;
      while (end < tokens.size()) {
        const Utf8Char next = decode_utf8(tokens, end);
        if (is_unicode_white_space(next.code)) {
          break;
        }
        end += next.length;
      }
      if (one_of(std::string_view(tokens).substr(at, end - at), kSecretAutocompleteTokens)) {
        return true;
      }
      at = end;
    }
  }

  const std::string text = search_text(record);
  for (std::string_view word : kSecretFieldWords) {
    std::string padded;
    padded.reserve(word.size() + 2);
    padded.push_back(' ');
    padded += word;
    padded.push_back(' ');
    if (text.find(padded) != std::string::npos) {
      return true;
    }
  }
  for (std::string_view fragment : {"password", "passcode", "passphrase"}) {
    if (text.find(fragment) != std::string::npos) {
      return true;
    }
  }
  for (std::string_view word : kOtherLanguageSecretWords) {
    if (text.find(word) != std::string::npos) {
      return true;
    }
  }
  for (const SecretPhrase& phrase : kLanguageSecretPhrases) {
    if (holds_phrase(text, phrase)) {
      return true;
    }
  }
  return false;
}

bool targets_text_field(std::string_view role, std::string_view field_type) {
  static constexpr std::array<std::string_view, 14> kTextRoles{
      "edit",        "input",         "textbox",         "textarea",          "combobox",
      "searchbox",   "textfield",     "spinbutton",      "text field",        "axtextarea",
      "axtextfield", "axsearchfield", "securetextfield", "axsecuretextfield",
  };
  static constexpr std::array<std::string_view, 7> kTextTypes{
      "tel", "url", "text", "email", "search", "number", "password",
  };
  const std::string lower_role = unicode_lower(role);
  if (one_of(lower_role, kTextRoles) || lower_role.find("secure") != std::string::npos) {
    return true;
  }
  return one_of(unicode_lower(field_type), kTextTypes);
}

bool is_message_field(std::string_view role, std::string_view field_type) {
  static constexpr std::array<std::string_view, 4> kSearchRoles{"combobox", "searchbox",
                                                                "searchfield", "axsearchfield"};
  if (one_of(unicode_lower(role), kSearchRoles) || unicode_lower(field_type) == "search") {
    return false;
  }
  return targets_text_field(role, field_type);
}

std::string normalize_app_name(std::string_view name) {
  std::string lower = unicode_lower(trim_unicode(name));
  if (lower.ends_with(".exe") || lower.ends_with(".app")) {
    lower.resize(lower.size() - 4);
  }
  return collapse_white_space(lower);
}

}  // namespace nrv
