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
  return " " + unicode_lower(words) + " ";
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
  std::string out;
  out.reserve(lower.size());
  bool in_space = false;
  for (std::size_t at = 0; at < lower.size();) {
    const Utf8Char ch = decode_utf8(lower, at);
    if (is_unicode_white_space(ch.code)) {
      if (!in_space) {
        out.push_back(' ');
      }
      in_space = true;
    } else {
      out.append(lower, at, ch.length);
      in_space = false;
    }
    at += ch.length;
  }
  return out;
}

}  // namespace nrv
