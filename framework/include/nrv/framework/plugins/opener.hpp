#pragma once

#include <filesystem>
#include <string>

#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// Opens addresses and files with the system's programs.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  // With the system's default handler for the address's scheme. Any thread.
  std::expected<void, std::string> open_url(const std::string& url) const;
  // Opens the folder that holds the file, with the file selected. Any thread.
  std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) const;

 private:
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace nrv::framework
