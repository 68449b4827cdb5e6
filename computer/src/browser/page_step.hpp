#pragma once

// What the sources of the browser_page step share: the helper runs and their answers
// (browser_page_run.cpp), the read of the page (page_reading.cpp), the checks of a field and its
// read back (page_fields.cpp), the look before acting (page_described.cpp), the step's own run
// (page_acting.cpp), the page's dialogs (page_dialogs.cpp) and the step's downloads
// (page_downloads.cpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_downloads.hpp"
#include "nrv/base/json.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_runner.hpp"
#include "nrv/computer/cancellation.hpp"
#include "nrv/computer/engine_outcome.hpp"

namespace nrv {

// What a step that made the page ask for a file answers: the chooser was intercepted, so nothing
// showed on the person's screen and nothing was chosen.
inline constexpr std::string_view kFileChooserRefused =
    "The page asked to choose a file. The private browser doesn't choose files for the assistant; "
    "the person can do it.";
// Told after a step during which the page asked to print: the browser's pages never print, so
// no preview showed and nothing was printed.
inline constexpr std::string_view kPrintRefused =
    " The page asked to print; nothing was printed (the private browser never prints for the "
    "assistant).";

// The helper runs and their answers (browser_page_run.cpp).

EngineOutcome text_outcome(std::string text);

// The helper's answers that show it did nothing: no element for the ref or the name, no such
// tab, no matching option, or arguments it refused. After any other failure of an acting step
// whose helper process started, the step may have happened (the helper gives up waiting for the
// page after its own time while its background process carries the action on).
bool shows_nothing_done(std::string_view detail);

// One batch of helper commands, given on standard input so that no text of it reads as an
// option; `bail` stops it at the first command that fails.
boost::asio::awaitable<StepResult> run_helper_batch(const BrowserConfig& config,
                                                    const BrowserSession& session,
                                                    const Json& commands, bool bail,
                                                    const CancellationToken& cancel);

// "{lead}." or "{lead}: {detail}", and for an acting step that may have happened, the sentence
// that says so.
EngineOutcome failure(std::string_view lead, std::string_view detail, bool acting);

EngineOutcome failed_run(const StepOutput& output, bool acting);

// The entries of a batch reply, each an object; none when the reply is not such an array.
std::optional<std::vector<Json>> batch_entries(std::string_view reply);

bool entry_succeeded(const Json& entry);

// The target id of the tab a tab list marks as active.
std::optional<std::string> active_tab_target(const Json& tabs);
std::string entry_error(const Json& entry);
const Json* entry_result(const Json& entry, std::string_view key);

boost::asio::awaitable<void> record_read_names(const BrowserConfig& config,
                                               const BrowserSession& session);

// The page's text between marks that say where it begins and ends (and its origin), cut at a
// line with a note when the answer would be too long.
EngineOutcome framed_page_text(std::string_view text, std::string_view origin);

// One batch of helper commands, stopped at the first that fails: its entries when all succeeded,
// or the failure's text.
boost::asio::awaitable<std::expected<std::vector<Json>, std::string>> run_batch(
    const BrowserConfig& config, const BrowserSession& session, const Json& commands,
    const CancellationToken& cancel);

// The read of the page (page_reading.cpp).

// A snapshot read: the page's tree with the values of its secret fields left out, between
// marks that say where the page's own text begins and ends, cut at a line when too long. The
// look at the tab (off_web_refusal's, whose refusal it answers instead) and the page's filled
// fields come in the same helper run, so the read costs one run.
boost::asio::awaitable<EngineOutcome> read_page(const BrowserConfig& config,
                                                const BrowserSession& session,
                                                const CancellationToken& cancel);

// The refs among `refs` whose controls a person cannot see (page_reading.cpp); none when the
// page cannot tell, as for a page whose scripts do not run.
boost::asio::awaitable<std::vector<std::string>> hidden_refs(const BrowserConfig& config,
                                                             const BrowserSession& session,
                                                             const std::vector<std::string>& refs,
                                                             const CancellationToken& cancel);

// The helper commands that tell which of `refs` are controls a person cannot see, to run in a
// batch of their own or with others (the boxes of the refs, then the hidden controls' boxes), and
// what their entries tell: nothing when the page could not tell.
Json hidden_check_commands(const std::vector<std::string>& refs);
std::optional<std::vector<std::string>> hidden_of_entries(const std::vector<std::string>& refs,
                                                          std::span<const Json> entries);

// Acting and its checks (page_fields.cpp, page_described.cpp, page_acting.cpp).

// What the checks before a fill, type or select learnt of the field.
struct FieldFacts {
  bool editable_host = false;  // content-editable: its text is what was typed
  std::string options;         // a list's options, as markup
  std::string type;            // the input's type attribute, lower-case
  std::string before;          // what it held before the step
  // A part (month, day, hours...) of a date or time input, which stands for the whole input:
  // the browser gives the input itself no ref.
  bool date_time_part = false;
  // A field where a typed line break acts as Enter: an input of a text-like type, not a text
  // area or an editable element.
  bool one_line = false;
  bool multiple = false;  // a list that holds several choices at once
};

// What a click's target says of where it leads: a link that names a file to save ("download"),
// or a link to an address, whose answer may turn out to be a file.
struct LinkFacts {
  bool download = false;
  bool address = false;
  // The link's address as the page wrote it.
  std::string href;
};

// What the field checks before a fill, type or select found: the field's facts, or the refusal.
using CheckedField = std::expected<FieldFacts, EngineOutcome>;

// The fields of a fill, type or select (page_fields.cpp).

// The batch step's failure: what its first failed entry said, else the helper's output.
EngineOutcome failed_batch(const StepOutput& output,
                           const std::optional<std::vector<Json>>& entries);

// Inputs whose value the browser keeps in a format of its own, set from the text as a whole
// rather than typed key by key.
bool set_as_a_whole(std::string_view type);
// Sets the focused input's value through the page's own setter, as a person's choice in the
// browser's picker would (whole_value_script), or adds an option to what the focused
// multi-select holds (add_choice_script).
std::string whole_value_script(const std::string& text);
std::string add_choice_script(const std::string& text);
bool has_line_break(std::string_view text);
// The commands that type a text of several lines into the field `ref`: its lines as keys, each
// line break inserted as text, never as a key.
Json typed_lines(const std::string& ref, std::string_view text);

// The commands that check a field before a fill, type or select, and what their answers say of
// the field, or the refusal; check_field makes them in a run of their own.
Json field_check_commands(const std::string& action, const std::string& ref, std::string_view text);
std::expected<FieldFacts, EngineOutcome> field_facts_of(const std::string& action,
                                                        const std::vector<Json>& entries);
boost::asio::awaitable<std::expected<FieldFacts, EngineOutcome>> check_field(
    const BrowserConfig& config, const BrowserSession& session, const std::string& action,
    const std::string& ref, const std::string& text, const CancellationToken& cancel);

// The outcome of a fill, type or select by ref whose batch read the field back after acting.
EngineOutcome read_back_outcome(const StepOutput& output, const std::string& action,
                                const std::string& text, const FieldFacts& facts, bool show_value);

// The step's own run (page_acting.cpp).

// After a click on a check box, radio button or switch, the state it is left in; nothing for any
// other control, or when the page cannot tell.
boost::asio::awaitable<std::optional<std::string>> checked_state(const BrowserConfig& config,
                                                                 const BrowserSession& session,
                                                                 const std::string& ref,
                                                                 const CancellationToken& cancel);

// The "@eN" of a click, fill or type by ref, whose control must be one the person can see.
std::optional<std::string> hidden_check_target(const BrowserPageRequest& request);

// The look before acting (page_described.cpp).

// Whether everything the guard was shown is still in front. One run of the
// helper reads the page, the field's attributes or what has the focus, and the page again; the
// same run makes the checks of a field to fill, type or select (`checked`) and reads `link` of a
// click's target, and whether the control a click, fill or type acts on, or a frame it lies in, is
// hidden from the person (`hidden`: those of them that are; nothing when the page could not tell).
boost::asio::awaitable<bool> still_as_described(
    const BrowserConfig& config, const BrowserSession& session, const BrowserPageRequest& request,
    const BrowserPageStep& step, const DescribedBrowserStep& described,
    const CancellationToken& cancel, LinkFacts& link, std::optional<CheckedField>& checked,
    std::optional<std::vector<std::string>>& hidden);

// The step's own helper run and its answer; `dialog_seen` says whether the helper saw a dialog
// of the page open after it. `hidden_known`: what the recheck found hidden (else the step asks);
// `checkable`: the target may be a check box, radio button or switch, whose state a click's
// answer tells.
boost::asio::awaitable<EngineOutcome> act_on_page(
    std::shared_ptr<const BrowserConfig> config, std::optional<BrowserSession> session,
    BrowserPageRequest request, std::optional<BrowserPageStep> step, bool acting, bool show_value,
    CancellationToken cancel, std::optional<CheckedField> checked, bool& dialog_seen,
    std::vector<std::string> frame_refs, std::optional<std::vector<std::string>> hidden_known,
    bool checkable);

// A fill or click by ref whose description made the re-check's checks, in one run of the helper
// that stops where its first command, a look in the page, finds the page or its controls not as
// described: the answer, with `link` read of a click's target; nothing when that look stopped
// the run, or the step is not one the description's checks stand for, and the checks one by one
// decide (nothing was done).
boost::asio::awaitable<std::optional<EngineOutcome>> act_as_described(
    const BrowserConfig& config, const BrowserSession& session, const BrowserPageRequest& request,
    const BrowserPageStep& step, const DescribedBrowserStep& described, bool show_value,
    const CancellationToken& cancel, LinkFacts& link, bool& dialog_seen, bool checkable);

// Where a tab is after its page moved on (page_moved_on.cpp).

// Where a tab is, as the browser itself says (not its page, which may not answer).
struct TabNow {
  std::string url;
  std::string title;
  bool closed = false;
};

// Where the tab of `target` is now. When it is leaving `left_url` (not empty), the answer waits
// up to `wait` for the next document's address and title.
boost::asio::awaitable<TabNow> tab_now(const BrowserConfig& config, const BrowserSession& session,
                                       const std::string& target, const std::string& left_url,
                                       std::chrono::milliseconds wait);

// "the tab is at "Title" (address)".
std::string tab_now_words(const TabNow& now);

// A page of the browser, as the browser itself lists it.
struct BrowserTab {
  std::string target;
  std::string url;
  std::string title;
};

// The browser's pages (tabs and popups) on this process's own connection, which runs nothing in
// them.
boost::asio::awaitable<std::vector<BrowserTab>> browser_tabs(const BrowserConfig& config,
                                                             const BrowserSession& session);

// The document each page shows: its address and when it began.
struct PageDocument {
  std::string url;
  double began = 0;
};
using PageDocuments = std::map<std::string, PageDocument>;
// The browser's web pages' documents, on this process's own connection.
boost::asio::awaitable<PageDocuments> page_documents(const BrowserConfig& config,
                                                     const BrowserSession& session);
// After a step that failed: when a page of `before` shows another document now, the answer that
// names where its tab is and why the step's element is gone (the step may have happened).
boost::asio::awaitable<std::optional<EngineOutcome>> moved_on_answer(const BrowserConfig& config,
                                                                     const BrowserSession& session,
                                                                     const PageDocuments& before,
                                                                     std::string_view action);

// After a navigation the browser broke off with no download: when a page of `before` shows
// another document now (another navigation, a script's, took the tab on), the answer that says
// where its tab is; nothing when the tab stayed where it was.
boost::asio::awaitable<std::optional<EngineOutcome>> broken_off_answer(
    const BrowserConfig& config, const BrowserSession& session, const PageDocuments& before);

// Typing into one field of one document (page_typing.cpp).

// Types `text` into the field `ref` a character at a time, each after a look that the field
// still has the focus in the document the typing began in, within the step's time: true when
// all was typed (the caller reads the field back); false when the field lies where this process
// cannot look (another site's frame), where the helper types it; the answer when it stopped
// before the end (how much was typed, why the rest was not, where the tab is now) or the helper
// could not focus the field.
boost::asio::awaitable<std::expected<bool, EngineOutcome>> type_in_one_document(
    const BrowserConfig& config, const BrowserSession& session, const std::string& ref,
    const std::string& text, bool show_value, const CancellationToken& cancel);

// The page's dialogs (page_dialogs.cpp).

// After a step that left a dialog open: an alert is closed and its text told (it asks nothing);
// any other dialog is left for the assistant to answer, and the answer says how.
boost::asio::awaitable<EngineOutcome> dialogs_after_step(const BrowserConfig& config,
                                                         const BrowserSession& session,
                                                         EngineOutcome outcome,
                                                         const CancellationToken& cancel);

// The answer to the open dialog that the step gives, and what the page does next.
boost::asio::awaitable<EngineOutcome> answer_dialog(const BrowserConfig& config,
                                                    const BrowserSession& session,
                                                    const PageDialog& dialog,
                                                    const DialogAnswer& answer,
                                                    const CancellationToken& cancel);

// The step's downloads (page_downloads.cpp).

// The browser ends a navigation so when the answer is a file to save (or no content at all).
bool broken_off(const EngineOutcome& outcome);
// A navigation the browser failed with an error of the network (a certificate it does not trust,
// a name it cannot resolve): the browser answers before it shows its own page that tells why, and
// a read right after would find the page before it. Waits until the browser shows a document
// since `shown` (BrowserSystem::documents_shown), within the step's own time
// (config.error_page_wait outside a step).
bool failed_by_network(const EngineOutcome& outcome);
boost::asio::awaitable<void> wait_for_error_page(const BrowserConfig& config,
                                                 const BrowserSession& session,
                                                 std::uint64_t shown);

// Before a step that may download: the browser is told to save into the download folder and to
// report its downloads here; the mark to ask `downloads_of_step` with. Nothing when the browser
// cannot be told (no step's download is named then).
boost::asio::awaitable<std::optional<std::uint64_t>> watch_downloads(const BrowserConfig& config,
                                                                     const BrowserSession& session);

// After a step: the browser refuses the pages' downloads until the next step lets them, and
// reports them here, to be named in the next answer.
boost::asio::awaitable<void> refuse_downloads(const BrowserConfig& config,
                                              const BrowserSession& session);

// After a click: the downloads that began after `mark`, once the pages are quiet, none running
// and none begun and no fetch in flight (when `fetches_watched`) for download_quiet, or
// download_settle is over. A page may make a file after the click's answer comes (after a fetch,
// or a picture drawn into a file).
boost::asio::awaitable<std::vector<BrowserDownload>> settle_downloads(const BrowserConfig& config,
                                                                      std::uint64_t mark,
                                                                      bool fetches_watched,
                                                                      std::uint16_t port,
                                                                      CancellationToken cancel);

// What an answer says of the downloads a page began between steps; empty for none.
std::string between_steps_note(const std::vector<BrowserDownload>& downloads);

// The downloads the browser began after `mark`, once none of them is still running or the wait
// (download_wait) is over. A navigation the browser broke off, or a click on a link that names a
// file to save, may have become a download the browser has not reported yet: then the answer
// waits for one to begin (`expected`). After a click on a link to an address, whose answer may
// be a file, it looks for one for `glance` (the helper answers the click before the browser has
// the answer).
boost::asio::awaitable<std::vector<BrowserDownload>> downloads_of_step(
    const BrowserConfig& config, std::uint64_t mark, bool expected,
    std::chrono::milliseconds glance, CancellationToken cancel);

// Names the finished downloads with their file and folder, and tells of one still running (with
// its size so far) and of one that failed or saved nothing. A navigation the browser turned into
// a download opened no page but did what was asked.
EngineOutcome with_downloads(EngineOutcome outcome, bool navigating,
                             const std::vector<BrowserDownload>& downloads,
                             const std::filesystem::path& folder);

}  // namespace nrv
