// Which client each message goes to: the answers by the ids given on the way in, the events
// by the sessions each client opened.

#include <algorithm>

#include "browser/pipe_state.hpp"

namespace nrv {

void PipeBrowser::State::from_browser(std::string_view message) {
  auto members = top_level_members(message);
  if (!members) {
    return;
  }
  // An answer to a command carries an id and is routed by it alone; none of the event handling
  // below applies to it.
  if (auto id = id_member(message, *members)) {
    answer(message, *members, *id);
    return;
  }
  const std::optional<std::string> session = string_member(message, *members, "sessionId");
  const std::optional<std::string> method = string_member(message, *members, "method");
  // The target bookkeeping runs before the page handlers below, so a session attached in this very
  // message is already mapped to its page when they look it up.
  if (method && method->starts_with("Target.")) {
    follow_targets(message, *members, *method);
  }
  if (session && method == "Page.javascriptDialogOpening") {
    answer_navigations_held(message, *members, *session);
  }
  if (session && (method == "Page.frameNavigated" || method == "Page.frameStartedNavigating")) {
    follow_main_frame(message, *members, *session, *method);
  }
  // An event in a session that nobody owns goes to every client. One owned by this process goes to
  // its session listeners, and any other goes only to the client that owns it.
  if (session) {
    auto owner = session_owner_.find(*session);
    if (owner == session_owner_.end()) {
      broadcast(message);
      return;
    }
    const int client = owner->second;
    // Attaching or detaching inside an owned session hands the child session to the same owner, so
    // its events follow the parent's.
    if (method == "Target.attachedToTarget" || method == "Target.detachedFromTarget") {
      follow_child_session(message, *members, *method, client);
    }
    if (client == kOwnClient) {
      // The event is parsed only when some listener will read it.
      if (auto event = read_json(message); event && !session_listeners_.empty()) {
        for (auto& listener : session_listeners_) {
          listener(*event);
        }
      }
      return;
    }
    send_to_client(client, std::string(message));
    return;
  }
  // A top-level detach only erases the child session, so the owner passed here is never stored.
  if (method == "Target.detachedFromTarget") {
    follow_child_session(message, *members, *method, kNoClient);
  }
  // Events without a session go to every client and to this process's own listeners too.
  broadcast(message);
  if (!listeners_.empty()) {
    if (auto event = read_json(message)) {
      for (auto& listener : listeners_) {
        listener(*event);
      }
    }
  }
}

// A session opened or closed inside another one belongs to the owner of that one.
void PipeBrowser::State::follow_child_session(std::string_view message,
                                              const std::vector<TopLevelMember>& members,
                                              const std::string& method, int owner) {
  const TopLevelMember* params = find_member(members, "params");
  if (params == nullptr) {
    return;
  }
  auto parsed = read_json(member_text(message, *params));
  if (!parsed || !parsed->is_object()) {
    return;
  }
  const Json* child = json_map_get(*parsed, "sessionId");
  if (child == nullptr || !child->is_string()) {
    return;
  }
  // Any method other than attaching removes the child session; nothing else is recorded.
  if (method == "Target.attachedToTarget") {
    session_owner_[child->get<std::string>()] = owner;
  } else {
    session_owner_.erase(child->get<std::string>());
  }
}

void PipeBrowser::State::answer(std::string_view message,
                                const std::vector<TopLevelMember>& members, std::uint64_t id) {
  // The id looked up is the one from_client gave the command on its way to the browser. The entry
  // is erased before anything else, so a second answer with the same id finds nothing.
  auto found = pending_.find(id);
  if (found == pending_.end()) {
    return;
  }
  const Pending pending = std::move(found->second);
  pending_.erase(found);
  if (pending.client == kOwnClient) {
    auto call = own_calls_.find(id);
    if (call == own_calls_.end()) {
      return;
    }
    auto parsed = read_json(message);
    if (!parsed) {
      // An error's text is its message when that is a string, otherwise the whole error object as
      // JSON.
      call->second->answer = std::unexpected(std::string("the browser's answer is malformed"));
    } else if (const Json* error = json_map_get(*parsed, "error"); error != nullptr) {
      const Json* text = error->is_object() ? json_map_get(*error, "message") : nullptr;
      call->second->answer = std::unexpected(
          text != nullptr && text->is_string() ? text->get<std::string>() : error->dump());
    } else {
      const Json* result = json_map_get(*parsed, "result");
      // An answer with no result is stored as an empty object.
      call->second->answer = result == nullptr ? Json::object() : *result;
      // A session this process opens is its own: its answers and events come back here.
      const Json* session =
          result != nullptr && result->is_object() ? json_map_get(*result, "sessionId") : nullptr;
      if (session != nullptr && session->is_string() &&
          (pending.method == "Target.attachToTarget" ||
           pending.method == "Target.attachToBrowserTarget")) {
        session_owner_[session->get<std::string>()] = kOwnClient;
      }
    }
    // The answer is stored before the timer is cancelled, so it is already set for whatever waits
    // on that timer.
    call->second->timer.cancel();
    return;
  }
  // A navigation is followed even when its client has left, so the page's documents stay current.
  if (pending.method == "Page.navigate") {
    follow_navigation_asked(message, members, pending.session);
  }
  if (pending.client == kNoClient || !clients_.contains(pending.client)) {
    return;
  }
  // A session a client attaches is that client's, so the events in it go to that client alone.
  if (pending.method == "Target.attachToTarget") {
    if (const TopLevelMember* result = find_member(members, "result")) {
      auto parsed = read_json(member_text(message, *result));
      const Json* session =
          parsed && parsed->is_object() ? json_map_get(*parsed, "sessionId") : nullptr;
      if (session != nullptr && session->is_string()) {
        session_owner_[session->get<std::string>()] = pending.client;
      }
    }
  }
  // The browser's id is swapped back for the client's own: a client's id 3 sent as 41 comes back
  // as 41 and leaves as 3. The member exists because id_member found it above.
  send_to_client(pending.client,
                 replace_span(message, *find_member(members, "id"), pending.id_text));
}

void PipeBrowser::State::broadcast(std::string_view message) {
  for (const auto& [number, client] : clients_) {
    send_to_client(number, std::string(message));
  }
}

// Messages without a numeric id or a method string are dropped without an answer.
void PipeBrowser::State::from_client(int number, std::string_view message) {
  auto members = top_level_members(message);
  if (!members) {
    return;
  }
  const std::optional<std::uint64_t> id = id_member(message, *members);
  const std::optional<std::string> method = string_member(message, *members, "method");
  if (!id || !method) {
    return;
  }
  std::optional<std::string> session = string_member(message, *members, "sessionId");
  if (session) {
    // The first client to name a session keeps it, and a later client naming the same session does
    // not take it over.
    session_owner_.try_emplace(*session, number);
  }
  // The global counter never goes back, so commands from different clients that carry the same id
  // never share an entry.
  const std::uint64_t global = next_id_++;
  pending_[global] = Pending{number, std::to_string(*id), *method, session.value_or("")};
  send_to_browser(replace_span(message, *find_member(*members, "id"), std::to_string(global)));
}

// A client that leaves takes its sessions with it, so that nothing it set up in a page (a
// paused request, a handler of dialogs) goes on holding the page.
void PipeBrowser::State::drop_client(int number) {
  auto found = clients_.find(number);
  if (found == clients_.end()) {
    return;
  }
  std::shared_ptr<Client> client = found->second;
  clients_.erase(found);
  // What was queued for it before it left (the answer to its close frame last) is still written.
  client->ending = true;
  // While a write is running, the client lingers until its queue drains or the linger timer fires;
  // otherwise it is closed at once.
  if (client->writing) {
    asio::co_spawn(strand_, linger(shared_from_this(), client), asio::detached);
  } else {
    close_client(client);
  }
  // What it still waits for is answered to nobody.
  for (auto& [id, pending] : pending_) {
    if (pending.client == number) {
      pending.client = kNoClient;
    }
  }
  keep_few_unanswered();
  // Each session the client owned gets a detach command whose answer goes to nobody.
  for (auto it = session_owner_.begin(); it != session_owner_.end();) {
    if (it->second == number) {
      const std::uint64_t global = next_id_++;
      pending_[global] = Pending{kNoClient, {}, "Target.detachFromTarget"};
      send_to_browser(write_json(Json{{"id", global},
                                      {"method", "Target.detachFromTarget"},
                                      {"params", {{"sessionId", it->first}}}}));
      it = session_owner_.erase(it);
    } else {
      ++it;
    }
  }
}

void PipeBrowser::State::forget_unanswered_in(const std::string& session) {
  // Only entries already answered to nobody are dropped; those still awaited by a live client
  // stay.
  std::erase_if(pending_, [&](const auto& entry) {
    return entry.second.client == kNoClient && entry.second.session == session;
  });
}

void PipeBrowser::State::keep_few_unanswered() {
  std::size_t unanswered = std::ranges::count_if(
      pending_, [](const auto& entry) { return entry.second.client == kNoClient; });
  // The oldest go first: ids only grow.
  for (auto it = pending_.begin(); it != pending_.end() && unanswered > limits_.unanswered_kept;) {
    if (it->second.client == kNoClient) {
      it = pending_.erase(it);
      --unanswered;
    } else {
      ++it;
    }
  }
}

}  // namespace nrv
