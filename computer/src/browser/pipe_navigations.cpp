// The documents of each page's main frame and the navigations clients asked for, as the pipe
// hears them (main_frame_documents.hpp tells why).

#include "browser/pipe_state.hpp"
#include "nrv/computer/browser_page.hpp"

namespace nrv {

namespace {

std::optional<Json> object_member(std::string_view message,
                                  const std::vector<TopLevelMember>& members,
                                  std::string_view name) {
  const TopLevelMember* member = find_member(members, name);
  if (member == nullptr) {
    return std::nullopt;
  }
  auto parsed = read_json(member_text(message, *member));
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

void PipeBrowser::State::follow_main_frame(std::string_view message,
                                           const std::vector<TopLevelMember>& members,
                                           const std::string& session, const std::string& method) {
  const auto page = session_target_.find(session);
  if (page == session_target_.end()) {
    return;
  }
  const std::optional<Json> params = object_member(message, members, "params");
  if (!params) {
    return;
  }
  // A page's main frame has the page's own id; the frames in it navigate apart.
  const std::optional<std::string> own_frame(page->second);
  if (method == "Page.frameStartedNavigating") {
    const std::optional<std::string> loader = json_map_get_str(*params, "loaderId");
    if (json_map_get_str(*params, "frameId") == own_frame && loader && !loader->empty()) {
      std::lock_guard guard(shared_mutex_);
      documents_.began(page->second, *loader);
    }
    return;
  }
  const Json* frame = json_map_get(*params, "frame");
  if (frame == nullptr || !frame->is_object() || json_map_get_str(*frame, "id") != own_frame) {
    return;
  }
  const std::optional<std::string> loader = json_map_get_str(*frame, "loaderId");
  if (loader && !loader->empty()) {
    std::lock_guard guard(shared_mutex_);
    documents_.shown(page->second, *loader);
  }
}

void PipeBrowser::State::follow_navigation_asked(std::string_view message,
                                                 const std::vector<TopLevelMember>& members,
                                                 const std::string& session) {
  const auto page = session_target_.find(session);
  if (page == session_target_.end()) {
    return;
  }
  // A navigation within the document has no loader, and one the browser refused began none.
  const std::optional<Json> result = object_member(message, members, "result");
  const std::optional<std::string> loader =
      result ? json_map_get_str(*result, "loaderId") : std::nullopt;
  if (loader && !loader->empty()) {
    std::lock_guard guard(shared_mutex_);
    documents_.asked(page->second, *loader);
  }
}

}  // namespace nrv
