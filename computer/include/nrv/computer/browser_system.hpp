#pragma once

// The one way the browser engine reaches ports, processes and the browser's DevTools endpoints,
// so that a test can put another in its place. Every probe here is best effort: a failure gives
// no result rather than an error, and the caller decides what that means.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/platform.hpp"

namespace nrv {

// Each DevTools request as a whole (connecting, sending, reading the answer). A browser that has
// just started, or runs on a busy computer, can hold its answer for seconds (over two seconds was
// seen with four starting at once); a shorter limit took such a browser for a changed or a
// missing one. A closed port still answers at once.
inline constexpr std::chrono::milliseconds kDevtoolsTimeout{5'000};

inline constexpr std::string_view kBrowserLaunchFailed = "The browser couldn't be started.";

struct ProcessInfo {
  // The process's executable.
  std::string image_path;
  // Its arguments, without the program name.
  std::vector<std::string> arguments;
};

class BrowserSystem {
 public:
  virtual ~BrowserSystem() = default;

  // The whole "Browser" text of /json/version when it names a Chrome-family product.
  virtual boost::asio::awaitable<std::optional<std::string>> chrome_product_on_port(
      std::uint16_t port) = 0;
  // The browser id of the browser-level DevTools address on that port.
  virtual boost::asio::awaitable<std::optional<std::string>> devtools_browser_id(
      std::uint16_t port) = 0;
  // Whether a listener can be opened on 127.0.0.1 at the port (it is closed again at once).
  virtual bool port_is_free(std::uint16_t port) = 0;
  // Starts the browser detached from this process: it outlives the application.
  virtual std::expected<void, std::string> launch_browser(
      const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
  // One text per running process: its arguments joined with single blanks.
  virtual boost::asio::awaitable<std::vector<std::string>> browser_command_lines() = 0;
  // The one process listening on 127.0.0.1 or 0.0.0.0 at the port; none when several do.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> port_owner_pid(
      std::uint16_t port) = 0;
  virtual boost::asio::awaitable<std::optional<ProcessInfo>> process_info(std::uint32_t pid) = 0;
  // Closes the blank new-tab pages, one at a time.
  virtual boost::asio::awaitable<void> close_new_tab_pages(std::uint16_t port) = 0;
};

// The system of this computer. Only `launch_browser` looks at the platform.
std::shared_ptr<BrowserSystem> make_browser_system(
    Platform platform, std::chrono::milliseconds devtools_timeout = kDevtoolsTimeout);

// The DevTools requests on their own, for the system above and its tests.
struct DevtoolsVersion {
  std::string browser;
  std::string web_socket_debugger_url;
};

boost::asio::awaitable<std::optional<DevtoolsVersion>> fetch_devtools_version(
    std::uint16_t port, std::chrono::milliseconds timeout = kDevtoolsTimeout);
boost::asio::awaitable<std::optional<std::string>> chrome_product_on_port(
    std::uint16_t port, std::chrono::milliseconds timeout = kDevtoolsTimeout);
boost::asio::awaitable<std::optional<std::string>> devtools_browser_id(
    std::uint16_t port, std::chrono::milliseconds timeout = kDevtoolsTimeout);
boost::asio::awaitable<void> close_new_tab_pages(
    std::uint16_t port, std::chrono::milliseconds timeout = kDevtoolsTimeout);

// The rules behind them, on answers already read.
std::optional<DevtoolsVersion> parse_devtools_version(std::string_view body);
bool is_chrome_product(std::string_view browser);
std::optional<std::string> browser_id_from(std::uint16_t port, std::string_view debugger_url);
// The ids of the pages to close, in list order; nothing when the list is not a valid one. The
// browser's last page is never among them.
std::vector<std::string> new_tab_pages_to_close(std::string_view list_body);

// Linux process and port inspection on the texts of /proc.

// A listening IPv4 socket of /proc/net/tcp.
struct TcpListener {
  std::uint32_t address = 0;  // as the kernel prints it: network order read as a host number
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
// The rows in state 0A (listening); malformed rows are skipped.
std::vector<TcpListener> parse_proc_net_tcp(std::string_view text);
// The same rows from the kernel's socket query (sock_diag), which hands over the listeners alone
// where /proc/net/tcp prints every connection of the system first: milliseconds on a busy
// machine, before every browser step. Nothing when the query is unavailable.
std::optional<std::vector<TcpListener>> query_tcp_listeners();
// The inode of a "/proc/<pid>/fd/<n>" link's target "socket:[<inode>]".
std::optional<std::uint64_t> socket_inode(std::string_view link_target);
// The NUL-separated arguments of /proc/<pid>/cmdline, the program name first.
std::vector<std::string> split_proc_cmdline(std::string_view bytes);
// A process's arguments, the program name first. Chromium rewrites its process title into one
// text, its arguments joined with blanks; such a title is split again at the blanks that begin a
// "-" argument (a blank followed by anything else belongs to the argument before it, as in a
// path with a blank), so its switches read as they were given.
std::vector<std::string> process_arguments(std::string_view cmdline_bytes);

// The one process that listens on 127.0.0.1 or 0.0.0.0 at the port, from the listener rows and
// each process's socket inodes. A matching row of another user, or one whose socket is in no
// process given, counts as a second owner: none.
struct ProcessSockets {
  std::uint32_t pid = 0;
  std::vector<std::uint64_t> inodes;
};
std::optional<std::uint32_t> listening_pid(const std::vector<TcpListener>& listeners,
                                           const std::vector<ProcessSockets>& processes,
                                           std::uint16_t port, std::uint32_t own_uid);

// The same on this computer's /proc (blocking).
std::optional<std::uint32_t> find_listening_pid(std::uint16_t port);
std::optional<ProcessInfo> read_process_info(std::uint32_t pid);
std::vector<std::string> read_command_lines();

}  // namespace nrv
