#include "input_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atspi/atspi.h>

#include <thread>

#include <fmt/format.h>

#include "clipboard.hpp"
#include "commands.hpp"
#include "element_target.hpp"
#include "glib_handles.hpp"
#include "keyboard_typist.hpp"
#include "nrv/base/unique_fd.hpp"
#include "ref_store.hpp"
#include "standard_input.hpp"
#include "window_activation.hpp"
#include "x_desktop.hpp"

namespace nrv::desktop {

namespace {

std::expected<std::string, HelperError> text_from_stdin(const CommandLine& line,
                                                        std::size_t limit) {
  if (!line.option("--stdin")) {
    return std::unexpected(
        helper_error("INVALID_ARGS", fmt::format("{} reads its text from --stdin.", line.command),
                     "Pass --stdin and the text on standard input."));
  }
  return read_standard_input(STDIN_FILENO, limit);
}

std::expected<void, HelperError> write_picture(const std::string& path, const std::string& png) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return std::unexpected(helper_error("WRITE_FAILED",
                                        fmt::format("Couldn't write the picture to {}.", path),
                                        "Pass a path in a folder that exists and is writable."));
  }
  std::size_t written = 0;
  while (written < png.size()) {
    const ssize_t n = ::write(fd.get(), png.data() + written, png.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(
          helper_error("WRITE_FAILED", fmt::format("Couldn't write the picture to {}.", path), ""));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

CommandResult clipboard_get(const CommandLine& line) {
  const auto format = line.option("--format");
  const auto out = line.option("--out");
  if (format.has_value() != out.has_value() || (format && *format != "auto")) {
    return std::unexpected(helper_error("INVALID_ARGS",
                                        "clipboard-get takes --format auto together with --out.",
                                        "Pass --format auto --out <path>, or neither."));
  }
  auto content = read_clipboard(out.has_value(), ClipboardLimits{});
  if (!content) {
    return std::unexpected(content.error());
  }
  Json data = Json::object();
  if (content->text) {
    data["text"] = *content->text;
  }
  if (out) {
    data["found"] = content->found_other;
    if (content->png) {
      if (auto written = write_picture(*out, *content->png); !written) {
        return std::unexpected(written.error());
      }
      data["path"] = *out;
      data["format"] = "png";
    }
  }
  return data;
}

CommandResult clipboard_set(const CommandLine& line) {
  auto text = text_from_stdin(line, kMaxClipboardText);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto owner = own_clipboard(*text, ClipboardLimits{});
  if (!owner) {
    return std::unexpected(owner.error());
  }
  return Json{{"owner_pid", *owner}};
}

CommandResult clipboard_clear() {
  if (auto cleared = clear_clipboard(); !cleared) {
    return std::unexpected(cleared.error());
  }
  return Json::object();
}

// ---- set-value and type ----

// The most a text into a control may have: the engine sends at most 9,500 bytes to type; a
// set-value has no limit of the engine's own.
constexpr std::size_t kMaxTypedText = 64U << 10U;
constexpr std::size_t kMaxSetText = 4U << 20U;
// Characters between two checks of the focus.
constexpr std::size_t kTypingChunk = 16;
// How long an element gets to take the focus it was given.
constexpr std::chrono::milliseconds kFocusWait{1'000};
constexpr std::chrono::milliseconds kFocusPoll{10};
std::expected<std::string, HelperError> session_option(const CommandLine& line) {
  const auto session = line.option("--session");
  if (!session) {
    return std::unexpected(helper_error("INVALID_ARGS",
                                        fmt::format("{} needs --session.", line.command),
                                        "Pass --session norvessa, as the read that gave the ref."));
  }
  return *session;
}

// The element's states as its app reports them now, not as a cache remembers them.
bool element_has_state(AtspiAccessible* element, AtspiStateType state) {
  atspi_accessible_clear_cache(element);
  GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(element));
  return states && atspi_state_set_contains(states.get(), state);
}

// How long an app gets to take in one chunk of keys before the next check goes on regardless.
constexpr std::chrono::milliseconds kChunkCatchUp{3'000};
constexpr std::chrono::milliseconds kCatchUpPoll{5};
// Every this many polls the focus is looked at too: each question to the app slows its typing.
constexpr int kFocusEveryPolls = 10;

// Where the element's caret will be once `count` more characters are in: typing replaces a
// selection. Nothing when the element does not tell its caret.
std::optional<int> caret_after(AtspiText* text, std::size_t count) {
  if (text == nullptr) {
    return std::nullopt;
  }
  ErrorSlot error;
  int caret = atspi_text_get_caret_offset(text, error.out());
  if (error || caret < 0) {
    return std::nullopt;
  }
  if (atspi_text_get_n_selections(text, error.out()) > 0 && !error) {
    std::unique_ptr<AtspiRange, GFreeRelease> range(atspi_text_get_selection(text, 0, error.out()));
    if (range && !error) {
      caret = std::min(range->start_offset, range->end_offset);
    }
  }
  return caret + static_cast<int>(count);
}

// Waits until the app has taken in the keys sent so far (its caret reached `expected`), so that
// the next focus check sees the focus as the next keys will find it, and lent keys are given
// back only after the app used them.
void wait_for_app(AtspiAccessible* element, AtspiText* text, std::optional<int> expected) {
  if (!expected) {
    return;
  }
  const auto until = Clock::now() + kChunkCatchUp;
  for (int poll = 1; Clock::now() < until; ++poll) {
    ErrorSlot error;
    const int caret = atspi_text_get_caret_offset(text, error.out());
    if (error || caret >= *expected) {
      return;
    }
    // An element that lost the focus takes no more keys: the next check stops the typing.
    if (poll % kFocusEveryPolls == 0 && !element_has_state(element, ATSPI_STATE_FOCUSED)) {
      return;
    }
    std::this_thread::sleep_for(kCatchUpPoll);
  }
}

// Waits, for at most the focus wait, until the element reports the state.
bool wait_for_state(AtspiAccessible* element, AtspiStateType state) {
  const auto until = Clock::now() + kFocusWait;
  while (!element_has_state(element, state)) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(kFocusPoll);
  }
  return true;
}

HelperError focus_moved(std::size_t typed) {
  return helper_error(
      "FOCUS_CHANGED",
      fmt::format("The keyboard focus left the element after {} character(s), so typing stopped.",
                  typed),
      "Read the window again and type the rest into the element.");
}

// "\t" would move the focus to the next field and type the rest there; "\n" is a line only
// where the element holds lines. Both are refused elsewhere, as is every other control
// character: nothing is typed.
std::expected<void, HelperError> check_typable(const std::u32string& text, bool multi_line) {
  for (const char32_t c : text) {
    if (c == U'\t') {
      return std::unexpected(helper_error(
          "UNTYPABLE_TEXT",
          "The text holds a tab, which would move to the next field; nothing was typed.",
          "Type the parts of the text into their fields one by one."));
    }
    if (c == U'\n' && !multi_line) {
      return std::unexpected(helper_error(
          "UNTYPABLE_TEXT",
          "The text holds a line break and the element takes one line; nothing was typed.",
          "Type the text without line breaks."));
    }
    if (c != U'\n' && (c < 0x20 || (c >= 0x7f && c < 0xa0))) {
      return std::unexpected(helper_error(
          "UNTYPABLE_TEXT",
          fmt::format("The text holds the control character U+{:04X}; nothing was typed.",
                      static_cast<std::uint32_t>(c)),
          "Type the text without control characters."));
    }
  }
  return {};
}

CommandResult set_value(const CommandLine& line) {
  auto session = session_option(line);
  if (!session) {
    return std::unexpected(session.error());
  }
  auto text = text_from_stdin(line, kMaxSetText);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  const std::string& ref = line.positionals.front();
  auto target = resolve_ref(*desktop, *session, ref, Clock::now() + budget_of(line));
  if (!target) {
    return std::unexpected(target.error());
  }
  GObjectPtr<AtspiEditableText> editable(
      atspi_accessible_get_editable_text_iface(target->element.get()));
  if (!editable || !element_has_state(target->element.get(), ATSPI_STATE_EDITABLE)) {
    return std::unexpected(helper_error("NOT_EDITABLE",
                                        fmt::format("The element {} does not take text.", ref),
                                        "Use set-value on a text field."));
  }
  ErrorSlot error;
  if (!atspi_editable_text_set_text_contents(editable.get(), text->c_str(), error.out()) || error) {
    return std::unexpected(helper_error(
        "ACTION_FAILED", fmt::format("The element did not take the text: {}", error.message()),
        "Try again, or type the text."));
  }
  return Json::object();
}

CommandResult type_text(const CommandLine& line) {
  auto session = session_option(line);
  if (!session) {
    return std::unexpected(session.error());
  }
  auto bytes = text_from_stdin(line, kMaxTypedText);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  const std::u32string text = decode_utf8(*bytes);
  // Nothing happens to the desktop before the whole text is known to be typable here.
  if (auto typable = check_typable(text, true); !typable) {
    return std::unexpected(typable.error());
  }
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  const std::string& ref = line.positionals.front();
  auto target = resolve_ref(*desktop, *session, ref, Clock::now() + budget_of(line));
  if (!target) {
    return std::unexpected(target.error());
  }
  AtspiAccessible* element = target->element.get();
  if (auto typable = check_typable(text, element_has_state(element, ATSPI_STATE_MULTI_LINE));
      !typable) {
    return std::unexpected(typable.error());
  }
  if (!element_has_state(element, ATSPI_STATE_EDITABLE)) {
    return std::unexpected(helper_error("NOT_EDITABLE",
                                        fmt::format("The element {} does not take text.", ref),
                                        "Type into a text field."));
  }
  const bool was_active = window_is_active(*desktop, target->window.id);
  if (auto active = activate_window(*desktop, target->window.id); !active) {
    return std::unexpected(active.error());
  }
  if (!was_active) {
    // The app hands the focus back to its own focused element once it sees its window active;
    // until then the element would look unfocused and be given the focus anew.
    if (auto frame = frame_of(target->window); frame) {
      wait_for_state(frame->get(), ATSPI_STATE_ACTIVE);
    }
  }
  // A GTK entry selects all its text when it gains the focus, and typing would replace it: an
  // element that already has the focus keeps it, with its cursor where the person left it.
  if (!element_has_state(element, ATSPI_STATE_FOCUSED)) {
    GObjectPtr<AtspiComponent> component(atspi_accessible_get_component_iface(element));
    ErrorSlot error;
    if (!component || !atspi_component_grab_focus(component.get(), error.out()) || error) {
      return std::unexpected(helper_error(
          "ACTION_FAILED", fmt::format("The element {} could not take the focus.", ref),
          "Click the element first."));
    }
    if (!wait_for_state(element, ATSPI_STATE_FOCUSED)) {
      return std::unexpected(
          helper_error("FOCUS_CHANGED", fmt::format("The element {} did not take the focus.", ref),
                       "Click the element first."));
    }
  }
  GObjectPtr<AtspiText> text_iface(atspi_accessible_get_text_iface(element));
  std::size_t typed = 0;
  // The caret once every key sent has landed, and once all but the last chunk have: the app
  // works on one chunk while the focus is checked for the next, and is never more than two
  // chunks behind the check.
  std::optional<int> all_landed;
  std::optional<int> earlier_landed;
  // One part of the text per set of lent keys: normally the whole text is one part.
  while (typed < text.size()) {
    const std::u32string rest = text.substr(typed);
    auto typist = KeyboardTypist::prepare(desktop->native(), rest, default_state_folder());
    if (!typist) {
      return std::unexpected(typist.error());
    }
    const std::size_t end = typed + typist->prefix();
    while (typed < end) {
      // The keys go only where the check just found them going: the X input focus in the
      // element's window and the element focused there.
      if (!window_is_active(*desktop, target->window.id) ||
          !element_has_state(element, ATSPI_STATE_FOCUSED)) {
        return std::unexpected(focus_moved(typed));
      }
      const std::size_t count = std::min(kTypingChunk, end - typed);
      const auto landed = all_landed ? std::optional(*all_landed + static_cast<int>(count))
                                     : caret_after(text_iface.get(), count);
      typist->type(text.substr(typed, count));
      wait_for_app(element, text_iface.get(), earlier_landed);
      earlier_landed = landed;
      all_landed = landed;
      typed += count;
    }
    // Lent keys go back only once the app has used them.
    wait_for_app(element, text_iface.get(), all_landed);
    earlier_landed.reset();
  }
  return Json{{"typed", typed}};
}

}  // namespace

bool is_input_command(const std::string& command) {
  return command == "clipboard-get" || command == "clipboard-set" || command == "clipboard-clear" ||
         command == "set-value" || command == "type";
}

CommandResult run_input_command(const CommandLine& line) {
  if (line.command == "clipboard-get") {
    return clipboard_get(line);
  }
  if (line.command == "clipboard-set") {
    return clipboard_set(line);
  }
  if (line.command == "set-value") {
    return set_value(line);
  }
  if (line.command == "type") {
    return type_text(line);
  }
  return clipboard_clear();
}

}  // namespace nrv::desktop
