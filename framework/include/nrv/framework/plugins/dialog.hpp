#pragma once

#include <functional>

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

 private:
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace nrv::framework
