#include "element_target.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "command_line.hpp"
#include "commands.hpp"
#include "ref_store.hpp"

namespace nrv::desktop {

HelperError stale_ref_error(std::string_view ref) {
  return helper_error(
      "STALE_REF",
      fmt::format("The element {} is no longer there as it was read: its window closed or it "
                  "changed.",
                  ref),
      "Read the window again and use a ref from that read.");
}

std::expected<ElementTarget, HelperError> resolve_ref(XDesktop& desktop, std::string_view session,
                                                      std::string_view ref,
                                                      Clock::time_point deadline) {
  std::optional<RefTarget> stored;
  {
    // The store's lock is held only for the look-up: other commands of the session go on.
    auto store = RefStore::open(default_state_folder(), session);
    if (!store) {
      return std::unexpected(store.error());
    }
    stored = store->find(ref);
  }
  if (!stored) {
    return std::unexpected(stale_ref_error(ref));
  }
  auto id = parse_window_id(stored->window);
  if (!id) {
    return std::unexpected(stale_ref_error(ref));
  }
  auto window = desktop.window(*id);
  if (!window || window->pid.value_or(0) != stored->pid) {
    return std::unexpected(stale_ref_error(ref));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (auto connected = connect_accessibility(
          std::clamp(left, std::chrono::milliseconds(1), kAccessibilityCallLimit));
      !connected) {
    return std::unexpected(connected.error());
  }
  auto frame = frame_of(*window);
  if (!frame) {
    return std::unexpected(frame.error().code == "ELEMENT_TREE_UNAVAILABLE" ? stale_ref_error(ref)
                                                                            : frame.error());
  }
  AccessiblePtr element = element_at_path(frame->get(), stored->path);
  if (!element) {
    return std::unexpected(stale_ref_error(ref));
  }
  ElementNode node = read_element(element.get(), stored->path);
  if (node.role != stored->role || node.name != stored->name) {
    return std::unexpected(stale_ref_error(ref));
  }
  return ElementTarget{std::move(*window), std::move(element), std::move(node)};
}

}  // namespace nrv::desktop
