/*
 * Lends the clipboard to one paste. lend reads the clipboard's text without asking for a picture,
 * refuses a clipboard that cannot be read or offers only non-text, saves that text and then owns
 * the clipboard with the paste's text. The move constructor hands the debt of giving back to the
 * new object, so only one object restores. give_back, which the destructor also calls, restores
 * only while the clipboard still shows the lent text.
 */
#include "clipboard_lend.hpp"

#include <utility>

namespace nrv::desktop {

std::expected<LentClipboard, LendRefusal> LentClipboard::lend(const std::string& text,
                                                              const ClipboardLimits& limits) {
  auto content = read_clipboard(false, limits);
  if (!content) {
    return std::unexpected(LendRefusal::Unreadable);
  }
  // An empty clipboard, with no text and nothing else offered, is still lent: saved_ stays empty,
  // and give_back then clears the clipboard.
  if (!content->text && content->found_other) {
    return std::unexpected(LendRefusal::NotText);
  }
  LentClipboard lent(std::move(content->text), text, limits);
  if (!own_clipboard(text, limits)) {
    // Nothing was put on it: there is nothing to give back.
    lent.owed_ = false;
    return std::unexpected(LendRefusal::NotTaken);
  }
  return lent;
}

LentClipboard::LentClipboard(LentClipboard&& other) noexcept
    : saved_(std::move(other.saved_)),
      lent_(std::move(other.lent_)),
      limits_(other.limits_),
      owed_(std::exchange(other.owed_, false)) {}

LentClipboard::~LentClipboard() { give_back(); }

void LentClipboard::give_back() {
  if (!std::exchange(owed_, false)) {
    return;
  }
  // Someone who copied since owns what is there now.
  const auto now = read_clipboard(false, limits_);
  // A failed read also ends here, so nothing is put back when the clipboard cannot be checked.
  if (!now || now->text != lent_) {
    return;
  }
  if (saved_) {
    (void)own_clipboard(*saved_, limits_);
  } else {
    (void)clear_clipboard();
  }
}

}  // namespace nrv::desktop
