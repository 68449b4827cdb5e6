// A page that opens a tab from a click or a key: the browser puts the new tab in front and holds
// its answer for the input event that opened it (for a click, for good), so a client waiting on
// that event would wait out its own time limit (the helper's: 30 s) though the page took it. The
// event is answered for the browser once the page it went to has opened a tab; the browser's own
// answer, should it come later, goes to nobody.

#include "browser/pipe_state.hpp"
#include "nrv/computer/browser_page.hpp"

namespace nrv {

namespace {

// The params of an event, when they are an object.
std::optional<Json> params_of(std::string_view message,
                              const std::vector<TopLevelMember>& members) {
  const TopLevelMember* params = find_member(members, "params");
  if (params == nullptr) {
    return std::nullopt;
  }
  auto parsed = read_json(member_text(message, *params));
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

void PipeBrowser::State::follow_targets(std::string_view message,
                                        const std::vector<TopLevelMember>& members,
                                        const std::string& method) {
  if (method != "Target.attachedToTarget" && method != "Target.targetCreated" &&
      method != "Target.detachedFromTarget" && method != "Target.targetDestroyed") {
    return;
  }
  const std::optional<Json> params = params_of(message, members);
  if (!params) {
    return;
  }
  if (method == "Target.detachedFromTarget") {
    if (std::optional<std::string> session = json_map_get_str(*params, "sessionId")) {
      session_target_.erase(*session);
      // Nothing more is answered in it.
      forget_unanswered_in(*session);
    }
    return;
  }
  if (method == "Target.targetDestroyed") {
    if (std::optional<std::string> target = json_map_get_str(*params, "targetId")) {
      known_pages_.erase(*target);
      std::lock_guard guard(shared_mutex_);
      documents_.forget(*target);
    }
    return;
  }
  const Json* info = json_map_get(*params, "targetInfo");
  if (info == nullptr || !info->is_object()) {
    return;
  }
  const std::optional<std::string> target = json_map_get_str(*info, "targetId");
  if (!target) {
    return;
  }
  if (method == "Target.attachedToTarget") {
    if (std::optional<std::string> session = json_map_get_str(*params, "sessionId")) {
      session_target_[*session] = *target;
    }
  }
  if (json_map_get_str(*info, "type") != std::optional<std::string>("page") ||
      !known_pages_.insert(*target).second) {
    return;
  }
  const std::optional<std::string> opener = json_map_get_str(*info, "openerId");
  if (opener && !opener->empty()) {
    answer_input_of_opener(*opener);
  }
}

void PipeBrowser::State::answer_input_of_opener(const std::string& opener) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& pending = it->second;
    auto page =
        pending.session.empty() ? session_target_.end() : session_target_.find(pending.session);
    const bool input_to_opener = pending.client != kOwnClient && pending.client != kNoClient &&
                                 pending.method.starts_with("Input.dispatch") &&
                                 page != session_target_.end() && page->second == opener;
    if (!input_to_opener) {
      ++it;
      continue;
    }
    // The id is the client's own, digits only; the session is the one it asked in.
    send_to_client(pending.client, "{\"id\":" + pending.id_text + ",\"result\":{},\"sessionId\":" +
                                       write_json(Json(pending.session)) + "}");
    it = pending_.erase(it);
  }
}

}  // namespace nrv
