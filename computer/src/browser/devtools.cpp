// The DevTools endpoint checks: plain HTTP GETs to 127.0.0.1, made on a socket of our own so no
// proxy setting of the system can ever come between us and the local browser.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <variant>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "nrv/base/json.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/browser_system.hpp"

namespace nrv {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool ascii_id_char(char c, bool hyphen) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (hyphen && c == '-');
}

// A body sent in chunks, put together; nothing when the chunks are malformed or cut short.
std::optional<std::string> dechunk(std::string_view body) {
  std::string whole;
  for (;;) {
    const auto line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) {
      return std::nullopt;
    }
    std::size_t size = 0;
    const std::string_view size_text = body.substr(0, body.find_first_of(";\r"));
    const auto parsed =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (parsed.ec != std::errc{} || size_text.empty()) {
      return std::nullopt;
    }
    body.remove_prefix(line_end + 2);
    if (size == 0) {
      return whole;
    }
    if (body.size() < size + 2) {
      return std::nullopt;
    }
    whole.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The body of an HTTP/1.1 answer read to its end (or to its content length); nothing when the
// answer has no header end. The status is not looked at: the body decides.
std::optional<std::string> http_body(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    return std::nullopt;
  }
  const std::string head = ascii_lower(answer.substr(0, end));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return dechunk(std::string_view(answer).substr(end + 4));
  }
  return answer.substr(end + 4);
}

// Reads until the peer closes or the declared length has arrived.
asio::awaitable<std::optional<std::string>> get_once(tcp::socket& socket, std::uint16_t port,
                                                     std::string path) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return std::nullopt;
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  co_await asio::async_write(socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    co_return std::nullopt;
  }
  std::string answer;
  std::array<char, 8192> chunk{};
  std::optional<std::size_t> wanted;
  for (;;) {
    const std::size_t got = co_await socket.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    answer.append(chunk.data(), got);
    if (!wanted) {
      const auto end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string head = ascii_lower(answer.substr(0, end));
        const auto at = head.find("\r\ncontent-length:");
        if (at != std::string::npos) {
          std::size_t length = 0;
          std::size_t from = at + 17;
          while (from < head.size() && head[from] == ' ') {
            ++from;
          }
          const char* first = head.data() + from;
          const char* last = head.data() + head.size();
          if (std::from_chars(first, last, length).ec == std::errc{}) {
            wanted = end + 4 + length;
          }
        }
      }
    }
    if (wanted && answer.size() >= *wanted) {
      answer.resize(*wanted);
      break;
    }
    if (error) {
      break;  // the end of the answer, or a failure the body's decoding then shows
    }
  }
  co_return http_body(answer);
}

// One whole GET under the time limit.
asio::awaitable<std::optional<std::string>> devtools_get(std::uint16_t port, std::string path,
                                                         std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, timeout);
  auto raced =
      co_await (get_once(socket, port, std::move(path)) || timer.async_wait(asio::use_awaitable));
  if (raced.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(raced));
}

const std::string* text_member(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<DevtoolsVersion> parse_devtools_version(std::string_view body) {
  auto json = read_json(body);
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  const std::string* browser = text_member(*json, "Browser");
  const std::string* url = text_member(*json, "webSocketDebuggerUrl");
  if (browser == nullptr || url == nullptr) {
    return std::nullopt;
  }
  return DevtoolsVersion{*browser, *url};
}

bool is_chrome_product(std::string_view browser) {
  for (std::string_view product : {"Chrome/", "HeadlessChrome/", "Edg/", "Chromium/"}) {
    if (browser.starts_with(product)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> browser_id_from(std::uint16_t port, std::string_view debugger_url) {
  const std::string prefix = fmt::format("ws://127.0.0.1:{}/devtools/browser/", port);
  if (!debugger_url.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view id = debugger_url.substr(prefix.size());
  if (id.empty() || id.size() > 64 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return ascii_id_char(c, true); })) {
    return std::nullopt;
  }
  return std::string(id);
}

std::vector<std::string> new_tab_pages_to_close(std::string_view list_body) {
  auto json = read_json(list_body);
  if (!json || !json->is_array()) {
    return {};
  }
  struct Target {
    std::string type, url, id;
  };
  std::vector<Target> targets;
  for (const Json& element : *json) {
    if (!element.is_object()) {
      return {};
    }
    const std::string* type = text_member(element, "type");
    const std::string* url = text_member(element, "url");
    const std::string* id = text_member(element, "id");
    if (type == nullptr || url == nullptr || id == nullptr) {
      return {};  // one malformed element spoils the whole list
    }
    targets.push_back({*type, *url, *id});
  }
  std::vector<std::string> ids;
  std::size_t pages = 0;
  for (const auto& target : targets) {
    pages += target.type == "page" ? 1 : 0;
    const bool blank = target.url == "about:blank" || target.url == "chrome://newtab/" ||
                       target.url == "chrome://new-tab-page/";
    const bool plain_id =
        !target.id.empty() && std::all_of(target.id.begin(), target.id.end(),
                                          [](char c) { return ascii_id_char(c, false); });
    if (target.type == "page" && blank && plain_id) {
      ids.push_back(target.id);
    }
  }
  // Chromium on Linux quits with its last window: a fresh browser whose only page is its new-tab
  // page would end the moment it was cleaned up. The first page stays when all would go.
  if (!ids.empty() && ids.size() == pages) {
    ids.erase(ids.begin());
  }
  return ids;
}

asio::awaitable<std::optional<DevtoolsVersion>> fetch_devtools_version(
    std::uint16_t port, std::chrono::milliseconds timeout) {
  auto body = co_await devtools_get(port, "/json/version", timeout);
  if (!body) {
    co_return std::nullopt;
  }
  co_return parse_devtools_version(*body);
}

asio::awaitable<std::optional<std::string>> chrome_product_on_port(
    std::uint16_t port, std::chrono::milliseconds timeout) {
  auto version = co_await fetch_devtools_version(port, timeout);
  if (!version || !is_chrome_product(version->browser)) {
    co_return std::nullopt;
  }
  co_return std::move(version->browser);
}

asio::awaitable<std::optional<std::string>> devtools_browser_id(std::uint16_t port,
                                                                std::chrono::milliseconds timeout) {
  auto version = co_await fetch_devtools_version(port, timeout);
  if (!version) {
    co_return std::nullopt;
  }
  co_return browser_id_from(port, version->web_socket_debugger_url);
}

asio::awaitable<void> close_new_tab_pages(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto list = co_await devtools_get(port, "/json/list", timeout);
  if (!list) {
    co_return;
  }
  for (const auto& id : new_tab_pages_to_close(*list)) {
    // The answer and any failure are ignored: the page then simply stays open.
    co_await devtools_get(port, fmt::format("/json/close/{}", id), timeout);
  }
}

}  // namespace nrv
