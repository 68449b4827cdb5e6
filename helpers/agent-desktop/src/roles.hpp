#pragma once

// Element roles in the engine's vocabulary: the lower-case web-style names that its secret-field
// test and its guards read ("textbox", "password", "button", ...). AT-SPI's own names ("password
// text", "push button") never leave the helper: a password field reported under AT-SPI's name
// would not be seen as secret, and the assistant could type into it.

#include <string_view>

#include <atspi/atspi-constants.h>

namespace nrv::desktop {

// The role of an element, given its AT-SPI role and whether it holds the "editable" state (AT-SPI
// gives multi-line text boxes and static text the same role).
std::string_view web_role(AtspiRole role, bool editable);

// The rule for which elements get refs: those a person can act on (controls, links) or read
// (text and headings that carry a name).
bool role_gets_ref(std::string_view role, bool has_name);

// Whether a person acts on elements of this role (a control, a link), rather than reads them.
bool role_is_actable(std::string_view role);

// Roles whose text the person types into: their text is reported as the value, except a
// password's, which is never reported.
bool role_holds_typed_text(std::string_view role);

// The field type that find reports for a typing target ("text", "password", ...), or empty.
std::string_view field_type_of(std::string_view role);

}  // namespace nrv::desktop
