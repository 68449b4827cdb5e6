#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/framework/plugin.hpp"

namespace nrv::framework {

// The link-scheme plugin. Its schemes come from the built-in configuration ("deep-link":
// {"desktop": {"schemes": [...]}}). It keeps the current link list: set at its start from the
// process's own arguments, replaced by a second launch that carries a link.
class DeepLinkPlugin final : public Plugin {
 public:
  static constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

  std::string_view name() const override { return "deep-link"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  const std::vector<std::string>& schemes() const noexcept { return schemes_; }

  // The argument rule: exactly two arguments (the program path and one more) whose second is
  // an absolute URL of a configured scheme make that URL the current link list and emit
  // "deep-link://new-url" with it as a one-element array. Anything else changes nothing.
  // Returns whether it matched.
  bool handle_arguments(const std::vector<std::string>& arguments);

  std::expected<std::vector<std::string>, std::string> current_links() const;

  // Makes this program the current user's handler of the scheme.
  std::expected<void, std::string> register_scheme(const std::string& scheme) const;

 private:
  WeakApp app_;
  std::shared_ptr<Backend> backend_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

// The lower-case scheme of a text that parses as an absolute URL, or nothing. Only the parts
// that decide whether an absolute URL parses at all are checked: the scheme, and for a URL with
// an authority its host and port.
std::optional<std::string> absolute_url_scheme(std::string_view text);

}  // namespace nrv::framework
