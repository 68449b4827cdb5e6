#include "browser/browser_pipe.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "nrv/base/text.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/computer/base64.hpp"

extern char** environ;

namespace nrv {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A request's head, read before anything else is looked at; and how long a client may take to
// send it, so a connection that says nothing does not stay open.
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::chrono::seconds kHeadWait{10};
// The largest message a client may send; the browser's own messages are not limited.
constexpr std::size_t kClientMessageLimit = 64 * 1024 * 1024;
// How much is asked of a client's socket at once.
constexpr std::size_t kReadPiece = 64 * 1024;
// The endpoint's key: 256 random bits, written in hexadecimal.
constexpr std::size_t kKeyBytes = 32;

// Messages answered to this process's own connection, and messages to nobody (answers of
// clients that left).
constexpr int kOwnClient = 0;
constexpr int kNoClient = -1;

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The end of the string that starts at `at` (just after its closing quote), or npos.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`, or npos. Nesting is counted, never recursed into.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return std::string_view::npos;
  }
  if (text[at] == '"') {
    return skip_string(text, at);
  }
  if (text[at] == '{' || text[at] == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        if (i == std::string_view::npos) {
          return i;
        }
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          return i + 1;
        }
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
    ++i;
  }
  return i == at ? std::string_view::npos : i;
}

const TopLevelMember* member(const std::vector<TopLevelMember>& members, std::string_view key) {
  for (const auto& item : members) {
    if (item.key == key) {
      return &item;
    }
  }
  return nullptr;
}

std::string_view span(std::string_view text, const TopLevelMember& item) {
  return text.substr(item.begin, item.end - item.begin);
}

// A string member's text (CDP's method names and session ids carry no escapes worth keeping).
std::optional<std::string> string_member(std::string_view text,
                                         const std::vector<TopLevelMember>& members,
                                         std::string_view key) {
  const TopLevelMember* item = member(members, key);
  if (item == nullptr) {
    return std::nullopt;
  }
  auto value = read_json(span(text, *item));
  if (!value || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// A message id: digits only, as every DevTools client writes them.
std::optional<std::uint64_t> id_member(std::string_view text,
                                       const std::vector<TopLevelMember>& members) {
  const TopLevelMember* item = member(members, "id");
  if (item == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits = span(text, *item);
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() ||
      value > (std::uint64_t{1} << 53)) {
    return std::nullopt;
  }
  return value;
}

std::string replace_span(std::string_view text, const TopLevelMember& item,
                         std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  out.append(text.substr(0, item.begin));
  out.append(value);
  out.append(text.substr(item.end));
  return out;
}

std::string random_key() {
  std::array<unsigned char, kKeyBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += fmt::format("{:02x}", byte);
  }
  return hex;
}

// A WebSocket frame of the server (never masked).
std::string frame(unsigned char opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(
          static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
    }
  }
  out.append(payload);
  return out;
}

struct RequestHead {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated name: refused
};

std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead parsed;
  std::size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto space1 = first.find(' ');
  const auto space2 = first.rfind(' ');
  if (space1 == std::string_view::npos || space2 == space1 ||
      first.substr(space2 + 1) != "HTTP/1.1") {
    return std::nullopt;
  }
  parsed.method = std::string(first.substr(0, space1));
  parsed.target = std::string(first.substr(space1 + 1, space2 - space1 - 1));
  while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::nullopt;
    }
    std::string name = ascii_lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    if (!parsed.headers.emplace(std::move(name), std::string(value)).second) {
      return std::nullopt;
    }
  }
  return parsed;
}

bool has_token(std::string_view value, std::string_view token) {
  const std::string lower = ascii_lower(std::string(value));
  std::string_view rest = lower;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') {
      item.remove_prefix(1);
    }
    while (!item.empty() && item.back() == ' ') {
      item.remove_suffix(1);
    }
    if (item == token) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return false;
}

constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The child side of the start: only async-signal-safe calls from here to the exec. The pipe's
// ends are above descriptor 4, as is the report pipe.
[[noreturn]] void exec_with_pipe(const char* program, char* const* argv, int reads, int writes,
                                 int report) {
  auto fail = [report] {
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
  };
  // Out of our session and process group: a terminal's signals for us do not reach it, and it
  // ends when its pipe closes rather than with our group.
  if (setsid() < 0) {
    fail();
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) {
    fail();
  }
  if (dup2(reads, 3) < 0 || dup2(writes, 4) < 0) {
    fail();
  }
  // Nothing else of ours is inherited; the report pipe closes at the exec.
  for (int fd = 5; fd < report; ++fd) {
    close(fd);
  }
  if (syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U) != 0) {
    for (int fd = report + 1; fd < 65536; ++fd) {
      close(fd);
    }
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    sigaction(signal, &plain, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program, argv, environ);
  fail();
  _exit(127);
}

// A descriptor moved above 4, so that the child can place the pipe at 3 and 4 without
// overwriting either end.
UniqueFd above_four(UniqueFd fd) {
  if (fd.get() > 4) {
    return fd;
  }
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 5));
}

}  // namespace

std::optional<std::vector<TopLevelMember>> top_level_members(std::string_view text) {
  std::vector<TopLevelMember> members;
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') {
    return std::nullopt;
  }
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == '}') {
    return members;
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"') {
      return std::nullopt;
    }
    const std::size_t key_end = skip_string(text, at);
    if (key_end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string key(text.substr(at + 1, key_end - at - 2));
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') {
      return std::nullopt;
    }
    at = skip_space(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    if (value_end == std::string_view::npos) {
      return std::nullopt;
    }
    members.push_back({std::move(key), at, value_end});
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == ',') {
      at = skip_space(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == '}' && skip_space(text, at + 1) == text.size()) {
      return members;
    }
    return std::nullopt;
  }
}

std::string websocket_accept(std::string_view key) {
  const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class PipeBrowser::State : public std::enable_shared_from_this<State> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  State(const asio::any_io_executor& executor, pid_t pid, UniqueFd pidfd, UniqueFd to_browser,
        UniqueFd from_browser, tcp::acceptor acceptor, std::string key)
      : strand_(asio::make_strand(executor)),
        pid_(pid),
        exited_(strand_, pidfd.release()),
        to_browser_(strand_, to_browser.release()),
        from_browser_(strand_, from_browser.release()),
        acceptor_(std::move(acceptor)),
        key_(std::move(key)),
        port_(acceptor_.local_endpoint().port()) {}

  void begin() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_browser(self), asio::detached);
    asio::co_spawn(strand_, accept_clients(self), asio::detached);
    asio::co_spawn(strand_, reap(self), asio::detached);
  }

  BrowserEndpoint endpoint() const { return {port_, key_}; }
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

 private:
  struct Client {
    explicit Client(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::deque<std::string> out;
    bool writing = false;
    bool closed = false;
  };

  struct Pending {
    int client = kNoClient;
    std::string id_text;  // the client's own id
    std::string method;
  };

  struct OwnCall {
    explicit OwnCall(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    std::optional<std::expected<Json, std::string>> answer;
  };

  static asio::awaitable<std::expected<Json, std::string>> own_command(
      std::shared_ptr<State> self, std::string method, Json params,
      std::chrono::milliseconds timeout, std::string session = {}) {
    if (!self->running_) {
      co_return std::unexpected(std::string("the browser is gone"));
    }
    const std::uint64_t id = self->next_id_++;
    auto call = std::make_shared<OwnCall>(self->strand_);
    self->own_calls_[id] = call;
    self->pending_[id] = Pending{kOwnClient, {}, method};
    Json message{{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
    if (!session.empty()) {
      message["sessionId"] = std::move(session);
    }
    self->send_to_browser(write_json(message));
    call->timer.expires_after(timeout);
    boost::system::error_code error;
    co_await call->timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
    self->own_calls_.erase(id);
    if (!call->answer) {
      // The answer may still come; it then goes to nobody.
      if (auto found = self->pending_.find(id); found != self->pending_.end()) {
        found->second.client = kNoClient;
      }
      co_return std::unexpected(std::string("the browser didn't answer in time"));
    }
    co_return std::move(*call->answer);
  }

  void send_to_browser(std::string message) {
    if (!running_) {
      return;
    }
    message.push_back('\0');
    pipe_out_.push_back(std::move(message));
    if (!pipe_writing_) {
      pipe_writing_ = true;
      asio::co_spawn(strand_, write_browser(shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> write_browser(std::shared_ptr<State> self) {
    std::vector<std::string> sending;
    while (!self->pipe_out_.empty() && self->running_) {
      take_all(self->pipe_out_, sending);
      boost::system::error_code error;
      const std::vector<asio::const_buffer> buffers = buffers_of(sending);
      co_await asio::async_write(self->to_browser_, buffers,
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        self->shut("write failed");
        break;
      }
    }
    self->pipe_writing_ = false;
  }

  // Everything queued goes out in one write: a burst of messages costs one system call, not one
  // each.
  static void take_all(std::deque<std::string>& queue, std::vector<std::string>& into) {
    into.clear();
    while (!queue.empty()) {
      into.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }

  // Made once the strings no longer move.
  static std::vector<asio::const_buffer> buffers_of(const std::vector<std::string>& texts) {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(texts.size());
    for (const auto& text : texts) {
      buffers.push_back(asio::buffer(text));
    }
    return buffers;
  }

  static asio::awaitable<void> read_browser(std::shared_ptr<State> self) {
    std::string buffer;
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
      boost::system::error_code error;
      const std::size_t got = co_await self->from_browser_.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        break;
      }
      // Only what just came is searched for a message's end: a message of many megabytes (the
      // tree of a large page) comes in many pieces, and searching it whole each time made its
      // reading quadratic.
      const std::size_t searched = buffer.size();
      buffer.append(chunk.data(), got);
      std::size_t start = 0;
      for (std::size_t end = buffer.find('\0', searched); end != std::string::npos;
           end = buffer.find('\0', start)) {
        self->from_browser(std::string_view(buffer).substr(start, end - start));
        start = end + 1;
      }
      buffer.erase(0, start);
    }
    self->shut("pipe closed");
  }

  static asio::awaitable<void> reap(std::shared_ptr<State> self) {
    boost::system::error_code error;
    co_await self->exited_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, error));
    int status = 0;
    while (waitpid(self->pid_, &status, 0) < 0 && errno == EINTR) {
    }
    self->shut("exited");
  }

  void from_browser(std::string_view message) {
    auto members = top_level_members(message);
    if (!members) {
      return;
    }
    if (auto id = id_member(message, *members)) {
      answer(message, *members, *id);
      return;
    }
    const std::optional<std::string> session = string_member(message, *members, "sessionId");
    const std::optional<std::string> method = string_member(message, *members, "method");
    if (session) {
      auto owner = session_owner_.find(*session);
      if (owner == session_owner_.end()) {
        broadcast(message);
        return;
      }
      const int client = owner->second;
      if (method == "Target.attachedToTarget" || method == "Target.detachedFromTarget") {
        follow_child_session(message, *members, *method, client);
      }
      if (client == kOwnClient) {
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
    if (method == "Target.detachedFromTarget") {
      follow_child_session(message, *members, *method, kNoClient);
    }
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
  void follow_child_session(std::string_view message, const std::vector<TopLevelMember>& members,
                            const std::string& method, int owner) {
    const TopLevelMember* params = member(members, "params");
    if (params == nullptr) {
      return;
    }
    auto parsed = read_json(span(message, *params));
    if (!parsed || !parsed->is_object()) {
      return;
    }
    const Json* child = json_map_get(*parsed, "sessionId");
    if (child == nullptr || !child->is_string()) {
      return;
    }
    if (method == "Target.attachedToTarget") {
      session_owner_[child->get<std::string>()] = owner;
    } else {
      session_owner_.erase(child->get<std::string>());
    }
  }

  void answer(std::string_view message, const std::vector<TopLevelMember>& members,
              std::uint64_t id) {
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
        call->second->answer = std::unexpected(std::string("the browser's answer is malformed"));
      } else if (const Json* error = json_map_get(*parsed, "error"); error != nullptr) {
        const Json* text = error->is_object() ? json_map_get(*error, "message") : nullptr;
        call->second->answer = std::unexpected(
            text != nullptr && text->is_string() ? text->get<std::string>() : error->dump());
      } else {
        const Json* result = json_map_get(*parsed, "result");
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
      call->second->timer.cancel();
      return;
    }
    if (pending.client == kNoClient || !clients_.contains(pending.client)) {
      return;
    }
    if (pending.method == "Target.attachToTarget") {
      if (const TopLevelMember* result = member(members, "result")) {
        auto parsed = read_json(span(message, *result));
        const Json* session =
            parsed && parsed->is_object() ? json_map_get(*parsed, "sessionId") : nullptr;
        if (session != nullptr && session->is_string()) {
          session_owner_[session->get<std::string>()] = pending.client;
        }
      }
    }
    send_to_client(pending.client, replace_span(message, *member(members, "id"), pending.id_text));
  }

  void broadcast(std::string_view message) {
    for (const auto& [number, client] : clients_) {
      send_to_client(number, std::string(message));
    }
  }

  void send_to_client(int number, std::string message) {
    auto found = clients_.find(number);
    if (found == clients_.end() || found->second->closed) {
      return;
    }
    auto& client = found->second;
    client->out.push_back(frame(0x1, message));
    if (!client->writing) {
      client->writing = true;
      asio::co_spawn(strand_, write_client(shared_from_this(), client), asio::detached);
    }
  }

  static asio::awaitable<void> write_client(std::shared_ptr<State> self,
                                            std::shared_ptr<Client> client) {
    std::vector<std::string> sending;
    while (!client->out.empty() && !client->closed) {
      take_all(client->out, sending);
      boost::system::error_code error;
      const std::vector<asio::const_buffer> buffers = buffers_of(sending);
      co_await asio::async_write(client->socket, buffers,
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        client->closed = true;
        boost::system::error_code ignored;
        client->socket.close(ignored);
      }
    }
    client->writing = false;
    (void)self;
  }

  static asio::awaitable<void> accept_clients(std::shared_ptr<State> self) {
    for (;;) {
      boost::system::error_code error;
      tcp::socket socket =
          co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        if (!self->running_ || error == asio::error::operation_aborted) {
          co_return;
        }
        continue;
      }
      // Each message is written whole at once: waiting to gather more (Nagle's algorithm)
      // only held an answer back until the client acknowledged the one before.
      socket.set_option(tcp::no_delay(true), error);
      asio::co_spawn(self->strand_, serve(self, std::move(socket)), asio::detached);
    }
  }

  // Reads the request's head under its time limit; nothing when it does not come in time or is
  // too large.
  static asio::awaitable<std::optional<std::string>> read_head(tcp::socket& socket,
                                                               std::string& rest) {
    std::string head;
    std::array<char, 4096> chunk{};
    for (;;) {
      boost::system::error_code error;
      const std::size_t got = co_await socket.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
      if (error) {
        co_return std::nullopt;
      }
      head.append(chunk.data(), got);
      const auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        rest = head.substr(end + 4);
        head.resize(end);
        co_return head;
      }
      if (head.size() > kHeadLimit) {
        co_return std::nullopt;
      }
    }
  }

  static asio::awaitable<void> respond_and_close(tcp::socket& socket, std::string_view answer) {
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, error));
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    std::string rest;
    asio::steady_timer timer(self->strand_, kHeadWait);
    auto raced = co_await (read_head(socket, rest) || timer.async_wait(asio::use_awaitable));
    if (raced.index() != 0 || !std::get<0>(raced)) {
      boost::system::error_code error;
      socket.close(error);
      co_return;
    }
    const std::string head = std::move(*std::get<0>(raced));
    const std::optional<RequestHead> request = parse_head(head);
    // Every request must carry the key, whatever it asks for: without it, nothing is told,
    // not even which paths exist.
    bool key_given = false;
    if (request) {
      const auto key = request->headers.find(ascii_lower(std::string(kBrowserKeyHeader)));
      key_given = key != request->headers.end() && same_secret(key->second, self->key_);
    }
    if (!key_given) {
      co_await respond_and_close(socket, kUnauthorized);
      co_return;
    }
    const auto header = [&](std::string_view name) -> std::string {
      auto found = request->headers.find(std::string(name));
      return found == request->headers.end() ? std::string() : found->second;
    };
    const std::string id = self->browser_id();
    const bool upgrade =
        request->method == "GET" && !id.empty() && request->target == "/devtools/browser/" + id &&
        has_token(header("connection"), "upgrade") &&
        ascii_lower(header("upgrade")) == "websocket" && header("sec-websocket-version") == "13" &&
        !header("sec-websocket-key").empty() &&
        // A page of some site is never a client, whatever it sends.
        !request->headers.contains("origin") && rest.empty();
    if (!upgrade || !self->running_) {
      co_await respond_and_close(socket, kNotFound);
      co_return;
    }
    const std::string accepted = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        websocket_accept(header("sec-websocket-key")));
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(accepted),
                               asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return;
    }
    const int number = self->next_client_++;
    auto client = std::make_shared<Client>(std::move(socket));
    self->clients_[number] = client;
    co_await self->read_client(number, client);
    self->drop_client(number);
  }

  // Reads until `incoming` holds at least `wanted` bytes; what was taken before is dropped first.
  // False when the client is gone.
  static asio::awaitable<bool> fill(tcp::socket& socket, std::string& incoming, std::size_t& taken,
                                    std::size_t wanted) {
    incoming.erase(0, taken);
    taken = 0;
    while (incoming.size() < wanted) {
      const std::size_t had = incoming.size();
      incoming.resize(std::max(had + kReadPiece, wanted));
      boost::system::error_code error;
      const std::size_t got = co_await socket.async_read_some(
          asio::buffer(incoming.data() + had, incoming.size() - had),
          asio::redirect_error(asio::use_awaitable, error));
      incoming.resize(had + got);
      if (error) {
        co_return false;
      }
    }
    co_return true;
  }

  // A client's frames, read in pieces as large as the socket holds: a message and the frame
  // around it usually take one system call.
  asio::awaitable<void> read_client(int number, std::shared_ptr<Client> client) {
    std::string message;
    bool in_message = false;
    std::string incoming;
    std::size_t taken = 0;
    const auto byte = [&](std::size_t at) {
      return static_cast<unsigned char>(incoming[taken + at]);
    };
    for (;;) {
      if (incoming.size() - taken < 2) {
        const bool more = co_await fill(client->socket, incoming, taken, 2);
        if (!more) {
          co_return;
        }
      }
      const bool fin = (byte(0) & 0x80) != 0;
      const unsigned opcode = byte(0) & 0x0f;
      const bool masked = (byte(1) & 0x80) != 0;
      std::uint64_t length = byte(1) & 0x7f;
      if (!masked || (byte(0) & 0x70) != 0) {
        co_return;  // a client's frames are always masked, and no extension was agreed
      }
      const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
      const std::size_t head_size = 2 + extra + 4;
      if (incoming.size() - taken < head_size) {
        const bool more = co_await fill(client->socket, incoming, taken, head_size);
        if (!more) {
          co_return;
        }
      }
      if (extra > 0) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) {
          length = (length << 8) | byte(2 + i);
        }
      }
      const std::array<unsigned char, 4> mask{byte(2 + extra), byte(3 + extra), byte(4 + extra),
                                              byte(5 + extra)};
      if (length > kClientMessageLimit || message.size() + length > kClientMessageLimit) {
        co_return;
      }
      const std::size_t whole = head_size + static_cast<std::size_t>(length);
      if (incoming.size() - taken < whole) {
        const bool more = co_await fill(client->socket, incoming, taken, whole);
        if (!more) {
          co_return;
        }
      }
      std::string payload = incoming.substr(taken + head_size, static_cast<std::size_t>(length));
      taken += whole;
      for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      }
      if (opcode == 0x8) {
        send_raw(number, frame(0x8, payload.substr(0, std::min<std::size_t>(2, payload.size()))));
        co_return;
      }
      if (opcode == 0x9) {
        send_raw(number, frame(0xA, payload));
        continue;
      }
      if (opcode == 0xA) {
        continue;
      }
      if (opcode == 0x1 && !in_message) {
        message = std::move(payload);
        in_message = true;
      } else if (opcode == 0x0 && in_message) {
        message += payload;
      } else {
        co_return;  // binary messages, or a continuation of nothing
      }
      if (fin) {
        from_client(number, message);
        message.clear();
        in_message = false;
      }
    }
  }

  void send_raw(int number, std::string bytes) {
    auto found = clients_.find(number);
    if (found == clients_.end() || found->second->closed) {
      return;
    }
    auto& client = found->second;
    client->out.push_back(std::move(bytes));
    if (!client->writing) {
      client->writing = true;
      asio::co_spawn(strand_, write_client(shared_from_this(), client), asio::detached);
    }
  }

  void from_client(int number, std::string_view message) {
    auto members = top_level_members(message);
    if (!members) {
      return;
    }
    const std::optional<std::uint64_t> id = id_member(message, *members);
    const std::optional<std::string> method = string_member(message, *members, "method");
    if (!id || !method) {
      return;
    }
    if (auto session = string_member(message, *members, "sessionId")) {
      session_owner_.try_emplace(*session, number);
    }
    const std::uint64_t global = next_id_++;
    pending_[global] = Pending{number, std::to_string(*id), *method};
    send_to_browser(replace_span(message, *member(*members, "id"), std::to_string(global)));
  }

  // A client that leaves takes its sessions with it, so that nothing it set up in a page (a
  // paused request, a handler of dialogs) goes on holding the page.
  void drop_client(int number) {
    auto found = clients_.find(number);
    if (found == clients_.end()) {
      return;
    }
    found->second->closed = true;
    boost::system::error_code ignored;
    found->second->socket.close(ignored);
    clients_.erase(found);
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

  void shut(std::string_view why) {
    (void)why;
    {
      std::lock_guard guard(shared_mutex_);
      if (!running_) {
        return;
      }
      running_ = false;
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    to_browser_.close(ignored);
    from_browser_.close(ignored);
    for (auto& [number, client] : clients_) {
      client->closed = true;
      client->socket.close(ignored);
    }
    clients_.clear();
    for (auto& [id, call] : own_calls_) {
      call->answer = std::unexpected(std::string("the browser is gone"));
      call->timer.cancel();
    }
  }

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

  // Everything below is touched on the strand only.
  std::uint64_t next_id_ = 1;
  int next_client_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, std::shared_ptr<OwnCall>> own_calls_;
  std::map<std::string, int> session_owner_;
  std::map<int, std::shared_ptr<Client>> clients_;
  std::deque<std::string> pipe_out_;
  bool pipe_writing_ = false;
  std::vector<std::function<void(const Json&)>> listeners_;
  std::vector<std::function<void(const Json&)>> session_listeners_;
};

std::expected<std::shared_ptr<PipeBrowser>, std::string> PipeBrowser::start(
    const asio::any_io_executor& executor, const std::filesystem::path& program,
    const std::vector<std::string>& arguments) {
  static std::once_flag ignore_sigpipe;
  // A browser that ends while a message is written to it must not end this process.
  std::call_once(ignore_sigpipe, [] { signal(SIGPIPE, SIG_IGN); });
  const auto failed = [] { return std::unexpected(std::string(kBrowserLaunchFailed)); };

  std::string key = random_key();
  if (key.empty()) {
    return failed();
  }
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) {
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    return std::unexpected(std::string(kBrowserNoFreePort));
  }

  int to_fds[2];    // we write, the browser reads (its descriptor 3)
  int from_fds[2];  // the browser writes (its descriptor 4), we read
  int report_fds[2];
  if (pipe2(to_fds, O_CLOEXEC) != 0) {
    return failed();
  }
  UniqueFd to_read(to_fds[0]);
  UniqueFd to_write(to_fds[1]);
  if (pipe2(from_fds, O_CLOEXEC) != 0) {
    return failed();
  }
  UniqueFd from_read(from_fds[0]);
  UniqueFd from_write(from_fds[1]);
  if (pipe2(report_fds, O_CLOEXEC) != 0) {
    return failed();
  }
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);
  to_read = above_four(std::move(to_read));
  from_write = above_four(std::move(from_write));
  report_write = above_four(std::move(report_write));
  if (!to_read || !from_write || !report_write || report_write.get() <= to_read.get() ||
      report_write.get() <= from_write.get()) {
    // The child closes what lies between 5 and the report pipe: the pipe's ends must lie below.
    UniqueFd moved(
        fcntl(report_write.get(), F_DUPFD_CLOEXEC, std::max(to_read.get(), from_write.get()) + 1));
    report_write = std::move(moved);
    if (!report_write) {
      return failed();
    }
  }

  // Everything the child needs is made before the fork.
  const std::string program_text = program.native();
  std::vector<std::string> texts;
  texts.push_back(program_text);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    return failed();
  }
  if (pid == 0) {
    exec_with_pipe(program_text.c_str(), argv.data(), to_read.get(), from_write.get(),
                   report_write.get());
  }
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  to_read.reset();
  from_write.reset();
  report_write.reset();
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got != 0 || !pidfd) {
    int status = 0;
    if (got == 0) {
      kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failed();
  }
  auto state = std::make_shared<State>(executor, pid, std::move(pidfd), std::move(to_write),
                                       std::move(from_read), std::move(acceptor), std::move(key));
  state->begin();
  return std::make_shared<PipeBrowser>(std::move(state));
}

PipeBrowser::PipeBrowser(std::shared_ptr<State> state) : state_(std::move(state)) {}

PipeBrowser::~PipeBrowser() { state_->close(); }

BrowserEndpoint PipeBrowser::endpoint() const { return state_->endpoint(); }

pid_t PipeBrowser::pid() const { return state_->pid(); }

bool PipeBrowser::running() const { return state_->running(); }

asio::awaitable<std::optional<std::string>> PipeBrowser::identify(
    std::chrono::milliseconds timeout) {
  auto info = co_await command("Target.getTargetInfo", Json::object(), timeout);
  if (!info || !info->is_object()) {
    co_return std::nullopt;
  }
  const Json* target = json_map_get(*info, "targetInfo");
  const Json* id =
      target != nullptr && target->is_object() ? json_map_get(*target, "targetId") : nullptr;
  if (id == nullptr || !id->is_string()) {
    co_return std::nullopt;
  }
  std::string text = id->get<std::string>();
  if (!is_browser_id(text)) {
    co_return std::nullopt;
  }
  state_->set_browser_id(text);
  co_return text;
}

asio::awaitable<std::expected<Json, std::string>> PipeBrowser::command(
    std::string method, Json params, std::chrono::milliseconds timeout) {
  co_return co_await state_->command(std::move(method), std::move(params), timeout);
}

void PipeBrowser::add_event_listener(std::function<void(const Json&)> listener) {
  state_->add_event_listener(std::move(listener));
}

asio::awaitable<std::expected<Json, std::string>> PipeBrowser::session_command(
    std::string session, std::string method, Json params, std::chrono::milliseconds timeout) {
  co_return co_await state_->session_command(std::move(session), std::move(method),
                                             std::move(params), timeout);
}

void PipeBrowser::add_session_event_listener(std::function<void(const Json&)> listener) {
  state_->add_session_event_listener(std::move(listener));
}

void PipeBrowser::close() { state_->close(); }

}  // namespace nrv
