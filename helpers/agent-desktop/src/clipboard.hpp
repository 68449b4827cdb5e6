#pragma once

// The X CLIPBOARD selection: reading it (text, or whether anything else is offered), owning it
// with a text through a small process of its own, and giving it up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "envelope.hpp"

namespace nrv::desktop {

struct ClipboardLimits {
  // How long the owner of the selection may take to answer one request.
  std::chrono::milliseconds answer_wait{1'200};
  // How long the new owner process may take to confirm that it owns the selection.
  std::chrono::milliseconds handshake_wait{1'500};
};

// The largest text the owner serves (in one piece, without the incremental protocol), and the
// largest that a read takes: a bigger one is an error, never a text cut short.
inline constexpr std::size_t kMaxClipboardText = 4U << 20U;
// The largest picture a read writes out; a bigger one is still found, not written.
inline constexpr std::size_t kMaxClipboardPicture = 64U << 20U;

struct ClipboardContent {
  std::optional<std::string> text;  // UTF-8
  bool found_other = false;         // anything offered besides text
  std::optional<std::string> png;   // the bytes of an offered PNG picture, when asked for
};

// Reads the clipboard; no owner, or an owner without text, is an empty content, not an error.
// An owner that does not answer in time, or a text over kMaxClipboardText, is an error.
std::expected<ClipboardContent, HelperError> read_clipboard(bool want_picture,
                                                            const ClipboardLimits& limits);

// Starts the owner process of `text` and answers its process id once it owns the selection.
std::expected<long, HelperError> own_clipboard(const std::string& text,
                                               const ClipboardLimits& limits);

// Leaves the clipboard without an owner.
std::expected<void, HelperError> clear_clipboard();

}  // namespace nrv::desktop
