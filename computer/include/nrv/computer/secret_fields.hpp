#pragma once

// Tests on the fields that steps act on: whether an element is a secret field (a password,
// one-time code, card number and the like, into which the agent never types), whether a role is
// a text-entry role, and the field and app-name tests the approval guard and the step
// description share.

#include <string>
#include <string_view>

#include "nrv/computer/element_registry.hpp"

namespace nrv {

// The refusal of a typing step into a secret field.
inline constexpr std::string_view kSecretFieldRefusal =
    "Employees never type into password, code or card fields. Ask the person with "
    "computer_request_secret.";

bool is_secret_field(const ElementRecord& record);

// Exactly one of the text-entry roles ("textbox", "combobox", "password", "searchbox",
// "spinbutton", "axtextarea", "axcombobox", "axtextfield", "axsearchfield",
// "axsecuretextfield"); callers pass lower-case text.
bool is_text_entry_role(std::string_view role) noexcept;

// Whether a role or HTML field type (empty when absent) names a field one types text into.
bool targets_text_field(std::string_view role, std::string_view field_type);
// A text field that is not a search or choice field.
bool is_message_field(std::string_view role, std::string_view field_type);

// An app name in the form the guard compares: trimmed, lower-cased, without one trailing ".exe"
// or ".app", runs of white space made single blanks.
std::string normalize_app_name(std::string_view name);

}  // namespace nrv
