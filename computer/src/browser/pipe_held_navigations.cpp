// A page that warns before it is left (its "beforeunload" handler asks) holds a navigation that a
// client asked for until the warning is answered: the browser answers the client's
// Page.navigate only then, and a client waiting on that answer (the helper, which handles one
// command at a time) waits out its own time limit (30 s) with every later command behind it. The
// client's navigation is answered at once as held by the warning; the warning stays open for the
// next step to answer, and the browser's own answer, when it comes, goes to nobody.

#include "browser/pipe_state.hpp"
#include "nrv/computer/browser_page.hpp"

namespace nrv {

void PipeBrowser::State::answer_navigations_held(std::string_view message,
                                                 const std::vector<TopLevelMember>& members,
                                                 const std::string& session) {
  const TopLevelMember* params = find_member(members, "params");
  if (params == nullptr) {
    return;
  }
  const auto parsed = read_json(member_text(message, *params));
  if (!parsed || !parsed->is_object() ||
      json_map_get_str(*parsed, "type") != std::optional<std::string>("beforeunload")) {
    return;
  }
  const auto page = session_target_.find(session);
  if (page == session_target_.end()) {
    return;
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Pending& pending = it->second;
    const auto asked_on =
        pending.session.empty() ? session_target_.end() : session_target_.find(pending.session);
    const bool held = pending.client != kOwnClient && pending.client != kNoClient &&
                      pending.method == "Page.navigate" && asked_on != session_target_.end() &&
                      asked_on->second == page->second;
    if (!held) {
      ++it;
      continue;
    }
    // The id is the client's own, digits only; the session is the one it asked in.
    const Json error{{"code", -32000}, {"message", std::string(kNavigationHeldByWarning)}};
    send_to_client(pending.client, "{\"id\":" + pending.id_text +
                                       ",\"error\":" + write_json(error) +
                                       ",\"sessionId\":" + write_json(Json(pending.session)) + "}");
    it = pending_.erase(it);
  }
}

}  // namespace nrv
