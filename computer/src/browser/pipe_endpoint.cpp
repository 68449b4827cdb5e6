// The endpoint the helper reaches the browser by: a client's request, its WebSocket frames,
// and the messages written back to it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "browser/pipe_state.hpp"
#include "browser/socket_owner.hpp"
#include "browser/websocket.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/blocking_work.hpp"

namespace nrv {

namespace {

// A request's head, read before anything else is looked at.
constexpr std::size_t kHeadLimit = 16 * 1024;
// The largest message a client may send; the browser's own messages are not limited.
constexpr std::size_t kClientMessageLimit = 64 * 1024 * 1024;
// How much is asked of a client's socket at once.
constexpr std::size_t kReadPiece = 64 * 1024;

}  // namespace

void PipeBrowser::State::send_to_client(int number, std::string message) {
  auto found = clients_.find(number);
  if (found == clients_.end() || found->second->closed) {
    return;
  }
  auto& client = found->second;
  client->out.push_back(websocket_frame(0x1, message));
  if (!client->writing) {
    client->writing = true;
    asio::co_spawn(strand_, write_client(shared_from_this(), client), asio::detached);
  }
}

asio::awaitable<void> PipeBrowser::State::write_client(std::shared_ptr<State> self,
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
  if (client->ending) {
    close_client(client);
  }
  (void)self;
}

void PipeBrowser::State::close_client(std::shared_ptr<Client> client) {
  client->closed = true;
  if (client->linger) {
    client->linger->cancel();
  }
  boost::system::error_code ignored;
  client->socket.shutdown(tcp::socket::shutdown_both, ignored);
  client->socket.close(ignored);
}

asio::awaitable<void> PipeBrowser::State::linger(std::shared_ptr<State> self,
                                                 std::shared_ptr<Client> client) {
  if (client->closed) {
    co_return;
  }
  client->linger = std::make_unique<asio::steady_timer>(self->strand_, self->limits_.close_linger);
  boost::system::error_code error;
  co_await client->linger->async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (!client->closed) {
    close_client(std::move(client));
  }
}

asio::awaitable<void> PipeBrowser::State::accept_clients(std::shared_ptr<State> self) {
  boost::system::error_code ignored;
  // Accepted without waiting when the spare descriptor takes a connection.
  self->acceptor_.native_non_blocking(true, ignored);
  asio::steady_timer pause(self->strand_);
  for (;;) {
    boost::system::error_code error;
    self->accept_calls_.fetch_add(1);
    tcp::socket socket =
        co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (!self->running_ || error == asio::error::operation_aborted) {
        co_return;
      }
      // Trying again at once would fail at once, for as long as the descriptors stay taken:
      // a core kept busy doing nothing.
      if (error == asio::error::no_descriptors || error.value() == ENFILE ||
          error == asio::error::no_buffer_space || error == asio::error::no_memory) {
        self->shed_one_connection();
        pause.expires_after(self->limits_.pause_out_of_files);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      continue;
    }
    // One connection is looked at at a time, as it is accepted: a crowd of connections holds
    // no more descriptors than one, while the pages' messages go on meanwhile.
    const bool admitted = co_await admit(self, socket);
    if (!admitted || self->awaiting_request_ >= self->limits_.requests_awaited) {
      socket.close(ignored);
      continue;
    }
    // Each message is written whole at once: waiting to gather more (Nagle's algorithm)
    // only held an answer back until the client acknowledged the one before.
    socket.set_option(tcp::no_delay(true), error);
    ++self->awaiting_request_;
    asio::co_spawn(self->strand_, serve(self, std::move(socket)), asio::detached);
  }
}

asio::awaitable<bool> PipeBrowser::State::admit(std::shared_ptr<State> self, tcp::socket& socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  const tcp::endpoint own = error ? tcp::endpoint() : socket.local_endpoint(error);
  if (error || !peer.address().is_v4() || !own.address().is_v4()) {
    co_return false;
  }
  // The key keeps another user from being served; this keeps another user's connections from
  // holding this process's descriptors while they say nothing.
  TcpConnection connection;
  connection.source_address = htonl(peer.address().to_v4().to_uint());
  connection.source_port = peer.port();
  connection.destination_address = htonl(own.address().to_v4().to_uint());
  connection.destination_port = own.port();
  // The look reads the kernel's tables and may wait on them: the strand, which carries every
  // page's messages, goes on meanwhile. An owner that cannot be told is nobody's.
  auto look = [owner_of = self->limits_.peer_owner, connection] {
    return owner_of ? owner_of(connection) : std::nullopt;
  };
  std::optional<std::uint32_t> owner;
  try {
    owner = co_await run_blocking(std::move(look));
  } catch (const std::exception&) {
    owner.reset();
  }
  if (!owner || *owner != geteuid()) {
    self->other_users_refused_.fetch_add(1);
    co_return false;
  }
  co_return true;
}

void PipeBrowser::State::shed_one_connection() {
  spare_.reset();
  const int taken = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  accept_calls_.fetch_add(1);
  if (taken >= 0) {
    ::close(taken);
  }
  spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// Reads the request's head under its time limit; nothing when it does not come in time or is
// too large.
asio::awaitable<std::optional<std::string>> PipeBrowser::State::read_head(tcp::socket& socket,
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

asio::awaitable<void> PipeBrowser::State::respond_and_close(tcp::socket& socket,
                                                            std::string_view answer) {
  boost::system::error_code error;
  co_await asio::async_write(socket, asio::buffer(answer),
                             asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(tcp::socket::shutdown_both, error);
  socket.close(error);
}

asio::awaitable<void> PipeBrowser::State::serve(std::shared_ptr<State> self, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  std::string rest;
  asio::steady_timer timer(self->strand_, self->limits_.request_wait);
  auto raced = co_await (read_head(socket, rest) || timer.async_wait(asio::use_awaitable));
  --self->awaiting_request_;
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
      has_token(header("connection"), "upgrade") && ascii_lower(header("upgrade")) == "websocket" &&
      header("sec-websocket-version") == "13" && !header("sec-websocket-key").empty() &&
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
asio::awaitable<bool> PipeBrowser::State::fill(tcp::socket& socket, std::string& incoming,
                                               std::size_t& taken, std::size_t wanted) {
  incoming.erase(0, taken);
  taken = 0;
  while (incoming.size() < wanted) {
    const std::size_t had = incoming.size();
    incoming.resize(std::max(had + kReadPiece, wanted));
    boost::system::error_code error;
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(incoming.data() + had, incoming.size() - had),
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
asio::awaitable<void> PipeBrowser::State::read_client(int number, std::shared_ptr<Client> client) {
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
      send_raw(number,
               websocket_frame(0x8, payload.substr(0, std::min<std::size_t>(2, payload.size()))));
      co_return;
    }
    if (opcode == 0x9) {
      send_raw(number, websocket_frame(0xA, payload));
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

void PipeBrowser::State::send_raw(int number, std::string bytes) {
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

}  // namespace nrv
