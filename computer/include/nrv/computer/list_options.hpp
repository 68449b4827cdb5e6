#pragma once

// The options of a list (a select element), read from its markup as the page writes it.

#include <optional>
#include <string>
#include <string_view>

namespace nrv {

// The label of the option that choosing `chosen` selects: the first whose value, else whose
// label, is that text (as the helper's select matches them); its label trimmed. Nothing when no
// option is so named.
std::optional<std::string> chosen_option_label(std::string_view markup, std::string_view chosen);

}  // namespace nrv
