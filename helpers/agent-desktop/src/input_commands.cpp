#include "input_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atspi/atspi.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "acting.hpp"
#include "clipboard.hpp"
#include "clipboard_lend.hpp"
#include "commands.hpp"
#include "element_focus.hpp"
#include "element_reads.hpp"
#include "element_target.hpp"
#include "glib_handles.hpp"
#include "key_table.hpp"
#include "keyboard_typist.hpp"
#include "modal_block.hpp"
#include "nrv/base/text.hpp"
#include "nrv/base/unique_fd.hpp"
#include "ref_store.hpp"
#include "standard_input.hpp"
#include "toolkit_modules.hpp"
#include "typed_landing.hpp"
#include "window_activation.hpp"
#include "x_desktop.hpp"
#include "x_input.hpp"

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
// How many chunks an app may have still to take in when the next is sent. A GTK app answers a
// question of the typing (where its caret is, what has the focus) only between keys it works
// through, each of which waits on the accessibility registry: with one chunk ahead it sat idle
// while the typing waited for its answers, and typed 8,960 bytes into gedit at half the pace of
// xdotool; with four it keeps pace.
constexpr std::size_t kChunksAhead = 4;
std::expected<std::string, HelperError> session_option(const CommandLine& line) {
  const auto session = line.option("--session");
  if (!session) {
    return std::unexpected(helper_error("INVALID_ARGS",
                                        fmt::format("{} needs --session.", line.command),
                                        "Pass --session norvessa, as the read that gave the ref."));
  }
  return *session;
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
// `back_from`, when given, is where the caret stood before a line break was sent: a caret found
// before it has moved on to the start of a new paragraph of the same element.
// False when the wait ran out its limit with the caret short of where it was expected: the app
// is slow, or the caret is not where the typing thinks it is.
bool wait_for_app(AtspiAccessible* element, AtspiText* text, std::optional<int> expected,
                  Clock::time_point deadline, std::optional<int> back_from = std::nullopt) {
  if (!expected) {
    return true;
  }
  const auto until = std::min(Clock::now() + kChunkCatchUp, deadline);
  for (int poll = 1; Clock::now() < until; ++poll) {
    ErrorSlot error;
    const int caret = atspi_text_get_caret_offset(text, error.out());
    if (error || caret >= *expected || (back_from && caret < *back_from)) {
      return true;
    }
    // An element that lost the focus takes no more keys: the next check stops the typing.
    if (poll % kFocusEveryPolls == 0 && !element_has_state(element, ATSPI_STATE_FOCUSED)) {
      return true;
    }
    std::this_thread::sleep_for(kCatchUpPoll);
  }
  return false;
}

HelperError focus_moved(std::size_t typed) {
  return helper_error(
      "FOCUS_CHANGED",
      fmt::format("The keyboard focus left the element after {} character(s), so typing stopped.",
                  typed),
      "Read the window again and type the rest into the element.");
}

HelperError focus_moved_before_landing(std::size_t typed) {
  return helper_error(
      "FOCUS_CHANGED",
      fmt::format("The keyboard focus left the element before all {} character(s) had landed in "
                  "it, so some of them may have gone elsewhere.",
                  typed),
      "Read the window again to see what the element holds, and type the rest into it.");
}

// "\n" is a line and "\t" a tab only where the element holds lines: in a one-line field a tab
// would move the focus to the next field and type the rest there. Both are refused elsewhere, as
// is every other control character: nothing is typed. Typing into keys of a window (`tab_is_text`
// false) never takes a tab, which moves on from a field there too.
std::expected<void, HelperError> check_typable(const std::u32string& text, bool multi_line,
                                               bool tab_is_text) {
  for (const char32_t c : text) {
    if (c == U'\t' && !(multi_line && tab_is_text)) {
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
    if (c != U'\n' && c != U'\t' && (c < 0x20 || (c >= 0x7f && c < 0xa0))) {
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
  if (auto shows = refuse_hidden(*target, "given the text", Clock::now() + budget_of(line));
      !shows) {
    return std::unexpected(shows.error());
  }
  GObjectPtr<AtspiEditableText> editable(
      atspi_accessible_get_editable_text_iface(target->element.get()));
  if (!editable || !element_has_state(target->element.get(), ATSPI_STATE_EDITABLE)) {
    return std::unexpected(
        helper_error("NOT_EDITABLE", "That element does not take text.",
                     "Read the window again and type into an element it shows as a text field "
                     "(textbox, searchbox or combobox); in a terminal, run "
                     "the command with run_command."));
  }
  ErrorSlot error;
  if (!atspi_editable_text_set_text_contents(editable.get(), text->c_str(), error.out()) || error) {
    return std::unexpected(helper_error(
        "ACTION_FAILED", fmt::format("The element did not take the text: {}", error.message()),
        "Try again, or type the text."));
  }
  return Json::object();
}

// Typing takes the command's budget and time for each character at a pace below every app's
// seen: GTK apps take 290 to 380 keys a second through their accessibility bridge, so 9,500
// characters get 20 s + 57 s. The engine gives the call the same time per character.
constexpr std::chrono::milliseconds kTypingTimePerCharacter{6};
// What the typing keeps of its budget for the end: the pause before lent keys go back, giving
// them back and the answer.
constexpr std::chrono::milliseconds kTypingReserve =
    kRestorePause + std::chrono::milliseconds(1'000);

std::chrono::milliseconds typing_budget(std::size_t characters) {
  const auto budget = kCommandBudget + kTypingTimePerCharacter * characters;
  // A test gives a shorter budget to see the typing stop in time.
  if (const char* given = std::getenv("NRV_AGENT_DESKTOP_TYPING_BUDGET_MS")) {
    if (auto ms = parse_bounded("NRV_AGENT_DESKTOP_TYPING_BUDGET_MS", given, 1, budget.count())) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return budget;
}

HelperError out_of_time(std::size_t typed, std::size_t total) {
  return helper_error(
      "TIMEOUT",
      fmt::format("Typing stopped after {} of {} characters: the time for this text ran out.",
                  typed, total),
      fmt::format("Type the remaining {} characters in another step.", total - typed));
}

// Where the keys of a typing go, and how typing learns whether they still go there.
class KeyTarget {
 public:
  virtual ~KeyTarget() = default;
  // Whether the next keys reach the target.
  virtual bool takes_keys() = 0;
  // Called once `chunk` was sent: may wait (up to `deadline`) for the target to take in what was
  // sent before.
  virtual void sent(std::u32string_view chunk, Clock::time_point deadline) = 0;
  // Waits (up to `deadline`) until the target has taken in everything sent.
  virtual void settle(Clock::time_point deadline) = 0;
  // Once every key is sent and taken in: whether they all went to the target. Where the app
  // takes the keys in after they were sent, a focus that moved meanwhile sent some elsewhere.
  virtual bool kept_the_keys() { return takes_keys(); }
};

bool ends_a_line_or_tab(std::u32string_view chunk) {
  return chunk.ends_with(U'\n') || chunk.ends_with(U'\t');
}

// Types the text chunk by chunk while the target takes the keys, stopping between chunks before
// the deadline. Lent keys go back before it returns, whatever it answers.
CommandResult type_into(XDesktop& desktop, const std::u32string& text, KeyTarget& target,
                        Clock::time_point deadline) {
  std::size_t typed = 0;
  const auto stop_at = deadline - kTypingReserve;
  // One part of the text per set of lent keys: normally the whole text is one part.
  while (typed < text.size()) {
    const std::u32string rest = text.substr(typed);
    auto typist = KeyboardTypist::prepare(desktop.native(), rest, default_state_folder());
    if (!typist) {
      return std::unexpected(typist.error());
    }
    const std::size_t end = typed + typist->prefix();
    while (typed < end) {
      if (Clock::now() >= stop_at) {
        return std::unexpected(out_of_time(typed, text.size()));
      }
      // The keys go only where the check just found them going.
      if (!target.takes_keys()) {
        return std::unexpected(focus_moved(typed));
      }
      std::size_t count = std::min(kTypingChunk, end - typed);
      // A chunk ends at a line break, which may take the caret on into another element, and at
      // a tab, which some editors take as a move of the focus.
      if (const auto line_end = text.find_first_of(U"\n\t", typed); line_end < typed + count) {
        count = line_end + 1 - typed;
      }
      const std::u32string chunk = text.substr(typed, count);
      if (ends_a_line_or_tab(chunk)) {
        target.settle(stop_at);
      }
      typist->type(chunk);
      target.sent(chunk, stop_at);
      // A tab that moved the focus on was no tab: nothing more goes where the focus went.
      if (chunk.ends_with(U'\t') && !target.takes_keys()) {
        return std::unexpected(focus_moved(typed + count - 1));
      }
      typed += count;
    }
    // Lent keys go back only once the target has used them.
    target.settle(stop_at);
  }
  // The app may still have been taking in the last chunks when they were sent: a focus that moved
  // while it did is seen only now, once they are all in.
  if (!target.kept_the_keys()) {
    return std::unexpected(focus_moved_before_landing(typed));
  }
  return Json{{"typed", typed}};
}

// An element read by ref: the X input focus in its window and the element focused there. In an
// editor whose paragraphs are elements of their own and take the focus one by one (Writer), a
// line break typed moves the focus on to the next paragraph: the typing follows the focus to any
// editable element of the same editable root, and stops when it goes anywhere else. A web editor
// keeps the focus on its editable region and the caret in one of its paragraphs: the keys are
// followed by the caret of the deepest element that holds it.
class ElementKeys final : public KeyTarget {
 public:
  ElementKeys(XDesktop& desktop, const ElementTarget& target)
      : desktop_(desktop),
        window_(target.window.id),
        element_(static_cast<AtspiAccessible*>(g_object_ref(target.element.get()))),
        root_(editable_root(target.element.get())) {}

  bool takes_keys() override {
    if (!window_is_active(desktop_, window_)) {
      return false;
    }
    if (!element_has_state(element_.get(), ATSPI_STATE_FOCUSED)) {
      AccessiblePtr focused = focused_inside(root_.get());
      if (!focused) {
        return false;
      }
      element_ = std::move(focused);
      all_landed_.reset();
      pending_.clear();
    }
    if (!all_landed_) {
      // Where the caret is now: after a line break or a move of the focus it may be in another
      // element than before.
      AccessiblePtr holder = caret_holder(element_.get());
      text_.reset(atspi_accessible_get_text_iface(holder.get()));
      all_landed_ = caret_after(text_.get(), 0);
      if (!first_holder_) {
        start_ = all_landed_;
        // Typing over a selection: where what it replaced began is not read back reliably
        // (a GTK entry moves its caret as the selection goes), so what landed is not judged.
        ErrorSlot error;
        one_holder_ = text_ && atspi_text_get_n_selections(text_.get(), error.out()) == 0;
        first_holder_ = std::move(holder);
      } else if (holder.get() != first_holder_.get()) {
        one_holder_ = false;
      }
    }
    return true;
  }

  // The element that held the caret throughout and where the typing began in it; nothing when
  // the caret went on into other elements (paragraphs of their own) or was never known.
  std::optional<std::pair<AtspiAccessible*, int>> typed_into() const {
    if (!one_holder_ || !first_holder_ || !start_) {
      return std::nullopt;
    }
    return std::pair{first_holder_.get(), *start_};
  }

  // The app works on the chunks sent while the focus is checked for the next, and is never more
  // than kChunksAhead + 1 chunks behind the check. A chunk that ends in a line break is sent once
  // all before it landed, and waited for until it lands too: only then is it known which element,
  // and where in it, holds the caret.
  void sent(std::u32string_view chunk, Clock::time_point deadline) override {
    const auto before = all_landed_;
    const auto landed =
        before ? std::optional(*before + static_cast<int>(chunk.size())) : std::nullopt;
    if (ends_a_line_or_tab(chunk)) {
      // Everything before it had landed when it was sent.
      count(wait_for_app(element_.get(), text_.get(), landed, deadline, before));
      all_landed_.reset();
      pending_.clear();
      return;
    }
    if (landed) {
      pending_.push_back(*landed);
    }
    while (pending_.size() > kChunksAhead) {
      count(wait_for_app(element_.get(), text_.get(), pending_.front(), deadline));
      pending_.pop_front();
    }
    all_landed_ = landed;
  }

  void settle(Clock::time_point deadline) override {
    count(wait_for_app(element_.get(), text_.get(), all_landed_, deadline));
    pending_.clear();
  }

  // How many waits for the app ran out their limit: each one cost the typing a full wait.
  int catch_ups_ran_out() const { return catch_ups_ran_out_; }

 private:
  void count(bool caught_up) {
    if (!caught_up) {
      ++catch_ups_ran_out_;
    }
  }

  XDesktop& desktop_;
  std::uint64_t window_;
  // The element that has the focus now, and the text of the one inside it that holds the caret.
  AccessiblePtr element_;
  GObjectPtr<AtspiText> text_;
  AccessiblePtr root_;
  // The caret once every key sent has landed, and once all but the last chunk have.
  std::optional<int> all_landed_;
  int catch_ups_ran_out_ = 0;
  std::deque<int> pending_;
  AccessiblePtr first_holder_;
  std::optional<int> start_;
  bool one_holder_ = true;
};

// The text to type from standard input, typable at all, and the deadline of its typing budget,
// whose alarm is armed: nothing happens to the desktop before the whole text is known.
struct TextToType {
  std::u32string text;
  Clock::time_point deadline;
};

std::expected<TextToType, HelperError> text_to_type(const CommandLine& line, bool tab_is_text) {
  auto bytes = text_from_stdin(line, kMaxTypedText);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  std::u32string text = decode_utf8(*bytes);
  if (auto typable = check_typable(text, true, tab_is_text); !typable) {
    return std::unexpected(typable.error());
  }
  const auto budget = typing_budget(text.size());
  arm_command_alarm(budget);
  return TextToType{std::move(text), Clock::now() + budget};
}

// Whether a line break typed into the element makes a new line: it holds lines itself, or it is
// a part (a paragraph) of an editable root that does and is not a one-line field of its own, or
// it is an editable root whose paragraphs hold lines (Writer's document).
bool takes_lines(AtspiAccessible* element) {
  if (element_has_state(element, ATSPI_STATE_MULTI_LINE)) {
    return true;
  }
  if (element_has_state(element, ATSPI_STATE_SINGLE_LINE)) {
    return false;
  }
  AccessiblePtr root = editable_root(element);
  if (root.get() != element) {
    return element_has_state(root.get(), ATSPI_STATE_MULTI_LINE);
  }
  if (!element_has_state(element, ATSPI_STATE_EDITABLE)) {
    return false;
  }
  ErrorSlot error;
  AccessiblePtr first(atspi_accessible_get_child_at_index(element, 0, error.out()));
  return first && !error && element_has_state(first.get(), ATSPI_STATE_EDITABLE) &&
         element_has_state(first.get(), ATSPI_STATE_MULTI_LINE);
}

// A terminal takes keys, not text edits: what is typed goes in as keys (a line break as
// Return) for as long as the terminal keeps the focus in the window in front.
class TerminalKeys final : public KeyTarget {
 public:
  TerminalKeys(XDesktop& desktop, const ElementTarget& target)
      : desktop_(desktop),
        window_(target.window.id),
        element_(static_cast<AtspiAccessible*>(g_object_ref(target.element.get()))) {}
  bool takes_keys() override {
    return window_is_active(desktop_, window_) &&
           element_has_state(element_.get(), ATSPI_STATE_FOCUSED);
  }
  void sent(std::u32string_view, Clock::time_point) override {}
  void settle(Clock::time_point) override {}
  // The X server gave each key to the window focused when it was sent, which the check before
  // each chunk found to be this one; a window that closes or lets the focus go after the last key
  // (a shell that ends on the line it read) had them all.
  bool kept_the_keys() override { return true; }

 private:
  XDesktop& desktop_;
  std::uint64_t window_;
  AccessiblePtr element_;
};

// Only an element of the terminal role takes text as keys: keys typed into any other element
// that takes no text (a button with the focus) would act on it.
bool takes_keys_only(const ElementTarget& target) { return target.node.role == "terminal"; }

// How a character beyond the Basic Multilingual Plane gets into the element: Qt drops such a key
// and takes it from a paste; Java's text components make two garbage characters of the key, and
// a paste of it did not land in a Swing text area either.
enum class BeyondBmp { Keys, Paste, Refuse };

BeyondBmp beyond_bmp_road(const ElementTarget& target) {
  const std::string name = ascii_lower(toolkit_name_of(target.element.get()));
  if (name == "qt") {
    return BeyondBmp::Paste;
  }
  if (name.find("j2se") != std::string::npos || name.find("java") != std::string::npos) {
    return BeyondBmp::Refuse;
  }
  if (target.window.pid) {
    const auto load = toolkit_load(*target.window.pid);
    if (load && load->java_home) {
      return BeyondBmp::Refuse;
    }
  }
  return BeyondBmp::Keys;
}

HelperError untypable_here(const std::u32string& characters) {
  return helper_error(
      "CHARACTERS_NOT_TYPABLE",
      fmt::format("The text holds characters that its app takes neither from the keyboard nor "
                  "from a paste ({}): nothing was typed.",
                  quoted_characters(characters)),
      "Type the text without those characters, or write them another way (in words).");
}

// The characters of `text` beyond the Basic Multilingual Plane, each once, in their order.
std::u32string beyond_bmp(const std::u32string& text) {
  std::u32string out;
  for (const char32_t c : text) {
    if (c > 0xffff && out.find(c) == std::u32string::npos) {
      out += c;
    }
  }
  return out;
}

HelperError not_pastable(const std::u32string& characters, LendRefusal why) {
  const char* reason = why == LendRefusal::NotText
                           ? "your clipboard holds something other than text, which pasting "
                             "them would overwrite"
                       : why == LendRefusal::Unreadable
                           ? "your clipboard could not be read, so it could not be put back "
                             "after pasting them"
                           : "the clipboard could not be taken to paste them";
  return helper_error(
      "CHARACTERS_NOT_TYPABLE",
      fmt::format("The text holds characters that its app does not take from the keyboard ({}), "
                  "and {}: nothing was typed.",
                  quoted_characters(characters), reason),
      "Type the text without those characters, or write them another way (in words).");
}

// A saved secret never goes on the clipboard, where a clipboard manager would keep a copy, and
// the characters it holds are not named: one its app does not take from the keyboard is refused
// before anything is done.
HelperError secret_not_typable() {
  return helper_error(
      "CHARACTERS_NOT_TYPABLE",
      "The text is a saved secret with characters that its app does not take from the keyboard, "
      "and a saved secret is never put on the clipboard: nothing was typed.",
      "Type into a field of an app that takes those characters from the keyboard.");
}

// Puts the whole text in by pasting it into the element, which has the keys, with the person's
// clipboard lent for the paste: the road for a text with characters its app takes from no key.
// Nothing is typed when the clipboard cannot be lent.
CommandResult paste_text(XDesktop& desktop, const ElementTarget& target, const std::u32string& text,
                         Clock::time_point deadline) {
  auto paste = parse_key_combination("ctrl+v");
  if (!paste) {
    return std::unexpected(paste.error());
  }
  ElementKeys keys(desktop, target);
  if (!keys.takes_keys()) {
    return std::unexpected(focus_moved(0));
  }
  auto lent = LentClipboard::lend(utf8_of(text));
  if (!lent) {
    return std::unexpected(not_pastable(beyond_bmp(text), lent.error()));
  }
  // The focus may have moved while the clipboard was read.
  if (!keys.takes_keys()) {
    return std::unexpected(focus_moved(0));
  }
  if (auto pressed = press_keysyms(desktop, *paste); !pressed) {
    return std::unexpected(pressed.error());
  }
  const auto stop_at = deadline - kTypingReserve;
  keys.sent(text, stop_at);
  keys.settle(stop_at);
  // The app has read the clipboard once its caret moved past the text: only then does it go back.
  lent->give_back();
  if (!keys.kept_the_keys()) {
    return std::unexpected(focus_moved_before_landing(text.size()));
  }
  Json typed{{"typed", text.size()}, {"pasted", true}};
  if (const auto into = keys.typed_into()) {
    return check_landing(into->first, into->second, text, std::move(typed));
  }
  return typed;
}

// The most of a field's whole text an answer names.
constexpr int kMostFieldTextChars = 1'000;
// How long a field's text may take to show the typing, and how often it is read meanwhile.
constexpr std::chrono::milliseconds kFieldSettleLimit{1'000};
constexpr std::chrono::milliseconds kFieldSettlePoll{50};

// A one-line field's whole text once the typing is in, when it is not the text typed: the field
// kept text beside what was typed (a Save dialog pre-selects a name without its extension, and
// typing the full name leaves the extension after it), and the answer says what it now holds,
// with the part still selected (a completion the app offers), which the next key replaces. The
// text of a field the read hides (a password) is never told, nor that of a field of lines.
CommandResult with_field_text(const ElementTarget& target, const std::u32string& sent,
                              CommandResult typed) {
  AtspiAccessible* element = target.element.get();
  if (!typed || !text_is_its_value(target.node.role) || takes_lines(element)) {
    return typed;
  }
  atspi_accessible_clear_cache(element);
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element));
  if (!text) {
    return typed;
  }
  // The caret says nothing of keys that replaced a selection (it may stand past where they end
  // before they land): the field is read until it holds the text typed and two reads agree.
  int count = -1;
  GCharPtr whole;
  std::u32string last;
  bool settled = false;
  for (const auto until = Clock::now() + kFieldSettleLimit; !settled;) {
    atspi_accessible_clear_cache(element);
    ErrorSlot error;
    count = atspi_text_get_character_count(text.get(), error.out());
    if (error || count < 0) {
      return typed;
    }
    whole.reset(
        atspi_text_get_text(text.get(), 0, std::min(count, kMostFieldTextChars), error.out()));
    if (error || !whole) {
      return typed;
    }
    std::u32string now = decode_utf8(whole.get());
    settled = now == last && now.find(sent) != std::u32string::npos;
    if (!settled && Clock::now() >= until) {
      // The text typed never showed whole in it: what it holds says nothing sure of the typing.
      return typed;
    }
    if (!settled) {
      std::this_thread::sleep_for(kFieldSettlePoll);
    }
    last = std::move(now);
  }
  if (count <= kMostFieldTextChars && last == sent) {
    return typed;
  }
  ErrorSlot error;
  (*typed)["field_text"] = std::string(whole.get());
  if (count > kMostFieldTextChars) {
    (*typed)["field_text_cut"] = true;
  }
  if (atspi_text_get_n_selections(text.get(), error.out()) > 0 && !error) {
    std::unique_ptr<AtspiRange, GFreeRelease> range(
        atspi_text_get_selection(text.get(), 0, error.out()));
    if (range && !error && range->start_offset != range->end_offset) {
      GCharPtr selected(
          atspi_text_get_text(text.get(), std::min(range->start_offset, range->end_offset),
                              std::max(range->start_offset, range->end_offset), error.out()));
      if (selected && !error) {
        (*typed)["field_selected"] = std::string(selected.get());
      }
    }
  }
  return typed;
}

CommandResult type_text(const CommandLine& line) {
  auto session = session_option(line);
  if (!session) {
    return std::unexpected(session.error());
  }
  // Whether a tab is text is known once the element is: its check follows.
  auto typing = text_to_type(line, true);
  if (!typing) {
    return std::unexpected(typing.error());
  }
  const std::u32string& text = typing->text;
  const auto deadline = typing->deadline;
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  const std::string& ref = line.positionals.front();
  auto target = resolve_ref(*desktop, *session, ref, Clock::now() + budget_of(line));
  if (!target) {
    return std::unexpected(target.error());
  }
  if (auto shows = refuse_hidden(*target, "typed into", Clock::now() + budget_of(line)); !shows) {
    return std::unexpected(shows.error());
  }
  if (auto usable = refuse_disabled(*target, "typed into"); !usable) {
    return std::unexpected(usable.error());
  }
  if (auto reachable = refuse_under_modal(*desktop, target->window.id, "typed"); !reachable) {
    return std::unexpected(reachable.error());
  }
  AtspiAccessible* element = target->element.get();
  if (takes_keys_only(*target)) {
    // A tab into a terminal is a key of its own (completion), never text.
    if (auto typable = check_typable(text, true, false); !typable) {
      return std::unexpected(typable.error());
    }
    if (!element_has_keys(*desktop, *target)) {
      auto focused = bring_focus(*desktop, *target, ref);
      if (!focused) {
        return std::unexpected(focused.error());
      }
    }
    TerminalKeys keys(*desktop, *target);
    return type_into(*desktop, text, keys, deadline);
  }
  // An element that takes no text says so, whatever the text holds.
  if (!element_has_state(element, ATSPI_STATE_EDITABLE)) {
    return std::unexpected(
        helper_error("NOT_EDITABLE", "That element does not take text.",
                     "Read the window again and type into an element it shows as a text field "
                     "(textbox, searchbox or combobox); in a terminal, run "
                     "the command with run_command."));
  }
  if (auto typable = check_typable(text, takes_lines(element), true); !typable) {
    return std::unexpected(typable.error());
  }
  const std::u32string beyond = beyond_bmp(text);
  const BeyondBmp road = beyond.empty() ? BeyondBmp::Keys : beyond_bmp_road(*target);
  if (road != BeyondBmp::Keys && line.option("--saved-secret")) {
    return std::unexpected(secret_not_typable());
  }
  // An element that has the keys already keeps its caret (and a selection) where the person
  // left them; one the helper brings the focus to (its window in front, the element focused)
  // gets its caret after its text, which typing keeps: focusing a GTK entry selects its text.
  if (!element_has_keys(*desktop, *target)) {
    auto focused = bring_focus(*desktop, *target, ref);
    if (!focused) {
      return std::unexpected(focused.error());
    }
    caret_to_end(element);
  }
  switch (road) {
    case BeyondBmp::Paste:
      return with_field_text(*target, text, paste_text(*desktop, *target, text, deadline));
    case BeyondBmp::Refuse:
      return std::unexpected(untypable_here(beyond));
    case BeyondBmp::Keys:
      break;
  }
  ElementKeys keys(*desktop, *target);
  auto typed = type_into(*desktop, text, keys, deadline);
  if (!typed) {
    return typed;
  }
  (*typed)["catch_ups_ran_out"] = keys.catch_ups_ran_out();
  // What the element gained is what the answer says: a character it took no key for is put in
  // through its editable text, or named.
  if (const auto into = keys.typed_into()) {
    typed = check_landing(into->first, into->second, text, std::move(*typed));
  }
  return with_field_text(*target, text, std::move(typed));
}

// A window without an element to name: the X input focus stays in it.
class WindowKeys final : public KeyTarget {
 public:
  WindowKeys(XDesktop& desktop, std::uint64_t window) : desktop_(desktop), window_(window) {}
  bool takes_keys() override { return window_is_active(desktop_, window_); }
  void sent(std::u32string_view, Clock::time_point) override {}
  void settle(Clock::time_point) override {}
  // As for a terminal: the server routed each key when it was sent.
  bool kept_the_keys() override { return true; }

 private:
  XDesktop& desktop_;
  std::uint64_t window_;
};

// The window with the X input focus now.
std::expected<std::uint64_t, HelperError> focused_window(XDesktop& desktop) {
  for (const auto& window : desktop.list_windows()) {
    if (window.focused) {
      return window.id;
    }
  }
  return std::unexpected(helper_error("WINDOW_NOT_FOUND",
                                      "No window has the keyboard focus, so nothing was typed.",
                                      "Bring the window to the front with open_app and try "
                                      "again."));
}

// type-keys: the text as keys into a window (named, the front-most of an app, or the one with
// the focus now), for apps whose fields the helper cannot name, such as terminals.
CommandResult type_keys(const CommandLine& line) {
  auto typing = text_to_type(line, false);
  if (!typing) {
    return std::unexpected(typing.error());
  }
  const std::u32string& text = typing->text;
  const auto deadline = typing->deadline;
  auto desktop = XDesktop::open();
  if (!desktop) {
    return std::unexpected(desktop.error());
  }
  if (auto input = xtest_available(*desktop); !input) {
    return std::unexpected(input.error());
  }
  auto named = keys_window(*desktop, line);
  if (!named) {
    return std::unexpected(named.error());
  }
  std::uint64_t window = 0;
  if (*named) {
    window = (*named)->id;
    if (auto reachable = refuse_under_modal(*desktop, window, "typed"); !reachable) {
      return std::unexpected(reachable.error());
    }
    if (auto active = activate_window(*desktop, window); !active) {
      return std::unexpected(active.error());
    }
  } else {
    auto focused = focused_window(*desktop);
    if (!focused) {
      return std::unexpected(focused.error());
    }
    window = *focused;
  }
  WindowKeys keys(*desktop, window);
  auto typed = type_into(*desktop, text, keys, deadline);
  if (typed) {
    (*typed)["window"] = window_id_text(window);
  }
  return typed;
}

}  // namespace

bool is_input_command(const std::string& command) {
  return command == "clipboard-get" || command == "clipboard-set" || command == "clipboard-clear" ||
         command == "set-value" || command == "type" || command == "type-keys";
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
  if (line.command == "type-keys") {
    return type_keys(line);
  }
  return clipboard_clear();
}

}  // namespace nrv::desktop
