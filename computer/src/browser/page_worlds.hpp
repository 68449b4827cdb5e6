#pragma once

// The program's own script world in each frame of a page: its looks at the page run there, where
// the page's scripts can neither watch them (a getter of the page's on a property they read) nor
// steer what they find. The page and the program share the document, not their scripts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

// One frame of a target and the program's world in it.
struct FrameWorld {
  std::string frame_id;
  std::int64_t context = 0;
};

// The program's world in every frame of the target that runs in its process, the target's own
// frame first; nothing when the target's frames could not be listed or a world not be made.
boost::asio::awaitable<std::optional<std::vector<FrameWorld>>> own_worlds(
    BrowserSystem& system, std::uint16_t port, const std::string& target);

// The nodes that `resolves` name (DOM.resolveNode's parameters, without a context), each as an
// object of the program's world of the frame it lies in, in the object group `group`; none for a
// node that no world holds.
boost::asio::awaitable<std::vector<std::optional<std::string>>> resolve_in_worlds(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    std::vector<Json> resolves, const std::vector<FrameWorld>& worlds, std::string_view group);

// What `function` gives, called on each object with `argument` (none when null), returned by
// value, all of them together; none where it threw or could not be called.
boost::asio::awaitable<std::vector<std::optional<Json>>> call_on_objects(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    const std::vector<std::string>& objects, const std::string& function, const Json& argument);

// The value of `expression` in each world, promises awaited, all of them together; none where it
// threw.
boost::asio::awaitable<std::vector<std::optional<Json>>> evaluate_in_worlds(
    BrowserSystem& system, std::uint16_t port, const std::string& target,
    const std::vector<FrameWorld>& worlds, const std::string& expression);

}  // namespace nrv
