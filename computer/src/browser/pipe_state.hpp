#pragma once

// What a browser started with its pipe holds: the pipe to the browser, the endpoint its clients
// connect to, and which client each message goes to. Everything but the few members under the
// mutex is touched on the strand only.

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/browser_pipe.hpp"
#include "browser/devtools_message.hpp"
#include "browser/main_frame_documents.hpp"
#include "nrv/base/json.hpp"
#include "nrv/base/unique_fd.hpp"

namespace nrv {

namespace asio = boost::asio;
using asio::ip::tcp;

// Messages answered to this process's own connection, and messages to nobody (answers of
// clients that left).
inline constexpr int kOwnClient = 0;
inline constexpr int kNoClient = -1;

// What a client's navigation that a page's warning before leaving holds is answered with.
inline constexpr std::string_view kNavigationHeldByWarning =
    "The page warns before it is left; the navigation waits for that warning's answer.";

class PipeBrowser::State : public std::enable_shared_from_this<State> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  State(const asio::any_io_executor& executor, pid_t pid, UniqueFd pidfd, UniqueFd to_browser,
        UniqueFd from_browser, tcp::acceptor acceptor, std::string key, EndpointLimits limits)
      : limits_(limits),
        strand_(asio::make_strand(executor)),
        pid_(pid),
        exited_(strand_, pidfd.release()),
        to_browser_(strand_, to_browser.release()),
        from_browser_(strand_, from_browser.release()),
        acceptor_(std::move(acceptor)),
        key_(std::move(key)),
        port_(acceptor_.local_endpoint().port()),
        spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

  void begin() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_browser(self), asio::detached);
    asio::co_spawn(strand_, accept_clients(self), asio::detached);
    asio::co_spawn(strand_, reap(self), asio::detached);
  }

  BrowserEndpoint endpoint() const { return {port_, key_}; }
  std::uint64_t accept_calls() const { return accept_calls_.load(); }
  std::uint64_t other_users_refused() const { return other_users_refused_.load(); }
  pid_t pid() const { return pid_; }
  bool running() const {
    std::lock_guard guard(shared_mutex_);
    return running_;
  }
  void set_browser_id(const std::string& id) {
    std::lock_guard guard(shared_mutex_);
    browser_id_ = id;
  }
  std::string browser_id() const {
    std::lock_guard guard(shared_mutex_);
    return browser_id_;
  }
  NavigationAsked navigation_asked() const {
    std::lock_guard guard(shared_mutex_);
    return documents_.last_asked();
  }

  void add_event_listener(std::function<void(const Json&)> listener) {
    asio::post(strand_, [self = shared_from_this(), listener = std::move(listener)]() mutable {
      self->listeners_.push_back(std::move(listener));
    });
  }

  void add_session_event_listener(std::function<void(const Json&)> listener) {
    asio::post(strand_, [self = shared_from_this(), listener = std::move(listener)]() mutable {
      self->session_listeners_.push_back(std::move(listener));
    });
  }

  void close() {
    asio::post(strand_, [self = shared_from_this()] { self->shut("closed"); });
  }

  asio::awaitable<std::expected<Json, std::string>> command(std::string method, Json params,
                                                            std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_, own_command(self, std::move(method), std::move(params), timeout),
        asio::use_awaitable);
  }

  asio::awaitable<std::expected<Json, std::string>> session_command(
      std::string session, std::string method, Json params, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        own_command(self, std::move(method), std::move(params), timeout, std::move(session)),
        asio::use_awaitable);
  }

  asio::awaitable<std::size_t> commands_awaited() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(strand_, count_pending(self), asio::use_awaitable);
  }

  asio::awaitable<std::vector<std::expected<Json, std::string>>> session_commands(
      std::string session, std::vector<DevtoolsCall> calls, std::chrono::milliseconds timeout) {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_, own_commands(self, std::move(calls), timeout, std::move(session)),
        asio::use_awaitable);
  }

 private:
  struct Client {
    explicit Client(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::deque<std::string> out;
    bool writing = false;
    bool closed = false;
    // Left: what is queued is still written, then the connection closes.
    bool ending = false;
    // Closes it when it does not read what is written, unless it is closed before.
    std::unique_ptr<asio::steady_timer> linger;
  };

  struct Pending {
    int client = kNoClient;
    std::string id_text;  // the client's own id
    std::string method;
    std::string session;  // the session the client sent it in ("" for none)
  };

  struct OwnCall {
    explicit OwnCall(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    std::optional<std::expected<Json, std::string>> answer;
  };

  // The pipe: this process's own commands, and the messages to and from the browser.
  static asio::awaitable<std::expected<Json, std::string>> own_command(
      std::shared_ptr<State> self, std::string method, Json params,
      std::chrono::milliseconds timeout, std::string session = {});
  // Commands sent together, each with the whole time from their sending, answered in order.
  static asio::awaitable<std::vector<std::expected<Json, std::string>>> own_commands(
      std::shared_ptr<State> self, std::vector<DevtoolsCall> calls,
      std::chrono::milliseconds timeout, std::string session);
  static asio::awaitable<std::size_t> count_pending(std::shared_ptr<State> self) {
    co_return self->pending_.size();
  }
  void send_to_browser(std::string message);
  static asio::awaitable<void> write_browser(std::shared_ptr<State> self);
  // Everything queued goes out in one write: a burst of messages costs one system call, not one
  // each.
  static void take_all(std::deque<std::string>& queue, std::vector<std::string>& into);
  // Made once the strings no longer move.
  static std::vector<asio::const_buffer> buffers_of(const std::vector<std::string>& texts);
  static asio::awaitable<void> read_browser(std::shared_ptr<State> self);
  static asio::awaitable<void> reap(std::shared_ptr<State> self);
  void shut(std::string_view why);

  // Which client each message goes to: answers by their ids, events by their sessions.
  void from_browser(std::string_view message);
  // A session opened or closed inside another one belongs to the owner of that one.
  void follow_child_session(std::string_view message, const std::vector<TopLevelMember>& members,
                            const std::string& method, int owner);
  void answer(std::string_view message, const std::vector<TopLevelMember>& members,
              std::uint64_t id);
  void broadcast(std::string_view message);
  // Pages and the sessions on them, and the input a page answers no more once it opened a tab
  // (pipe_opened_pages.cpp).
  void follow_targets(std::string_view message, const std::vector<TopLevelMember>& members,
                      const std::string& method);
  void answer_input_of_opener(const std::string& opener);
  // A client's navigation of a page that shows its warning before leaving is answered at once
  // (pipe_held_navigations.cpp).
  void answer_navigations_held(std::string_view message, const std::vector<TopLevelMember>& members,
                               const std::string& session);
  // The documents each page's main frame showed, and what became of the navigations clients
  // asked for (pipe_navigations.cpp).
  void follow_main_frame(std::string_view message, const std::vector<TopLevelMember>& members,
                         const std::string& session, const std::string& method);
  void follow_navigation_asked(std::string_view message, const std::vector<TopLevelMember>& members,
                               const std::string& session);
  void from_client(int number, std::string_view message);
  // A client that leaves takes its sessions with it, so that nothing it set up in a page (a
  // paused request, a handler of dialogs) goes on holding the page.
  void drop_client(int number);
  // Commands whose answer goes to nobody (this process stopped waiting, or their client left)
  // are kept only while an answer may still come: those of a session that closed are dropped,
  // and only the newest few are kept at all, so that a page that never answers does not add one
  // for the browser's life.
  void forget_unanswered_in(const std::string& session);
  void keep_few_unanswered();

  // The endpoint: clients, their requests and their WebSocket frames.
  void send_to_client(int number, std::string message);
  static asio::awaitable<void> write_client(std::shared_ptr<State> self,
                                            std::shared_ptr<Client> client);
  // Closes a client that left once its last writes are done, or after close_linger when it does
  // not read them.
  static void close_client(std::shared_ptr<Client> client);
  static asio::awaitable<void> linger(std::shared_ptr<State> self, std::shared_ptr<Client> client);
  static asio::awaitable<void> accept_clients(std::shared_ptr<State> self);
  // Whether an accepted connection is the person's own, looked up off the strand.
  static asio::awaitable<bool> admit(std::shared_ptr<State> self, tcp::socket& socket);
  // Out of descriptors: the connection waiting longest is taken with the spare one and closed.
  void shed_one_connection();
  // Reads the request's head under its time limit; nothing when it does not come in time or is
  // too large.
  static asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket,
                                                               std::string& rest);
  static asio::awaitable<void> respond_and_close(tcp::socket& socket, std::string_view answer);
  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket);
  // Reads until `incoming` holds at least `wanted` bytes; what was taken before is dropped first.
  // False when the client is gone.
  static asio::awaitable<bool> fill(tcp::socket& socket, std::string& incoming, std::size_t& taken,
                                    std::size_t wanted);
  // A client's frames, read in pieces as large as the socket holds: a message and the frame
  // around it usually take one system call.
  asio::awaitable<void> read_client(int number, std::shared_ptr<Client> client);
  void send_raw(int number, std::string bytes);

  const EndpointLimits limits_;
  Strand strand_;
  pid_t pid_;
  asio::posix::stream_descriptor exited_;
  asio::posix::stream_descriptor to_browser_;
  asio::posix::stream_descriptor from_browser_;
  tcp::acceptor acceptor_;
  const std::string key_;
  const std::uint16_t port_;

  mutable std::mutex shared_mutex_;
  bool running_ = true;
  std::string browser_id_;
  // Touched on the strand, read from anywhere.
  MainFrameDocuments documents_;

  // Everything below is touched on the strand only.
  std::uint64_t next_id_ = 1;
  int next_client_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, std::shared_ptr<OwnCall>> own_calls_;
  std::map<std::string, int> session_owner_;
  // The page (target id) of each session on one, and the pages the browser has told of.
  std::map<std::string, std::string> session_target_;
  std::set<std::string> known_pages_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::deque<std::string> pipe_out_;
  bool pipe_writing_ = false;
  std::vector<std::function<void(const Json&)>> listeners_;
  std::vector<std::function<void(const Json&)>> session_listeners_;
  // Connections accepted and not yet past their request.
  std::size_t awaiting_request_ = 0;
  // Held so that a connection can still be accepted (and closed) when every other descriptor is
  // taken.
  UniqueFd spare_;
  std::atomic<std::uint64_t> accept_calls_{0};
  std::atomic<std::uint64_t> other_users_refused_{0};
};

}  // namespace nrv
