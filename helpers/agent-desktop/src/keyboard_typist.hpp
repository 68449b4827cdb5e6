#pragma once

// Typing characters as key events. Each character is looked up in the keyboard map of the active
// XKB group (with the level its modifiers give, Caps Lock included); a character that is on no
// key gets a spare keycode of its own for the whole text, because clients re-read a changed map
// late and a keycode re-mapped in the middle of a text would type the wrong character. Borrowed
// keycodes are written to a state file before they change, so a run that is killed is mended by
// the next one on the same display: the record is kept under the name of the display's X server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "envelope.hpp"
#include "nrv/base/unique_fd.hpp"

using Display = struct _XDisplay;

namespace nrv::desktop {

// How long clients get to read the borrowed map before it is put back.
inline constexpr std::chrono::milliseconds kRestorePause{400};

// A keycode lent to the text and what it gave before.
struct BorrowedKey {
  unsigned keycode = 0;
  std::vector<unsigned long> keysyms;  // empty: the key gave nothing
};

struct KeyStroke {
  unsigned keycode = 0;
  bool shift = false;
};

class KeyboardTypist {
 public:
  // Looks up the characters of `text` (which holds no control character but "\n") and borrows
  // the keycodes they need, for as long a start of the text as the spare keys allow (all of it
  // unless it has very many different characters that are on no key). Holds the keyboard lock
  // of `state_folder` (which must be the user's own and private) until dropped, and first
  // restores what an earlier run left borrowed on this display.
  static std::expected<KeyboardTypist, HelperError> prepare(
      Display* display, const std::u32string& text, const std::filesystem::path& state_folder,
      std::chrono::milliseconds restore_pause = kRestorePause);
  KeyboardTypist(KeyboardTypist&&) noexcept;
  KeyboardTypist& operator=(KeyboardTypist&&) = delete;
  // Puts the borrowed keycodes back after the pause.
  ~KeyboardTypist();

  // Sends the key events of the characters and waits until the server has them.
  void type(const std::u32string& characters);

  // How many characters from the start of the text this typist can type.
  std::size_t prefix() const { return prefix_; }

 private:
  KeyboardTypist() = default;
  void restore();

  Display* display_ = nullptr;
  UniqueFd lock_;
  std::filesystem::path record_;
  std::string server_;  // the name of the display's X server its record is kept under
  std::chrono::milliseconds restore_pause_{};
  std::map<char32_t, KeyStroke> strokes_;
  std::vector<BorrowedKey> borrowed_;
  unsigned shift_keycode_ = 0;
  std::size_t prefix_ = 0;
};

// Puts back at once the keys a typist has lent, for the alarm that ends an overrunning command:
// a helper that ends by itself never leaves them lent. Does nothing when none are lent.
void give_back_lent_keys_now();

}  // namespace nrv::desktop
