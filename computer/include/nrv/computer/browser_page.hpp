#pragma once

// The browser_page tool in the private browser: the argument object decoded into one helper
// command, the element a visible name stands for, the identity of the page in front, and the
// step itself with its checks that the browser, the page and the field are still the ones the
// approval guard was shown.
//
// The words are the pinned agent-browser's own command language. It has no end-of-options
// marker, so nothing that could read as an option is placed where it parses options: refs are
// checked "@eN" forms, tab labels are names that start with a letter, keys are letters and
// digits, URLs are re-serialised http or https, and element names that start with "-" are
// refused. Texts to fill, type or select travel inside the JSON batch on standard input, where
// they are never parsed as options.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/page_frames.hpp"
#include "nrv/computer/step_description.hpp"

namespace nrv {

inline constexpr std::size_t kBrowserTextLimit = 5'000;  // UTF-16 code units
inline constexpr std::int64_t kScrollAmountMax = 10'000;
inline constexpr std::int64_t kScrollAmountDefault = 600;
inline constexpr std::size_t kBrowserAnswerChars = 40'000;
inline constexpr std::size_t kBrowserFailureTailChars = 600;
inline constexpr std::size_t kDialogMessageChars = 500;
inline constexpr std::uint32_t kPagePictureSide = 1280;
inline constexpr std::string_view kPagePictureFile = "page.png";
// The only helper version whose command language this engine speaks.
inline constexpr std::string_view kPinnedHelperVersion = "0.41.2";

inline constexpr std::string_view kNameByRefRefusal =
    "Name that control by its @ref from the last page read (computer_page_read).";
inline constexpr std::string_view kOnlyHttpRefusal = "Only http and https links can be opened.";
inline constexpr std::string_view kChangedSinceApproved =
    "What this step would act on changed since it was approved, so nothing was done. Look again "
    "before trying it.";
inline constexpr std::string_view kFieldKindUnknown =
    "The browser couldn't say what kind of field that is, so nothing was typed.";
inline constexpr std::string_view kBrowserStepCompleted = "Browser step completed.";
inline constexpr std::string_view kBrowserInputFailed = "The browser input step failed.";
inline constexpr std::string_view kPageAsItLooks = "The page as it looks now.";
inline constexpr std::string_view kPagePictureUnreadable = "The page's picture couldn't be read.";
inline constexpr std::string_view kPagePictureNotTaken = "Couldn't take the picture.";
// A read is given only when the page's secret fields could be looked for everywhere.
inline constexpr std::string_view kPageSecretsUnknown =
    "The page wasn't read: the browser couldn't say which of its fields are secret.";
// A picture is given only with the page's secret fields covered.
inline constexpr std::string_view kPagePictureSecretsUnknown =
    "The page's picture isn't shown: the browser couldn't say where the page's secret fields are.";
inline constexpr std::string_view kPagePictureSecretReflected =
    "The page's picture isn't shown: the page draws a reflection of a secret field, which no cover "
    "can follow. Read the page instead.";
inline constexpr std::string_view kPagePictureSecretsMoved =
    "The page's picture isn't shown: its secret fields moved while it was taken. Take it again.";
// A navigation the browser broke off without a download: the address answered, with no page.
inline constexpr std::string_view kAddressGaveNoPage =
    "The address gave no page to show, so the tab stayed where it was.";
// Stands for a page's title and address in an answer (the tab list, a navigation's answer) when
// the page could not be looked at for its secret fields.
inline constexpr std::string_view kUnansweredPageNamed =
    "(not shown: the page didn't say which of its fields are secret)";
// Ends the text of a failure after which the step may have happened all the same.
inline constexpr std::string_view kMayHaveHappened = " It may or may not have happened.";
inline constexpr std::string_view kTextNotInField =
    "The text didn't end up in that field; something may have been typed elsewhere.";
inline constexpr std::string_view kTargetDisabled = "That field is disabled, so nothing was done.";
inline constexpr std::string_view kTargetReadOnly = "That field is read-only, so nothing was done.";
// Typed keys reach only the field the step names: a tab would move the focus to another control.
inline constexpr std::string_view kTabNotTyped =
    "A tab typed into a page moves to another control, which then takes the rest, so nothing was "
    "typed. Type the text without it, or press Tab as a step of its own.";
inline constexpr std::string_view kNotATextField =
    "That isn't a text field, so nothing was typed: keys typed there would act on it. Click it, "
    "or type into a text field.";
inline constexpr std::string_view kLineBreakInOneLineField =
    "That field holds one line, and a line break typed into it acts as Enter, which may send "
    "a message or submit a form, so nothing was typed. Type it without the line break, then "
    "press Enter.";
inline constexpr std::string_view kTargetNotAList =
    "select chooses from a list (a select element) and that is not one, so nothing was done.";
inline constexpr std::string_view kPageNamesStale =
    "The tab names and @refs of earlier page reads no longer hold, so nothing was done. Read the "
    "page again (computer_page_read) and use the new ones.";

// ({url: location.href, origin: location.origin, timeOrigin: performance.timeOrigin})
extern const std::string_view kPageIdentityScript;
// What the focused element is, looking through open shadow roots and same-origin frames: null
// for none, {unknown: true} inside a frame it cannot read, {unknown: true, host: true} inside a
// closed shadow root, else {role, name, type, autocomplete} as the page's scripts see them, with
// the label, placeholder, name attribute and title that may call a field what it is, and the
// element's visible text.
std::string focused_field_script();
// A function to call on an element: null for a document's body or root, else the element
// described as the focus probe describes it.
std::string describe_element_function();
// The focus probe's answer with the focused element named as a click's target is: its role and
// name as the browser's accessibility tree gives them, found through the program's own DevTools
// session on the page (`page_identity`'s tab), inside closed shadow roots and same-origin frames
// too. Null and another site's frame stay as the probe said; a look that fails makes the element
// unknown. Unchanged where the program has no session of its own.
boost::asio::awaitable<Json> focused_element_named(const BrowserConfig& config,
                                                   const BrowserSession& session,
                                                   const Json& page_identity, Json probe);

// A node's role, name and description as the browser's accessibility tree computes them.
struct AxNaming {
  std::string role;
  std::string name;  // the empty text where the tree gives none
  std::string description;
};
// From an accessibility node (Accessibility.getPartialAXTree's); none without a role.
std::optional<AxNaming> ax_naming_of(const Json& node);
// The probe's facts of an element with the tree's role and name: a text field of the probe's
// keeps its role where the tree calls it otherwise; "described" (its description and title) for
// a name without a letter or digit; "text" only for an element without a role.
Json focus_named(const Json& facts, const AxNaming& naming);
// Whether a name holds a letter or a digit: "🗑", "×" and "→" say nothing in words.
bool says_in_words(std::string_view name);
// A role the tree gives an element that has none of its own ("generic").
bool is_roleless(std::string_view role);
// Whether a control of this role and name may not tell what its click does: one without a role,
// a label, or one named without words.
bool may_not_tell(std::string_view role, std::string_view name);
// The facts of the clicked element whose box the helper gave (`box`, its x, y, width and height),
// read in the program's own world of the tab `target`: {text, title, describedBy} and, for a
// label, {labels, submits, submitsTo}; none when no element has that box.
boost::asio::awaitable<std::optional<Json>> clicked_control_facts(BrowserSystem& system,
                                                                  std::uint16_t port,
                                                                  std::string target, Json box);
// The clicked element's facts into its description: the text of one without a role, what
// describes one named without words, the control a label labels and the form it sends.
void apply_control_facts(const Json& facts, StepDescription& description);

// A browser_page step's request, read from its arguments once: each entry that is a text as it
// was given, untrimmed (nothing when it is missing or not a text), and the scroll amount.
struct BrowserPageRequest {
  std::optional<std::string> op;
  std::optional<std::string> view;
  std::optional<std::string> action;
  std::optional<std::string> target;
  std::optional<std::string> text;
  std::optional<std::string> url;
  std::optional<std::string> tab;
  std::optional<std::string> direction;
  // Whether an amount was given at all, and the integer it is when it is one.
  bool amount_given = false;
  std::optional<std::int64_t> amount;

  friend bool operator==(const BrowserPageRequest&, const BrowserPageRequest&) = default;
};
BrowserPageRequest read_browser_page_request(const Json& arguments);
// The entry trimmed, when it is a text that is not blank.
std::optional<std::string> trimmed_entry(const std::optional<std::string>& entry);

// One helper command: its words, and for fill, type and select the batch on standard input.
struct BrowserPageStep {
  std::vector<std::string> words;
  std::optional<std::string> batch_input;
  bool screenshot = false;

  friend bool operator==(const BrowserPageStep&, const BrowserPageStep&) = default;
};

std::expected<BrowserPageStep, std::string> parse_browser_page(const BrowserPageRequest& request);
// The words as the one command of a batch read from standard input.
BrowserPageStep batch_request(const std::vector<std::string>& words);

bool is_element_ref(std::string_view text);
bool is_tab_name(std::string_view text);
bool is_key_name(std::string_view text);
// Whether the helper knows every piece of the key combination: a key it does not know is sent
// as a key press without a key, which the page takes for nothing.
bool helper_knows_key(std::string_view combo);
std::expected<std::string, std::string> plain_element_name(std::string_view text);
std::expected<std::string, std::string> validate_page_url(std::string_view text);

// The ref id (without "@") of the one candidate of the element table named `name`: an exact
// match (ignoring case and surrounding blanks) first, else a substring match; or the refusal.
// With `is_field` only text fields, combo boxes, search boxes and spin buttons count.
std::expected<std::string, std::string> resolve_element_name(const Json& refs,
                                                             std::string_view name, bool is_field);
// A date or time input in a snapshot's text: the browser lists it under its own role ("Date",
// "InputTime", "DateTime") without a ref, with its parts (month, day, hours...) as spin buttons
// that have refs, each of which stands for the whole input.
struct DateTimeField {
  std::string ref;  // the first part's ref id, without "@"
  std::string role;
  std::string name;
  friend bool operator==(const DateTimeField&, const DateTimeField&) = default;
};
// The one date or time input named `name` in the snapshot's text, matched as
// resolve_element_name matches; none when no input or several match.
std::optional<DateTimeField> resolve_date_time_field(std::string_view snapshot,
                                                     std::string_view name);
// The answer when the page's controls could not be read in time to find one by its name.
std::string page_too_large_to_search(std::string_view name);
// The entry's trimmed text, when `value` is an object whose entry is a text not blank.
std::optional<std::string> json_map_get_str(const Json& value, std::string_view key);

std::optional<std::string> as_element_ref(std::string_view text);
bool same_optional_text(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Exactly one entry, an object whose "success" is the boolean true.
bool batch_succeeded(std::string_view reply);
// A helper's error in plain words: what happened and what to do, never the helper's own
// commands.
std::string plain_helper_error(std::string_view detail);
// The last 600 characters of the trimmed text.
std::string failure_tail(std::string_view text);
EngineOutcome engine_error(std::string_view text);

// The answers of described_check_commands: the controls as controls_print_script saw them, the
// field's checks (a fill's) and the boxes that tell whether the target is hidden.
struct DescribedChecks {
  std::string controls;
  std::vector<Json> field;
  std::vector<Json> hidden;
};

// The attributes a description reads of a field it names: type, autocomplete,
// aria-describedby, contenteditable.
Json field_attribute_commands(const std::string& ref);

// The commands a description's run adds for a fill or click by `ref` to make the checks a
// re-check would make (none for any other step), and what their entries hold, when they can
// stand for a re-check: the controls seen alike before and after the checks, and the target
// among them. A fill's hold the field's attributes too (field_attribute_commands, from
// kDescribedAttributesAt), which the description takes from there.
inline constexpr std::size_t kDescribedAttributesAt = 1;
Json described_check_commands(const std::string& action, const std::string& ref,
                              std::string_view text);
std::optional<DescribedChecks> described_checks_of(const std::string& action,
                                                   const std::string& ref, std::string_view text,
                                                   std::span<const Json> entries);

// The page's identity (kPageIdentityScript's answer) and, in the same evaluation, the first
// (`first`) or last look at the controls described_check_commands makes, so that a description
// asks both in one command; take_controls_entry parts such an entry into the identity's own and
// returns the look's entry as that look's own command would answer (failed when it was not had).
Json identity_and_controls_command(bool first);
Json take_controls_entry(Json& entry, bool first);
// The script of identity_and_controls_command, and the entry its command would give for the
// value the script answered elsewhere (the program's own connection; failed when it had none).
std::string identity_and_controls_script(bool first);
Json evaluated_entry(const std::optional<Json>& value);

// Whether the program's own DevTools connection can make this helper command's read of an
// element: one of its attributes, whether it is enabled, its value or its text.
bool own_element_read(const Json& command);
// The entries the helper would give `commands` (each one that own_element_read takes), read on
// the program's own connection in one call, in a world of the program's, from the one element of
// the tab `target` whose role and name these are; and the value of the script `then`, evaluated in
// the page's own world right after (none where it threw). None where no one element has that role
// and name, where its box is not `box` (the helper's answer to "get box" for the ref) or the page
// did not answer.
struct OwnElementReads {
  std::vector<Json> entries;
  std::optional<Json> then;
};
boost::asio::awaitable<std::optional<OwnElementReads>> own_element_reads(
    BrowserSystem& system, std::uint16_t port, std::string target, std::string role,
    std::optional<std::string> name, Json box, Json commands, std::string then);

// What the executor recorded when it described a browser step for the approval guard.
struct DescribedBrowserStep {
  StepDescription description;
  std::string browser_id;
  std::uint16_t port = 0;
  Json page_identity;
  // The refs of the frame elements the target lies in, the outermost first.
  std::vector<std::string> frame_refs;
  // The frames the step enters before it looks or acts, the outermost first: a target in a frame
  // nested deeper than the helper's read of the page reaches. Empty for the page's own.
  std::vector<std::string> entered_frames;
  // For a fill or click by ref on the page itself: the checks a re-check would make, made in the
  // description's own run, with what the page's scripts saw of its controls before and after
  // them. Acting then takes one run: the page seen unchanged, in the page, right before the act.
  std::optional<DescribedChecks> checks;
};

// A frame nested deeper than the helper's read of the page reaches, read on its own: the frames
// entered to reach it (refs, the outermost first), their places from the page down, and the
// helper's read of it ({"snapshot", "refs", ...}).
struct NestedFrameRead {
  std::vector<std::string> entered;
  std::vector<FramePlace> places;
  Json read;
};

// The frames a read of the page left unread, read to any depth, each entered in turn:
// those read, in the read's order, and below which frame a read stops, with its note.
struct NestedFrames {
  std::vector<NestedFrameRead> read;
  std::vector<std::pair<std::string, std::string_view>> unread;
};

// Reads the frames nested deeper than `page_read` (the helper's read of the page) shows, at most
// kMostFrameLevels deep and kMostNestedFramesRead in all, until `found` says one holds what is
// looked for; the helper is left on the page itself again, its refs those of a read of it.
boost::asio::awaitable<NestedFrames> read_nested_frames(
    const BrowserConfig& config, const BrowserSession& session, std::string_view page_read,
    const std::function<bool(const NestedFrameRead&)>& found, const CancellationToken& cancel);

// Enters `frames` from the page, the helper's refs then those of the innermost; false when the
// page no longer has one of them. And back to the page itself, with its refs.
boost::asio::awaitable<bool> enter_frames(const BrowserConfig& config,
                                          const BrowserSession& session,
                                          const std::vector<std::string>& frames,
                                          const CancellationToken& cancel);
boost::asio::awaitable<void> leave_frames(const BrowserConfig& config,
                                          const BrowserSession& session);

// Asks the helper for its version once per configuration; any other than the pinned one is
// refused with "The browser engine couldn't run.".
boost::asio::awaitable<std::expected<void, std::string>> check_helper_version(
    const BrowserConfig& config, const BrowserSession& session, CancellationToken cancel);

// [targetId of the active tab, {url, origin, timeOrigin} of its page], or an error text.
boost::asio::awaitable<std::expected<Json, std::string>> read_browser_tabs(
    const BrowserConfig& config, const BrowserSession& session, CancellationToken cancel);

// The commands of a batch that read the page identity: the tab list, then the page's own.
Json page_identity_commands();
// The page identity (as read_browser_tabs gives it) from the batch entries of those two
// commands; none when either failed or the answers do not say.
std::optional<Json> page_identity_of(const Json& tabs_entry, const Json& page_entry);
// A batch entry's answer when the entry succeeded, else null; and its failure's own words.
const Json* batch_result(const Json& entry);
std::string batch_error(const Json& entry);
// Several helper commands in one run of the helper, none stopping the others: one entry per
// command ({"success", "result", "error"}), or the failure of the run itself.
boost::asio::awaitable<std::expected<std::vector<Json>, std::string>> call_browser_batch(
    const BrowserConfig& config, const BrowserSession& session, const Json& commands,
    CancellationToken cancel);

// A dialog of the page (alert, confirm, prompt, or the warning before leaving a page that
// holds changes, "beforeunload"), open and waiting for its answer: the page can neither be read
// nor used until then.
struct PageDialog {
  std::string kind;
  std::string message;
  std::string default_answer;  // what a prompt's answer box holds
  friend bool operator==(const PageDialog&, const PageDialog&) = default;
};

// Whether a helper's output says that a dialog blocks the page.
bool mentions_page_dialog(std::string_view output);
// The dialog open on the active tab, if any.
boost::asio::awaitable<std::optional<PageDialog>> open_page_dialog(const BrowserConfig& config,
                                                                   const BrowserSession& session,
                                                                   CancellationToken cancel);
// What the dialog says and how the assistant answers it with browser_page's own actions.
std::string dialog_answer_hint(const PageDialog& dialog);
// The page identity a step described while a dialog was open: it acts on the dialog.
Json dialog_identity(const PageDialog& dialog);
bool is_dialog_identity(const Json& identity);
PageDialog dialog_of_identity(const Json& identity);

// A step that answers a dialog while one is open: press Enter (or Return) accepts, press Escape
// dismisses, and a fill with target "prompt" accepts a prompt with its text as the answer.
struct DialogAnswer {
  bool accept = true;
  std::optional<std::string> text;
};
std::optional<DialogAnswer> dialog_answer_of(const BrowserPageRequest& request);
// Refuses a step other than an answer while a dialog is open.
std::string dialog_blocks_step(const PageDialog& dialog);

// Whether the step names a tab or an element by a name that an earlier read gave out.
bool names_from_a_read(const BrowserPageRequest& request);
// Whether the helper's background process that gave out the names of the last read still runs:
// the names are its own and end with it. Its record is read on the blocking pool.
boost::asio::awaitable<bool> read_names_hold(const BrowserConfig& config,
                                             const BrowserSession& session);

// One browser_page step. Never fails otherwise: every problem is an outcome with is_error.
boost::asio::awaitable<EngineOutcome> run_browser_page(
    std::shared_ptr<const BrowserConfig> config, BrowserPageRequest request,
    std::optional<DescribedBrowserStep> described, CancellationToken cancel);

}  // namespace nrv
