#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// Runs one process per user: a second launch hands its arguments (program path first) and its
// working folder to the running process and ends with code 0 while the application is built.
// The running process gets them on the main thread.
using SecondInstanceCallback = std::function<void(
    const App& app, const std::vector<std::string>& arguments, const std::filesystem::path& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback on_second_instance);

  std::string_view name() const override { return "single-instance"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  bool has_callback() const noexcept { return static_cast<bool>(on_second_instance_); }

 private:
  SecondInstanceCallback on_second_instance_;
};

}  // namespace nrv::framework
