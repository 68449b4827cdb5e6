#pragma once

// What a read of the page shows the assistant: the helper's snapshot with the values of secret
// fields left out, cut at a line with a note when it is longer than an answer may be.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/base/json.hpp"

namespace nrv {

// Stands where a secret field's value would be: that it holds something, never what.
inline constexpr std::string_view kSecretValueHidden = "(filled; hidden: a secret field)";

// The page's filled fields, other than password inputs (the browser masks those itself):
// [{value, type, autocomplete, id, name, placeholder, label, title}], looking through shadow
// roots and same-origin frames.
extern const std::string_view kFilledFieldsScript;

// The values held by the fields of that list that the secret-field test classes as secret.
std::vector<std::string> secret_field_values(const Json& fields);

// The snapshot with the value of every secret field replaced by kSecretValueHidden, and the
// lines under it (the value's own text, a list's options) left out. A field is secret when its
// role and name make it one, or when it holds one of `secret_values`.
std::string hide_secret_values(std::string_view snapshot,
                               const std::vector<std::string>& secret_values);

// The text whole when it has at most `limit` characters; else its lines up to the last one
// that fits with the note saying where it was cut, of how many, and how to reach what is past
// the cut.
std::string cut_page_text(std::string_view text, std::size_t limit);

}  // namespace nrv
