#pragma once

#include <functional>
#include <string>

#include "nrv/framework/notification.hpp"
#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// Desktop notifications.
class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  // Returns at once from any thread; the notification is shown from the main thread and a
  // failure reaches on_failure there.
  void show(Notification notification, std::function<void(const std::string&)> on_failure) const;

 private:
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace nrv::framework
