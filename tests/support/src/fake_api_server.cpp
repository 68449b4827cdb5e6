#include "nrv/test/fake_api_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace nrv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

namespace {

// Completion token that returns errors as a tuple element instead of throwing, so each await below
// checks `ec` itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Limits on what one request may carry (256 MiB of body, 1 MiB of header); a larger request fails
// the read and ends the connection.
constexpr std::size_t kRequestBodyLimit = 256u << 20;
constexpr std::size_t kRequestHeaderLimit = 1u << 20;
// Largest single write of a body; a longer body goes out in several writes of at most 64 KiB.
constexpr std::size_t kSendChunk = 64u << 10;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A status with no known reason phrase, such as 299, gets the word "Status" so the status line
// stays well formed.
std::string reason_of(unsigned status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() || reason == "<unknown-status>" ? std::string("Status")
                                                        : std::string(reason);
}

// The byte at absolute position p is p % 251, so any stretch can be made without the bytes before
// it: offset 250 with length 3 gives 250, 0, 1. generated_bytes() uses the same rule.
void fill_generated(std::uint64_t offset, char* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    out[i] = static_cast<char>((offset + i) % 251);
  }
}

// What a path gets when nothing is queued for it and no fallback is set: the token routes get a
// device token, a few other routes an empty or fixed JSON object, and any other path a 404.
Answer default_answer(const std::string& path) {
  if (path == "/api/computer/token" || path == "/api/computer/cloud-token") {
    return Answer::json(200, {{"token", FakeApiServer::kDeviceToken},
                              {"expiresAt", 4'102'444'800'000},  // 2100-01-01
                              {"protocolVersion", "2026-12-01.1"}});
  }
  if (path == "/api/computer/poll" || path == "/api/computer/result" ||
      path == "/api/computer/voice-attest") {
    return Answer::json(200, Json::object());
  }
  if (path == "/api/computer/check") {
    return Answer::json(200, {{"stop", false}});
  }
  return Answer::text(404, "not found");
}

}  // namespace

// ---- Answer ----

Answer Answer::json(unsigned status, const Json& body) {
  return raw_json(status, write_json(body));
}

Answer Answer::raw_json(unsigned status, std::string text) {
  return Answer::text(status, std::move(text), "application/json");
}

Answer Answer::html(unsigned status, std::string page) {
  return Answer::text(status, std::move(page), "text/html; charset=utf-8");
}

// Every text-like builder goes through here, so each of them carries one content-type header;
// empty(), redirect() and drop() carry none.
Answer Answer::text(unsigned status, std::string body, std::string content_type) {
  Answer answer;
  answer.status_ = status;
  answer.body_ = std::move(body);
  answer.headers_.emplace_back("content-type", std::move(content_type));
  return answer;
}

Answer Answer::empty(unsigned status) {
  Answer answer;
  answer.status_ = status;
  return answer;
}

Answer Answer::redirect(unsigned status, std::string location) {
  Answer answer = empty(status);
  answer.headers_.emplace_back("location", std::move(location));
  return answer;
}

// The body is not stored: send() makes `length` bytes with fill_generated as it writes, so a large
// body costs no memory.
Answer Answer::bytes(unsigned status, std::uint64_t length) {
  Answer answer;
  answer.status_ = status;
  answer.generated_length_ = length;
  answer.headers_.emplace_back("content-type", "application/octet-stream");
  return answer;
}

// The request is still recorded; the connection then closes without any answer, so the status and
// headers are never used.
Answer Answer::drop() {
  Answer answer;
  answer.drop_ = true;
  return answer;
}

Answer& Answer::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Answer& Answer::delay(std::chrono::milliseconds wait) {
  delay_ = wait;
  return *this;
}

Answer& Answer::hold() {
  hold_ = true;
  return *this;
}

Answer& Answer::chunked() {
  chunked_ = true;
  return *this;
}

Answer& Answer::drop_after(std::uint64_t body_bytes) {
  drop_after_ = body_bytes;
  return *this;
}

// Byte count after which send() pauses the body until a release; see hold().
Answer& Answer::hold_after(std::uint64_t body_bytes) {
  hold_after_ = body_bytes;
  return *this;
}

Answer& Answer::drip(std::size_t bytes, std::chrono::milliseconds every) {
  // A zero byte count becomes one, because send() takes any nonzero drip_bytes_ as the sign that
  // dripping is on.
  drip_bytes_ = std::max<std::size_t>(1, bytes);
  drip_every_ = every;
  return *this;
}

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // serve_stream stores header names lower-cased, so the name asked for is lower-cased too; when a
  // header repeats, the first one wins.
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) {
      return value;
    }
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::string wanted = lower(name);
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& header) { return header.first == wanted; }));
}

// Sorted names with repeats kept, so a test can compare the whole set whatever order the client
// sent them in.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) {
    names.push_back(header.first);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Json RecordedRequest::json() const {
  // Parsed without exceptions; a body that is not JSON, including an empty one, gives a null
  // value.
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json() : value;
}

// Scans `a=1&b&c=3` pair by pair: key "c" gives "3", key "b" gives an empty string and key "d"
// gives nothing. Values are not percent-decoded, and the first match wins.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Programs that a test starts (and theirs: a web view's helper processes) must not inherit the
// server's sockets, or the port stays open in them after the server stops.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// ---- FakeApiServer ----

struct FakeApiServer::Impl {
  // The open connections, so stop() can close them; touched on the server's thread only.
  // Declared before `io`, so it outlives the connection coroutines that `io` destroys last
  // (each removes itself from here).
  std::set<tcp::socket*> connections;
  // Concurrency hint of one: the single thread started by the constructor runs every handler and
  // coroutine.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // Keeps the server's thread running while it is stopped, with nothing else to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> stopped;
  std::thread thread;
  // Set once by the constructor and reused by start(), so a restarted server keeps its URL.
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards everything below
  mutable std::condition_variable changed;
  // Answers per path, each used once and in order, before any fallback.
  std::map<std::string, std::deque<Answer>, std::less<>> queued;
  // Standing answers per path, copied for every request once that path's queue is empty.
  std::map<std::string, Answer, std::less<>> fallbacks;
  std::vector<RecordedRequest> recorded;
  // How many times each path has been released. A request remembers the count on arrival, and its
  // hold passes once the count has grown past that, so a release that comes before the hold starts
  // still lets it through.
  std::map<std::string, std::uint64_t, std::less<>> releases;
  // Requests per path whose client went away during a delay, hold or drip.
  std::map<std::string, std::size_t, std::less<>> abandoned;
  // A request waiting in hold(). The timer is held weakly, so release() can cancel it while it
  // exists without keeping it alive after hold() returns.
  struct Held {
    std::string path;
    std::weak_ptr<asio::steady_timer> timer;
  };
  std::map<std::uint64_t, Held> holds;
  std::uint64_t next_hold = 0;
  // Removes a socket from `connections` when the coroutine frame that made it ends, whichever way
  // that frame returns.
  struct Connection {
    Impl* impl;
    tcp::socket* socket;
    ~Connection() { impl->connections.erase(socket); }
  };

  // Records the request and picks its answer; also the release count seen on arrival.
  std::pair<Answer, std::uint64_t> arrive(RecordedRequest request) {
    std::lock_guard lock(mutex);
    std::string path = request.path;
    recorded.push_back(std::move(request));
    // Wakes wait_for_requests().
    changed.notify_all();
    // operator[] makes a zero count for a new path, which is why release_all() reaches every path
    // that has had a request.
    std::uint64_t seen = releases[path];
    if (auto found = queued.find(path); found != queued.end() && !found->second.empty()) {
      Answer answer = std::move(found->second.front());
      found->second.pop_front();
      return {std::move(answer), seen};
    }
    if (auto found = fallbacks.find(path); found != fallbacks.end()) {
      return {found->second, seen};
    }
    return {default_answer(path), seen};
  }

  // Set for an https server.
  std::optional<asio::ssl::context> tls;

  // Waits for the timer; false when the client closed the connection meanwhile.
  template <class Stream>
  static asio::awaitable<bool> wait(Stream& stream, asio::steady_timer& timer) {
    // Readability of the bare TCP socket ends the wait with false, whether the client closed or
    // sent more bytes.
    tcp::socket& socket = boost::beast::get_lowest_layer(stream);
    // The || operator cancels whichever wait loses. A timer cancelled by release() also finishes
    // first and counts as index 0, that is, true.
    auto ended =
        co_await (timer.async_wait(kTuple) || socket.async_wait(tcp::socket::wait_read, kTuple));
    co_return ended.index() == 0;
  }

  template <class Stream>
  asio::awaitable<bool> hold(Stream& socket, const std::string& path, std::uint64_t seen) {
    // A timer that never fires on its own: only a cancel from release() or release_all(), or the
    // client leaving, ends the hold.
    auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      // The check and the registration happen under one lock, so a release() either raised the
      // count before (no wait at all) or finds this hold registered and cancels its timer.
      if (releases[path] > seen) {
        co_return true;
      }
      id = next_hold++;
      holds.emplace(id, Held{path, timer});
    }
    changed.notify_all();
    bool stayed = co_await wait(socket, *timer);
    {
      std::lock_guard lock(mutex);
      // The entry goes whether the hold was released or abandoned, so held() counts only requests
      // still waiting.
      holds.erase(id);
    }
    if (!stayed) {
      count_abandoned(path);
    }
    changed.notify_all();
    co_return stayed;
  }

  void count_abandoned(const std::string& path) {
    {
      std::lock_guard lock(mutex);
      ++abandoned[path];
    }
    changed.notify_all();
  }

  // A HEAD request gets the head alone, with the length the body would have. An answer held
  // part-way waits for its release (as counted from `seen`) after its first bytes.
  template <class Stream>
  asio::awaitable<bool> send(Stream& socket, const Answer& answer, bool keep_alive, bool head_only,
                             const std::string& path, std::uint64_t seen) {
    // The length is the generated length for bytes() answers and the stored body's size otherwise;
    // a HEAD reply still advertises it.
    std::uint64_t length = answer.generated_length_.value_or(answer.body_.size());
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status_, reason_of(answer.status_));
    for (const auto& [name, value] : answer.headers_) {
      head += fmt::format("{}: {}\r\n", name, value);
    }
    // Chunked answers carry transfer-encoding in place of a content-length.
    head += answer.chunked_ ? std::string("transfer-encoding: chunked\r\n")
                            : fmt::format("content-length: {}\r\n", length);
    if (!keep_alive) {
      head += "connection: close\r\n";
    }
    head += "\r\n";
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) {
      co_return false;
    }
    if (head_only) {
      co_return true;
    }

    // Where the body stops. With length 1000 and drop_after(300), 300 bytes go out and send
    // returns false, so the caller shuts the connection and the body arrives short.
    std::uint64_t stop_at = std::min(length, answer.drop_after_.value_or(length));
    // The hold point is used once. A hold point at or past stop_at is never reached, because the
    // loop ends first.
    std::optional<std::uint64_t> pause_at = answer.hold_after_;
    std::string chunk;
    for (std::uint64_t sent = 0; sent < stop_at;) {
      if (pause_at && sent >= *pause_at) {
        pause_at.reset();
        const bool stayed = co_await hold(socket, path, seen);
        if (!stayed) {
          co_return false;
        }
      }
      // Each write ends at the hold point while one is still ahead. With hold_after(100) and
      // length 1000, the first write is bytes 0 to 99, then the hold, then the rest in pieces of
      // up to 64 KiB.
      std::uint64_t next_stop = stop_at;
      if (pause_at) {
        next_stop = std::min(next_stop, *pause_at);
      }
      auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kSendChunk, next_stop - sent));
      // Dripping shrinks each piece and waits drip_every_ before it, watching the client the same
      // way a delay does.
      if (answer.drip_bytes_ > 0) {
        size = std::min(size, answer.drip_bytes_);
        asio::steady_timer pause(io, answer.drip_every_);
        if (!co_await wait(socket, pause)) {
          count_abandoned(path);
          co_return false;
        }
      }
      if (answer.generated_length_) {
        chunk.resize(size);
        fill_generated(sent, chunk.data(), size);
      } else {
        chunk.assign(answer.body_, static_cast<std::size_t>(sent), size);
      }
      // Chunk framing is the size in hex, then CRLF, the bytes and CRLF, so a 4096-byte piece is
      // sent as "1000\r\n" followed by its bytes and "\r\n".
      if (answer.chunked_) {
        chunk = fmt::format("{:x}\r\n", size) + chunk + "\r\n";
      }
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), kTuple); ec) {
        co_return false;
      }
      sent += size;
    }
    // A truncated body ends the connection instead of keeping it alive. A drop_after at or past
    // the length sends the whole answer normally.
    if (answer.drop_after_ && *answer.drop_after_ < length) {
      co_return false;
    }
    // The zero-size last chunk; a dropped chunked answer has already returned above without it.
    if (answer.chunked_) {
      if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kTuple);
          ec) {
        co_return false;
      }
    }
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!acceptor.is_open()) {
      co_return;  // accepted just before the server stopped: closed with it
    }
    if (!tls) {
      co_await serve_stream(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // Registered before the handshake, so stop() can also close a connection that is still
    // negotiating TLS.
    connections.insert(&stream.next_layer());
    const Connection open{this, &stream.next_layer()};
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple); ec) {
      co_return;
    }
    co_await serve_stream(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& socket) {
    tcp::socket& lowest = boost::beast::get_lowest_layer(socket);
    connections.insert(&lowest);
    const Connection open{this, &lowest};
    // One buffer for the whole connection keeps any bytes read past the end of one request for the
    // next.
    boost::beast::flat_buffer buffer;
    while (true) {
      // A fresh parser for each request, since a beast parser reads a single message.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      parser.header_limit(kRequestHeaderLimit);
      if (auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple); ec) {
        co_return;
      }
      http::request<http::string_body> message = parser.release();

      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      // Path and query split at the first '?': `/x?a=1` gives path `/x` and query `a=1`.
      std::size_t question = request.target.find('?');
      request.path = request.target.substr(0, question);
      request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
      for (const auto& field : message) {
        request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());
      // Copied before the request is moved into arrive().
      std::string path = request.path;
      auto [answer, seen] = arrive(std::move(request));

      // Delay, then hold, then drop. Each step goes ahead only while the client is still
      // connected, and a dropped answer still waits out its delay and hold first.
      if (answer.delay_.count() > 0) {
        asio::steady_timer timer(io, answer.delay_);
        if (!co_await wait(socket, timer)) {
          count_abandoned(path);
          co_return;
        }
      }
      if (answer.hold_ && !co_await hold(socket, path, seen)) {
        co_return;
      }
      if (answer.drop_) {
        co_return;  // the socket closes with this frame
      }
      // Keep-alive follows the request: on by default for HTTP/1.1, off with `connection: close`.
      bool keep_alive = message.keep_alive();
      bool head_only = message.method() == http::verb::head;
      if (!co_await send(socket, answer, keep_alive, head_only, path, seen) || !keep_alive) {
        boost::system::error_code ignored;
        // Only the sending half is shut, so the client reads the end of the stream; the socket
        // itself closes when this frame ends.
        lowest.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // stop() closing the acceptor aborts the pending accept; the is_open check also covers an
      // accept that completed just before. Other errors are skipped and accepting goes on.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return;  // stopped
      }
      if (!ec) {
        // Head and body go out in separate writes; without this each answer would wait for
        // the client's delayed acknowledgement.
        boost::system::error_code ignored;
        close_on_exec(socket.native_handle());
        socket.set_option(tcp::no_delay(true), ignored);
        // Each connection runs as its own detached coroutine on the same single thread.
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      }
    }
  }
};

FakeApiServer::FakeApiServer(std::optional<TlsIdentity> tls) : impl_(std::make_unique<Impl>()) {
  // With an identity, every connection is wrapped in TLS using the given PEM certificate chain and
  // key.
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
    impl_->tls->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  // Port zero lets the system pick a free port, which is read back after bind.
  tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  close_on_exec(impl_->acceptor.native_handle());
  // reuse_address lets start() bind the same port again after stop() while old connections linger.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  // The thread runs io until the destructor stops it.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

void FakeApiServer::stop() {
  std::promise<void> done;
  // Runs on the server's thread, where the acceptor and sockets are used, and the caller blocks
  // until it has run. Calling stop() from that thread would wait forever.
  asio::post(impl_->io, [&] {
    // The work guard keeps io.run() from returning once the acceptor and connections are gone, so
    // a later start() still has a running thread to post to.
    impl_->stopped.emplace(impl_->io.get_executor());
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    // Closing each socket makes its pending read or wait fail, so its coroutine ends and removes
    // itself from `connections`.
    for (tcp::socket* socket : impl_->connections) {
      socket->close(ignored);
    }
    done.set_value();
  });
  done.get_future().wait();
}

// Reopens the listener on the original port after stop(). It returns false if that fails, for
// instance when another process has taken the port, and true without changing anything when the
// server is still listening.
bool FakeApiServer::start() {
  std::promise<bool> done;
  asio::post(impl_->io, [&] {
    tcp::endpoint local(asio::ip::make_address("127.0.0.1"), impl_->port);
    boost::system::error_code error;
    if (!impl_->acceptor.is_open()) {
      impl_->acceptor.open(local.protocol(), error);
      if (!error) {
        close_on_exec(impl_->acceptor.native_handle());
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
      }
      if (!error) {
        impl_->acceptor.bind(local, error);
      }
      if (!error) {
        impl_->acceptor.listen(asio::socket_base::max_listen_connections, error);
      }
      if (!error) {
        asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
        // The guard is dropped only once the server is accepting again.
        impl_->stopped.reset();
      } else {
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
      }
    }
    done.set_value(!error);
  });
  return done.get_future().get();
}

FakeApiServer::~FakeApiServer() {
  // Stopping io makes run() return despite the work guard or open connections; pending coroutines
  // are destroyed with io when Impl goes.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeApiServer::port() const { return impl_->port; }

std::string FakeApiServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", port());
}

// Bare route names sit under /api/computer/, so "poll" becomes "/api/computer/poll"; a route that
// starts with '/' is used as is.
std::string FakeApiServer::route_path(std::string_view route) {
  if (route.starts_with('/')) {
    return std::string(route);
  }
  return "/api/computer/" + std::string(route);
}

std::string FakeApiServer::url(std::string_view route) const {
  return base_url() + route_path(route);
}

std::string FakeApiServer::file_url(std::string_view ticket) const {
  // The ticket is appended unescaped as the `t` query value.
  return url("file") + "?t=" + std::string(ticket);
}

void FakeApiServer::script(std::string_view route, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[route_path(route)].push_back(std::move(answer));
}

void FakeApiServer::set_fallback(std::string_view route, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallbacks.insert_or_assign(route_path(route), std::move(answer));
}

namespace {

// The cancel runs on the server's thread, where the timers are used; the shared pointers keep each
// timer alive until then.
void cancel_timers(asio::io_context& io, std::vector<std::shared_ptr<asio::steady_timer>> timers) {
  asio::post(io, [timers = std::move(timers)] {
    for (const auto& timer : timers) {
      timer->cancel();
    }
  });
}

}  // namespace

void FakeApiServer::release(std::string_view route) {
  std::string path = route_path(route);
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    // Raised even when nothing is held, so a request to this path that has arrived but not yet
    // reached its hold passes straight through.
    ++impl_->releases[path];
    for (const auto& [id, held] : impl_->holds) {
      if (held.path == path) {
        if (auto timer = held.timer.lock()) {
          timers.push_back(std::move(timer));
        }
      }
    }
  }
  cancel_timers(impl_->io, std::move(timers));
}

void FakeApiServer::release_all() {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  {
    // Only paths already seen get their count raised; a path that no request has used yet is not
    // released in advance. Every current hold is cancelled, whatever its path.
    std::lock_guard lock(impl_->mutex);
    // Every request that has arrived has its path here.
    for (auto& [path, count] : impl_->releases) {
      ++count;
    }
    for (const auto& [id, held] : impl_->holds) {
      if (auto timer = held.timer.lock()) {
        timers.push_back(std::move(timer));
      }
    }
  }
  cancel_timers(impl_->io, std::move(timers));
}

// Requests paused now in hold() for the route, whether from hold() or hold_after().
std::size_t FakeApiServer::held(std::string_view route) const {
  std::string path = route_path(route);
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->holds.begin(), impl_->holds.end(),
                    [&](const auto& h) { return h.second.path == path; }));
}

std::size_t FakeApiServer::abandoned(std::string_view route) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->abandoned.find(route_path(route));
  return found == impl_->abandoned.end() ? 0 : found->second;
}

// Copies, in arrival order.
std::vector<RecordedRequest> FakeApiServer::requests(std::string_view route) const {
  std::string path = route_path(route);
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> found;
  for (const auto& request : impl_->recorded) {
    if (request.path == path) {
      found.push_back(request);
    }
  }
  return found;
}

std::vector<RecordedRequest> FakeApiServer::all_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Counts all recorded requests for the route, including those from before this call. It is woken
// by each arrival and returns false if the count is still short at the limit.
bool FakeApiServer::wait_for_requests(std::string_view route, std::size_t count,
                                      std::chrono::milliseconds limit) const {
  std::string path = route_path(route);
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(
               impl_->recorded.begin(), impl_->recorded.end(),
               [&](const RecordedRequest& request) { return request.path == path; })) >= count;
  });
}

// Woken by count_abandoned(); false if the count is still short at the limit.
bool FakeApiServer::wait_for_abandoned(std::string_view route, std::size_t count,
                                       std::chrono::milliseconds limit) const {
  std::string path = route_path(route);
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    auto found = impl_->abandoned.find(path);
    return found != impl_->abandoned.end() && found->second >= count;
  });
}

// The bytes an Answer::bytes body carries from `offset`, so a test can check any range it
// received.
std::string FakeApiServer::generated_bytes(std::uint64_t offset, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  fill_generated(offset, bytes.data(), bytes.size());
  return bytes;
}

}  // namespace nrv::test
