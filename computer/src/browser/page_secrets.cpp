// A tab's secret fields, found over the program's own DevTools sessions: the page's and one for
// each frame that runs apart from it.

#include "browser/page_secrets.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "browser/page_veil.hpp"
#include "browser/page_worlds.hpp"
#include "browser/secret_look.hpp"
#include "nrv/base/json.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

using namespace secret_look;

// The program's worlds in a target's frames, and the nodes its field searches find. The two ask
// nothing of each other (neither follows the page's tree, nor lets anything go), so their rounds
// go together.
asio::awaitable<
    std::pair<std::optional<std::vector<FrameWorld>>, std::optional<std::vector<std::int64_t>>>>
worlds_and_fields(BrowserSystem& system, std::uint16_t port, std::string target) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (own_worlds(system, port, target) && field_candidates(system, port, target));
  co_return std::pair(std::move(std::get<0>(both)), std::move(std::get<1>(both)));
}

// The objects made for the look are let go, and the tree is no longer followed: a page that
// changes all the time would otherwise send every change to the program.
std::vector<DevtoolsCall> look_ends() {
  return {{"Runtime.releaseObjectGroup", Json{{"objectGroup", std::string(kObjectGroup)}}},
          {"DOM.disable", Json::object()}};
}

// Reads every target's fields into `found`; false when any part could not be read.
// `page_let_go`: the page's own objects were let go with the look's last round.
asio::awaitable<bool> read_targets(BrowserSystem& system, std::uint16_t port,
                                   const std::string& page, SecretsFor use,
                                   const std::vector<std::string>& also, PageSecrets& found,
                                   bool& reflected, bool& page_let_go) {
  std::vector<FrameTarget> targets{{page, ""}};
  for (FrameTarget& frame : system.frame_targets(port, page)) {
    targets.push_back(std::move(frame));
  }
  std::vector<TargetLook> looks;
  const bool picture = use == SecretsFor::picture;
  for (const FrameTarget& target : targets) {
    auto both = co_await worlds_and_fields(system, port, target.target_id);
    std::optional<std::vector<FrameWorld>>& worlds = both.first;
    const std::optional<std::vector<std::int64_t>>& nodes = both.second;
    if (!worlds || !nodes) {
      co_return false;
    }
    TargetLook look{target.target_id, ViewMap{}, std::move(*worlds)};
    if (!target.holder_id.empty() && picture) {
      // Another site's frame: its view shows in its holder's, through its frame element.
      const auto holder = std::find_if(looks.begin(), looks.end(), [&](const TargetLook& known) {
        return known.target == target.holder_id;
      });
      if (holder == looks.end()) {
        co_return false;
      }
      std::optional<ViewMap> map =
          co_await frame_map(system, port, *holder, target.target_id, look.worlds, reflected);
      if (!map) {
        co_return false;
      }
      look.map = *map;
    }
    bool read = false;
    if (nodes->size() > kFieldsAskedOneByOne) {
      read = co_await read_whole_tree(system, port, look, use, found, reflected);
    } else {
      read = co_await read_found_fields(system, port, look, *nodes, use, found, reflected);
    }
    if (!read) {
      co_return false;
    }
    looks.push_back(std::move(look));
  }
  if (picture) {
    const std::vector<std::string> searches = copy_searches(found.values);
    for (const TargetLook& look : looks) {
      const bool covered = co_await cover_copies(system, port, look, searches, found);
      if (!covered) {
        co_return false;
      }
      const bool in_tree = co_await cover_copies_in_tree(system, port, look, found.values, found);
      if (!in_tree) {
        co_return false;
      }
    }
    // The picture is taken once every frame has been painted with its secret fields
    // transparent.
    const std::string painted = painted_frame_expression();
    for (const TargetLook& look : looks) {
      (void)co_await evaluate_in_worlds(system, port, look.target, look.worlds, painted);
    }
  }
  // The view's width and the caller's expressions are asked in the same round as the page's
  // objects are let go: nothing of the look needs them after that.
  const std::int64_t own = looks.front().worlds.front().context;
  std::vector<std::string> expressions{"innerWidth"};
  expressions.insert(expressions.end(), also.begin(), also.end());
  std::vector<DevtoolsCall> last;
  for (const std::string& expression : expressions) {
    last.push_back({"Runtime.evaluate", Json{{"expression", expression},
                                             {"contextId", own},
                                             {"returnByValue", true},
                                             {"awaitPromise", true}}});
  }
  for (DevtoolsCall& end : look_ends()) {
    last.push_back(std::move(end));
  }
  const std::vector<std::expected<Json, std::string>> answers =
      co_await system.page_commands(port, page, std::move(last));
  page_let_go = true;
  const std::optional<Json> width = answers.empty() ? std::nullopt : evaluated_value(answers[0]);
  if (!width || !width->is_number()) {
    co_return false;
  }
  found.view_width = width->get<double>();
  for (std::size_t i = 0; i < also.size(); ++i) {
    found.also.push_back(i + 1 < answers.size() ? evaluated_value(answers[i + 1]) : std::nullopt);
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::expected<PageSecrets, SecretsUnknown>> page_secrets(
    BrowserSystem& system, std::uint16_t port, std::string target_id, SecretsFor use,
    std::vector<std::string> also) {
  PageSecrets found;
  bool reflected = false;
  bool page_let_go = false;
  const bool read =
      co_await read_targets(system, port, target_id, use, also, found, reflected, page_let_go);
  std::vector<std::string> targets;
  if (!page_let_go) {
    targets.push_back(target_id);
  }
  for (const FrameTarget& frame : system.frame_targets(port, target_id)) {
    targets.push_back(frame.target_id);
  }
  for (const std::string& target : targets) {
    (void)co_await system.page_commands(port, target, look_ends());
  }
  if (!read) {
    co_return std::unexpected(reflected ? SecretsUnknown::reflected : SecretsUnknown::unreadable);
  }
  // The tab list shows the pages' titles and addresses, where a page may copy a secret.
  system.remember_secrets(port, found.values);
  co_return found;
}

}  // namespace nrv
