#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nrv::framework {

// A native message dialog. The answer reaches a callback; no one waits for the dialog.
struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, OkCancel, YesNo };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
  // Custom labels for the confirming and the cancelling button.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  // Label of the window the dialog belongs to; absent: no parent.
  std::optional<std::string> parent;
};

// The answer of a dialog with its own list of buttons: the index of the pressed button, in the
// order given; none when the dialog was closed (window manager's close, Escape) without one.
using DialogChoice = std::optional<std::size_t>;

}  // namespace nrv::framework
