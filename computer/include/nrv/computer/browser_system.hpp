#pragma once

// The one way the browser engine reaches ports, processes and the browser's DevTools endpoints,
// so that a test can put another in its place. Every probe here is best effort: a failure gives
// no result rather than an error, and the caller decides what that means.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/platform.hpp"

namespace nrv {

// Each DevTools command of this process's own as a whole. A browser that has just started, or
// runs on a busy computer, can hold its answer for seconds (over two seconds was seen with four
// starting at once); a shorter limit took such a browser for a changed or a missing one.
inline constexpr std::chrono::milliseconds kDevtoolsTimeout{5'000};
// The browser's first commands, which put every page under this process's watch: a browser that
// has just started on a loaded computer answered them after nine seconds, so they get as long as
// a start may take.
inline constexpr std::chrono::milliseconds kFirstAnswerWait{20'000};

// Why a command on this process's own connection got no answer: the browser (or the page's
// process, for a command in a page) did not answer within its time; and why one was not sent at
// all: the page has not answered an earlier one yet.
inline constexpr std::string_view kNoAnswerInTime = "the browser didn't answer in time";
inline constexpr std::string_view kPageNotAnswering = "the page is not answering";

inline constexpr std::string_view kBrowserLaunchFailed = "The browser couldn't be started.";
inline constexpr std::string_view kBrowserNoFreePort = "No free local port for the browser.";

// The header that carries the browser endpoint's key on every request to it.
inline constexpr std::string_view kBrowserKeyHeader = "X-Norvessa-Browser-Key";

// Where the helper reaches the private browser: a WebSocket endpoint of this process on
// 127.0.0.1 that answers only requests carrying the key.
struct BrowserEndpoint {
  std::uint16_t port = 0;
  std::string key;
};

// One DevTools command: its method and parameters.
struct DevtoolsCall {
  std::string method;
  Json params;
};

// A frame that runs apart from its page, and the target (a page or such a frame) that holds it.
struct FrameTarget {
  std::string target_id;
  std::string holder_id;
};

// The last navigation that a client of the browser's endpoint (the helper) asked for and the
// browser began: its number (counting from 1; 0 for none yet), its page, whether its document
// showed, and whether a navigation that had begun before that document showed then replaced it
// (the page it left moved on by itself over it).
struct NavigationAsked {
  std::uint64_t number = 0;
  std::string target;
  bool shown = false;
  bool replaced = false;
};

// A running process: its id, the name of its program, and its arguments joined with single
// blanks.
struct ProcessCommandLine {
  std::uint32_t pid = 0;
  std::string program;
  std::string line;
};

class BrowserSystem {
 public:
  virtual ~BrowserSystem() = default;

  // The browser id of the private browser whose endpoint is on that port, asked of the browser
  // itself: nothing when no browser of ours is there any more or it does not answer.
  virtual boost::asio::awaitable<std::optional<std::string>> devtools_browser_id(
      std::uint16_t port) = 0;
  // The endpoint of the private browser this system started, while that browser runs.
  virtual std::optional<BrowserEndpoint> running_browser() = 0;
  // Starts the browser as a child of this process, holding its DevTools pipe, and opens its
  // endpoint. The browser ends when this process does (or `close_browser` is called).
  virtual boost::asio::awaitable<std::expected<BrowserEndpoint, std::string>> launch_browser(
      std::filesystem::path program, std::vector<std::string> arguments) = 0;
  // One per running process of this user's own (another user's process counts for nothing
  // here, whatever its command line says).
  virtual boost::asio::awaitable<std::vector<ProcessCommandLine>> browser_command_lines() = 0;
  // Closes the blank new-tab pages, one at a time.
  virtual boost::asio::awaitable<void> close_new_tab_pages(std::uint16_t port) = 0;
  // One DevTools command on this process's own connection to the browser of that port: its
  // result, or a text when the browser refused it, did not answer or is gone.
  virtual boost::asio::awaitable<std::expected<Json, std::string>> browser_command(
      std::uint16_t port, std::string method, Json params) {
    (void)port;
    (void)method;
    (void)params;
    co_return std::unexpected(std::string("no browser"));
  }
  // One DevTools command in this process's own session on the page `target_id` (a tab's target
  // id), which every page of the browser gets at its start: its result, or a text when there is
  // no such page, the browser refused the command, did not answer or is gone.
  virtual boost::asio::awaitable<std::expected<Json, std::string>> page_command(
      std::uint16_t port, std::string target_id, std::string method, Json params) {
    (void)port;
    (void)target_id;
    (void)method;
    (void)params;
    co_return std::unexpected(std::string("no browser"));
  }
  // Several commands in this process's own session on the page `target_id`, sent together and
  // answered in their order, each as page_command would answer it alone. The page takes them one
  // after another as it would one by one: only the waits for each answer before sending the next
  // are saved, so a command must not need an earlier one's answer to be written.
  virtual boost::asio::awaitable<std::vector<std::expected<Json, std::string>>> page_commands(
      std::uint16_t port, std::string target_id, std::vector<DevtoolsCall> calls) {
    std::vector<std::expected<Json, std::string>> answers;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      std::expected<Json, std::string> answer = co_await page_command(
          port, target_id, std::move(calls[i].method), std::move(calls[i].params));
      answers.push_back(std::move(answer));
    }
    co_return answers;
  }
  // The frames of the page `page_target` that run apart from it (another site's), at any depth,
  // each after the frame or page that holds it; page_command reaches each by its target id.
  virtual std::vector<FrameTarget> frame_targets(std::uint16_t port,
                                                 const std::string& page_target) {
    (void)port;
    (void)page_target;
    return {};
  }
  // Whether the page `page_target` shows a dialog of its own (an alert, a confirm, a prompt),
  // which holds its scripts, and so any command that runs them, until it is answered.
  virtual bool shows_dialog(std::uint16_t port, const std::string& page_target) {
    (void)port;
    (void)page_target;
    return false;
  }
  // Whether the page (or frame) `target_id` is known not to answer: a command of this process's
  // own got no answer from it in time, nor did a question that takes nothing asked after it, and
  // it has shown no new document since, nor answered that question, asked again until it does.
  // page_command on such a page fails at once (kPageNotAnswering): a script that never yields would
  // hold each command for its whole time, and every step that looks at every page would wait for
  // it.
  virtual bool answers(std::uint16_t port, const std::string& target_id) {
    (void)port;
    (void)target_id;
    return true;
  }
  // Asks the page `target_id` a question that takes nothing, within `wait`: false when it does
  // not answer (it is then marked, as answers() tells) or is already marked; true otherwise.
  virtual boost::asio::awaitable<bool> answers_within(std::uint16_t port, std::string target_id,
                                                      std::chrono::milliseconds wait) {
    (void)port;
    (void)target_id;
    (void)wait;
    co_return true;
  }
  // Whether any page of the browser on that port is known not to answer.
  virtual bool all_pages_answer(std::uint16_t port) {
    (void)port;
    return true;
  }
  // How many new documents the main frames of the browser's pages have shown since it started
  // (a page, or the browser's own page telling why none could be shown).
  virtual std::uint64_t documents_shown(std::uint16_t port) {
    (void)port;
    return 0;
  }
  // What became of the last navigation a client of the browser's endpoint asked for.
  virtual NavigationAsked navigation_asked(std::uint16_t port) {
    (void)port;
    return {};
  }
  // Called with every event the running browser sends outside a page's session.
  virtual void add_browser_event_listener(std::function<void(const Json&)> listener) {
    (void)listener;
  }
  // Watches (or stops watching) the fetches of the browser's pages, in this process's own
  // sessions on them; false when they cannot all be asked. While watched, how many of their
  // fetches are in flight.
  virtual boost::asio::awaitable<bool> watch_fetches(std::uint16_t port, bool watched) {
    (void)port;
    (void)watched;
    co_return false;
  }
  virtual std::size_t fetches_in_flight(std::uint16_t port) {
    (void)port;
    return 0;
  }
  // How many file choosers the browser's pages opened since this system began; each was
  // intercepted, so none showed and nothing was chosen.
  virtual std::uint64_t file_choosers_opened() const { return 0; }
  // How many times the browser's pages asked to print since this system began; none of them
  // printed or showed the print preview.
  virtual std::uint64_t prints_asked() const { return 0; }
  // Ends the private browser now, when one runs; its profile stays.
  virtual void close_browser() {}
  // The secret fields' values the program found in the pages of the browser on that port, kept
  // in memory while that browser runs (never written anywhere) so that what the browser shows
  // of its pages beyond a read (its tabs' titles and addresses) can be kept clear of them; gone
  // with the browser.
  virtual void remember_secrets(std::uint16_t port, const std::vector<std::string>& values) {
    (void)port;
    (void)values;
  }
  virtual std::vector<std::string> remembered_secrets(std::uint16_t port) {
    (void)port;
    return {};
  }
};

// The system of this computer.
// A browser whose pages cannot be put under watch in `first_answer_wait` is ended, and its launch
// fails.
std::shared_ptr<BrowserSystem> make_browser_system(
    Platform platform, std::chrono::milliseconds devtools_timeout = kDevtoolsTimeout,
    std::chrono::milliseconds first_answer_wait = kFirstAnswerWait);

// 1 to 64 ASCII letters, digits and hyphens.
bool is_browser_id(std::string_view text);
// The ids of the blank new-tab pages to close among Target.getTargets' "targetInfos", in list
// order; nothing when the list is not a valid one. The browser's last page is never among them.
std::vector<std::string> new_tab_pages_to_close(const Json& target_infos);

// Process command lines, from /proc.

// The user ids a process runs with.
struct ProcessIds {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};
// The ids of the "Uid:" line of a /proc/<pid>/status text; nothing when it has none.
std::optional<ProcessIds> parse_status_uids(std::string_view status);
// The ids process `pid` runs with, from its status; nothing when it is gone.
std::optional<ProcessIds> process_uids(std::uint32_t pid);
// Whether process `pid` is this user's own: started by and running as this process's user.
bool is_own_process(std::uint32_t pid);
// The NUL-separated arguments of /proc/<pid>/cmdline, the program name first.
std::vector<std::string> split_proc_cmdline(std::string_view bytes);
// The processes of this user's own (blocking).
std::vector<ProcessCommandLine> read_command_lines();

// The value a Runtime.evaluate (or callFunctionOn) with returnByValue answered; nothing when the
// command failed or the script threw.
std::optional<Json> evaluated_value(const std::expected<Json, std::string>& answer);

// The value of one expression evaluated in the page `target_id` on this process's own session;
// nothing when the page did not answer or the expression threw.
boost::asio::awaitable<std::optional<Json>> page_value(BrowserSystem& system, std::uint16_t port,
                                                       std::string target_id,
                                                       std::string expression);
// The values of several expressions evaluated in that page, sent together and answered in their
// order, each as page_value would answer it alone.
boost::asio::awaitable<std::vector<std::optional<Json>>> page_values(
    BrowserSystem& system, std::uint16_t port, std::string target_id,
    std::vector<std::string> expressions);

}  // namespace nrv
