/*
 * Backs the clipboard tools and the save-and-restore of the clipboard around typing that pastes.
 * clipboard_read and clipboard_write each run one helper command. save_clipboard reads the
 * clipboard first and, when it holds no text, asks clipboard_is_empty whether it is really empty
 * before anything is overwritten. The restore runs as a detached task built by
 * PendingClipboardRestore: restore_then_signal runs restore_clipboard and cancels a token when it
 * ends, and run waits on that token. A holder dropped without calling run still spawns the task
 * from its destructor. Every restore command goes through run_unstoppable, which sets a time limit
 * but passes no cancellation token.
 */
#include "engine/desktop_clipboard.hpp"

#include <utility>
#include <vector>

// At -O2 GCC 12 sees a "potential null pointer dereference" inside Asio's io_context executor
// (the executor's context pointer, never null there); it is Asio's code, not ours.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nrv/computer/cancellation_asio.hpp"
#include "nrv/computer/helper_calls.hpp"
#include "nrv/computer/temp_folder.hpp"

namespace nrv::desktop_detail {

namespace asio = boost::asio;

namespace {

// The reply's data.text when it is a JSON text.
const std::string* clipboard_text(const Envelope& reply) {
  // Anything but an object, or a "text" that is not a string (a number, say), gives null; the
  // pointer points into reply, so it is valid only while reply lives.
  if (!reply.data.is_object()) {
    return nullptr;
  }
  const Json* text = json_map_get(reply.data, "text");
  return text != nullptr && text->is_string() ? &text->get_ref<const std::string&>() : nullptr;
}

EngineOutcome refusal(std::string_view text) {
  EngineOutcome outcome;
  outcome.text = std::string(text);
  outcome.is_error = true;
  return outcome;
}

// Whether a clipboard without text is empty: the helper is asked to write what it holds as a
// picture into a fresh private folder, which goes again with whatever was written. Anything but
// a clear "nothing found" counts as not empty.
asio::awaitable<bool> clipboard_is_empty(SharedHelperRunner runner, CancellationToken cancel) {
  // A folder that cannot be made gives false, so save_clipboard refuses rather than overwrite
  // something that is not text.
  auto folder = TempFolder::create(kClipFolderPrefix);
  if (!folder) {
    co_return false;
  }
  std::vector<std::string> probe{"clipboard-get", "--format", "auto", "--out",
                                 (folder->path() / "clipboard.png").string()};
  const Envelope reply = co_await run_helper_plain(std::move(runner), std::move(probe), cancel);
  folder->release();
  // A failed probe, or a reply without an object, also counts as not empty; only "found" holding
  // exactly false gives true.
  if (!is_truthy(reply.ok) || !reply.data.is_object()) {
    co_return false;
  }
  const Json* found = json_map_get(reply.data, "found");
  co_return found != nullptr && found->is_boolean() && !found->get<bool>();
}

// The runner is called directly, with record.limit as the timeout and no token, so a stop of the
// call cannot cut a restore short; input, when present, goes to the helper's standard input.
asio::awaitable<Envelope> run_unstoppable(const ClipboardRestore& record,
                                          std::vector<std::string> arguments,
                                          std::optional<std::string> input) {
  HelperRunOptions options;
  options.input = std::move(input);
  options.timeout = record.limit;
  co_return co_await record.runner->run_helper(std::move(arguments), std::move(options));
}

// Fires the token when it goes, however the task ends.
struct SignalOnExit {
  CancellationToken done;
  // It runs when the coroutine frame is destroyed, so the token is cancelled on a normal end and
  // on an exception alike.
  ~SignalOnExit() { done.cancel(); }
};

// The record is held by value in this frame, so it outlives the PendingClipboardRestore that
// spawned the task.
asio::awaitable<void> restore_then_signal(ClipboardRestore record, CancellationToken done) {
  SignalOnExit signal{std::move(done)};
  co_await restore_clipboard(std::move(record));
}

}  // namespace

asio::awaitable<EngineResult> clipboard_read(SharedDesktopHelper helper, std::string, Json,
                                             CancellationToken cancel) {
  std::vector<std::string> command{"clipboard-get"};
  const Envelope reply = co_await run_helper_plain(helper->runner, std::move(command), cancel);
  if (!is_truthy(reply.ok)) {
    co_return helper_error_outcome(reply.error);
  }
  const std::string* held = clipboard_text(reply);
  // A reply with no text (an empty clipboard, or a picture) reads as the empty string, not as an
  // error.
  const std::string text = held != nullptr ? *held : std::string();
  EngineOutcome outcome;
  outcome.text = text;
  outcome.structured = Json{{"text", text}};
  co_return outcome;
}

asio::awaitable<EngineResult> clipboard_write(SharedDesktopHelper helper, std::string,
                                              Json arguments, CancellationToken cancel) {
  // The text goes through standard input, not the command line; an absent "text" writes an empty
  // string.
  std::string text = text_or_default(json_map_get(arguments, "text"), "");
  std::vector<std::string> command{"clipboard-set", "--stdin"};
  const Envelope reply =
      co_await run_helper_stdin(helper->runner, std::move(command), std::move(text), cancel);
  if (!is_truthy(reply.ok)) {
    co_return helper_error_outcome(reply.error);
  }
  EngineOutcome outcome;
  outcome.text = "Copied.";
  co_return outcome;
}

asio::awaitable<std::expected<std::optional<std::string>, EngineOutcome>> save_clipboard(
    SharedDesktopHelper helper, CancellationToken cancel) {
  std::vector<std::string> read{"clipboard-get"};
  const Envelope reply = co_await run_helper_plain(helper->runner, std::move(read), cancel);
  if (!is_truthy(reply.ok)) {
    co_return std::unexpected(refusal(kClipboardUnreadable));
  }
  if (const std::string* text = clipboard_text(reply); text != nullptr) {
    co_return std::optional<std::string>(*text);
  }
  // With no text, the clipboard is either empty (nothing to save, so the restore will clear it) or
  // holds something else, which gives the not-text refusal.
  const bool empty = co_await clipboard_is_empty(helper->runner, cancel);
  if (!empty) {
    co_return std::unexpected(refusal(kClipboardNotText));
  }
  co_return std::optional<std::string>();
}

asio::awaitable<void> restore_clipboard(ClipboardRestore record) {
  std::vector<std::string> read{"clipboard-get"};
  const Envelope now = co_await run_unstoppable(record, std::move(read), std::nullopt);
  const std::string* held = clipboard_text(now);
  // A failed read, or any text other than what was typed, leaves the clipboard alone: typed "abc"
  // with the clipboard now holding "xyz" does nothing.
  if (!is_truthy(now.ok) || held == nullptr || *held != record.typed_text) {
    co_return;
  }
  std::vector<std::string> put_back;
  std::optional<std::string> input;
  if (record.saved_text) {
    put_back = {"clipboard-set", "--stdin"};
    input = std::move(record.saved_text);
  } else {
    put_back = {"clipboard-clear"};
  }
  // The reply to the put-back is not looked at.
  co_await run_unstoppable(record, std::move(put_back), std::move(input));
}

PendingClipboardRestore::PendingClipboardRestore(asio::any_io_executor executor,
                                                 ClipboardRestore record)
    : executor_(std::move(executor)), record_(std::move(record)) {}

PendingClipboardRestore::~PendingClipboardRestore() {
  // A record still held means run never spawned the task; the returned token is dropped because
  // nobody waits for it.
  if (record_) {
    spawn();
  }
}

CancellationToken PendingClipboardRestore::spawn() {
  CancellationToken done;
  // Moving the record out and resetting the optional makes the spawn happen at most once, because
  // the destructor and a second run then find nothing.
  ClipboardRestore record = std::move(*record_);
  record_.reset();
  // Detached: the task has no cancellation of its own and outlives whoever waits for it.
  asio::co_spawn(executor_, restore_then_signal(std::move(record), done), asio::detached);
  return done;
}

asio::awaitable<void> PendingClipboardRestore::run() {
  if (!record_) {
    co_return;
  }
  CancellationToken done = spawn();
  // Waits on the token that SignalOnExit cancels when the restore task ends, however it ends; if
  // this waiter is itself abandoned, the detached task still runs.
  co_await wait_cancelled(std::move(done));
}

}  // namespace nrv::desktop_detail
