#pragma once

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

}  // namespace nrv::framework
