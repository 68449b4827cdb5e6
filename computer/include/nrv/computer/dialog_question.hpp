#pragma once

// The question a page's dialog puts, for a control that answers it: the dialog's name, its
// description (aria-describedby) and its own text in tree order (headings, paragraphs, static
// text), as the browser's own accessibility tree gives them, which the page's scripts cannot
// change on their way. Its controls, the labels of its fields, its lists, tables, menus, logs,
// feeds, live regions and the dialogs inside it say nothing of what it asks. A page's box acts as
// the page says whether or not it blocks the rest of the page, so every showing dialog asks, modal
// or not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/guard.hpp"

namespace nrv {

class BrowserSystem;

// The dialog's name, its description and then each of its own texts that neither repeats, white
// space made single blanks, joined by blanks and cut to kDialogQuestionChars.
std::string dialog_question_text(std::string_view name, std::string_view description,
                                 const std::vector<std::string>& texts = {});

// What the dialog that holds a control puts to the person.
struct DialogAsked {
  std::string question;
  // A dialog of a single button whose question asks nothing ("?" nowhere): that button only
  // closes it.
  bool notice = false;

  friend bool operator==(const DialogAsked&, const DialogAsked&) = default;
};

// Whether a dialog of `buttons` buttons with this question is a notice.
bool is_dialog_notice(std::string_view question, std::size_t buttons);

// From the nodes of a frame's accessibility tree (Accessibility.getFullAXTree's "nodes"): what
// the innermost showing dialog (role dialog or alertdialog) that holds a control of this role and
// name asks; nothing when no showing dialog holds one. Absent role or name match any.
std::optional<DialogAsked> dialog_asked_in_tree(const Json& nodes,
                                                const std::optional<std::string>& role,
                                                const std::optional<std::string>& name);

// What the showing dialog of the page `target_id` that holds a control of this role and name
// asks; nothing when no dialog holds one, or the page could not be asked.
boost::asio::awaitable<std::optional<DialogAsked>> dialog_question_of_control(
    BrowserSystem& system, std::uint16_t port, const std::string& target_id,
    const std::optional<std::string>& role, const std::optional<std::string>& name);

}  // namespace nrv
