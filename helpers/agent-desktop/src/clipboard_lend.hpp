#pragma once

// The person's clipboard lent to one paste: what it held is saved before the paste's text goes
// on it, and put back once the paste is in, unless something else took the clipboard meanwhile.
// A clipboard that cannot be read, or that holds something other than text, is never lent: it
// could not be put back.

#include <expected>
#include <optional>
#include <string>

#include "clipboard.hpp"
#include "envelope.hpp"

namespace nrv::desktop {

// Why a clipboard cannot be lent.
enum class LendRefusal { Unreadable, NotText, NotTaken };

class LentClipboard {
 public:
  // Saves the clipboard and puts `text` on it.
  static std::expected<LentClipboard, LendRefusal> lend(const std::string& text,
                                                        const ClipboardLimits& limits = {});
  LentClipboard(LentClipboard&& other) noexcept;
  LentClipboard& operator=(LentClipboard&&) = delete;
  // Gives the clipboard back if not yet done.
  ~LentClipboard();

  // Puts back what was saved (or leaves the clipboard empty when it held nothing), provided it
  // still holds the lent text.
  void give_back();

 private:
  LentClipboard(std::optional<std::string> saved, std::string lent, ClipboardLimits limits)
      : saved_(std::move(saved)), lent_(std::move(lent)), limits_(limits) {}
  std::optional<std::string> saved_;
  std::string lent_;
  ClipboardLimits limits_;
  bool owed_ = true;
};

}  // namespace nrv::desktop
