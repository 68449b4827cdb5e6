#pragma once

// The question a page's modal dialog puts, for a control that answers it: the dialog's name and
// its description (aria-describedby), as the browser's own accessibility tree gives them, which
// the page's scripts cannot change on their way. A dialog that is not modal (a cookie banner)
// puts no question: the page goes on behind it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/guard.hpp"

namespace nrv {

class BrowserSystem;

// The dialog's name and description, white space made single blanks, joined by a blank and cut
// to kDialogQuestionChars.
std::string dialog_question_text(std::string_view name, std::string_view description);

// The question of the open modal dialog (role dialog or alertdialog) of the page `target_id`
// that holds a control of this role and name; nothing when no modal dialog holds one, or the
// page could not be asked.
boost::asio::awaitable<std::optional<std::string>> modal_dialog_question(
    BrowserSystem& system, std::uint16_t port, const std::string& target_id,
    const std::optional<std::string>& role, const std::optional<std::string>& name);

}  // namespace nrv
