#pragma once

// The controls of a tab that a person cannot see, as the program's own DevTools connection finds
// them: their roles and names in the page's accessibility tree, which a read's refs carry too, so
// that a read's refs are matched to them all at once rather than looked up one by one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

struct ControlKey {
  std::string role;
  std::string name;
  auto operator<=>(const ControlKey&) const = default;
};

// The hidden controls that the accessibility tree shows (one it leaves out has no ref), as
// hidden_elements_script finds them in the tab's top document. Nothing when the page cannot
// tell: the lookup failed, or more than kHiddenElementsLimit are hidden.
boost::asio::awaitable<std::optional<std::vector<ControlKey>>> hidden_control_keys(
    BrowserSystem& system, std::uint16_t port, std::string target_id);

// A read's refs ({"e1": {"role", "name"}, ...}) matched to the hidden controls: those surely
// hidden (every ref of that role and name is one of them), and those that share their role and
// name with hidden and shown controls alike, which only their boxes can tell apart. Nothing when
// a hidden control of a role the read gives refs to matches no ref: the names are then not alike
// enough to go by.
struct HiddenMatch {
  std::vector<std::string> hidden;
  std::vector<std::string> unsure;
};
std::optional<HiddenMatch> match_hidden_refs(const Json& refs,
                                             const std::vector<ControlKey>& hidden);

}  // namespace nrv
