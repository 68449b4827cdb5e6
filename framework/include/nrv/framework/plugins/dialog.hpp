#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nrv/framework/dialog.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// Native message dialogs.
class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  // Shows the dialog on the main thread and returns at once. The answer is true only for the
  // confirming button; a dialog that cannot be shown answers false.
  void message(MessageDialog dialog, std::function<void(bool)> answer) const;

  // Shows the dialog with its own buttons (labels, in this order; the dialog's button set and
  // labels are not used) and returns at once. The answer is the pressed button's index; closing
  // the dialog, Escape, or a dialog that cannot be shown answers none.
  void choose(MessageDialog dialog, std::vector<std::string> buttons,
              std::function<void(DialogChoice)> answer) const;

 private:
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace nrv::framework
