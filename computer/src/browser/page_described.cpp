// The look right before an acting step that everything the guard was shown is still in front,
// and the act made in the same run of the helper as that look.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "browser/page_read.hpp"
#include "browser/page_step.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/shortcuts.hpp"

namespace nrv {

namespace asio = boost::asio;

namespace {

// What the look in the page before a described act throws when the page is not as described.
constexpr std::string_view kChangedMark = "nrv-page-not-as-described";

// The helper's own answer to a click, which its JSON answer gives only as {"clicked": ref}.
constexpr std::string_view kHelperClickDone = "✓ Done";

// The trimmed "value" of a `get attr` answer; absent when the attribute is not set.
std::optional<std::string> attribute_value(const Json& data) {
  return json_map_get_str(data, "value");
}

asio::awaitable<bool> same_page(const BrowserConfig& config, const BrowserSession& session,
                                const Json& expected, const CancellationToken& cancel) {
  auto identity = co_await read_browser_tabs(config, session, cancel);
  co_return identity&&* identity == expected;
}

bool focus_matches(const Json& result, const StepDescription& description) {
  if (result.is_null()) {
    return description.role == std::optional<std::string>("document");
  }
  if (!result.is_object()) {
    return false;
  }
  if (const Json* unknown = json_map_get(result, "unknown"); unknown != nullptr) {
    return unknown->is_boolean() && unknown->get<bool>() && !description.element_known;
  }
  return same_optional_text(json_map_get_str(result, "role"), description.role) &&
         same_optional_text(json_map_get_str(result, "name"), description.name) &&
         same_optional_text(json_map_get_str(result, "type"), description.field_type) &&
         same_optional_text(json_map_get_str(result, "autocomplete"), description.autocomplete) &&
         same_optional_text(json_map_get_str(result, "described"), description.described) &&
         same_optional_text(json_map_get_str(result, "text"), description.text);
}

bool press_needs_focus_check(const BrowserPageRequest& request,
                             const StepDescription& description) {
  if (request.action != "press") {
    return false;
  }
  const std::string key = description.key.value_or("");
  return is_enter_or_space(key) || combo_types_text(key);
}

// Where described_check_commands puts a fill's attributes, and what follows them: the field
// checks field_check_commands makes but those two reads, which the attributes already are.
constexpr std::size_t kTypeAttribute = 0;
constexpr std::size_t kEditableAttribute = 3;
constexpr std::size_t kFieldChecksAt = kDescribedAttributesAt + 4;
// In field_check_commands: what the attributes stand for.
constexpr std::size_t kEditableCheck = 2;
constexpr std::size_t kTypeCheck = 3;

bool read_by_the_attributes(std::size_t check) {
  return check == kEditableCheck || check == kTypeCheck;
}

}  // namespace

Json described_check_commands(const std::string& action, const std::string& ref,
                              std::string_view text) {
  Json commands = Json::array();
  if ((action != "fill" && action != "click") || !as_element_ref(ref)) {
    return commands;
  }
  // The first look also finds the hidden controls' boxes; the attributes and checks all lie
  // between the two looks, so that equal prints vouch for each of them.
  commands.push_back(Json::array({"eval", "-b", base64_encode(controls_and_hidden_script())}));
  if (action == "fill") {
    for (const Json& command : field_attribute_commands(ref)) {
      commands.push_back(command);
    }
    const Json checks = field_check_commands(action, ref, text);
    for (std::size_t i = 0; i < checks.size(); ++i) {
      if (!read_by_the_attributes(i)) {
        commands.push_back(checks[i]);
      }
    }
  }
  commands.push_back(Json::array({"get", "box", ref}));
  commands.push_back(Json::array({"eval", "-b", base64_encode(controls_print_script())}));
  return commands;
}

std::string identity_and_controls_script(bool first) {
  const std::string seen =
      first ? controls_and_hidden_script() : "({controls: " + controls_print_script() + "})";
  // A page whose scripts make the look throw keeps its identity: the look is then only missing.
  return fmt::format(R"JS((() => {{
  const page = {};
  try {{
    const seen = {};
    page.controls = seen.controls;
    if (Array.isArray(seen.hidden)) page.hidden = seen.hidden;
  }} catch (e) {{
    page.controls = null;
  }}
  return page;
}})())JS",
                     kPageIdentityScript, seen);
}

Json identity_and_controls_command(bool first) {
  return Json::array({"eval", "-b", base64_encode(identity_and_controls_script(first))});
}

Json evaluated_entry(const std::optional<Json>& value) {
  if (!value) {
    return Json{{"success", false}};
  }
  return Json{{"success", true}, {"result", Json{{"result", *value}}}};
}

Json take_controls_entry(Json& entry, bool first) {
  Json look{{"success", false}};
  const Json* read = entry_succeeded(entry) ? entry_result(entry, "result") : nullptr;
  if (read == nullptr || !read->is_object()) {
    return look;
  }
  Json& page = entry["result"]["result"];
  if (const Json* controls = json_map_get(page, "controls"); controls != nullptr) {
    Json seen = *controls;
    if (first) {
      seen = Json{{"controls", *controls}};
      if (const Json* hidden = json_map_get(page, "hidden"); hidden != nullptr) {
        seen["hidden"] = *hidden;
      }
    }
    look = Json{{"success", true}, {"result", Json{{"result", std::move(seen)}}}};
  }
  page.erase("controls");
  page.erase("hidden");
  return look;
}

namespace {

// The controls' text of a controls_print_script entry, or of controls_and_hidden_script's.
std::optional<std::string> controls_of(const Json& entry) {
  const Json* result = entry_succeeded(entry) ? entry_result(entry, "result") : nullptr;
  if (result != nullptr && result->is_object()) {
    result = json_map_get(*result, "controls");
  }
  if (result == nullptr || !result->is_string()) {
    return std::nullopt;
  }
  return result->get<std::string>();
}

// The hidden controls' boxes of a controls_and_hidden_script entry, as the entry of
// hidden_controls_script's own evaluation would give them.
Json hidden_boxes_entry(const Json& entry) {
  const Json* result = entry_succeeded(entry) ? entry_result(entry, "result") : nullptr;
  const Json* hidden =
      result != nullptr && result->is_object() ? json_map_get(*result, "hidden") : nullptr;
  if (hidden == nullptr || !hidden->is_array()) {
    return Json{{"success", false}};
  }
  return Json{{"success", true}, {"result", Json{{"result", Json{{"hidden", *hidden}}}}}};
}

// Whether the box the helper gives for a ref is one of the printed controls' boxes: the page's
// scripts see that control (it lies in no closed shadow root), so the print covers it.
bool box_among_controls(const Json& box_entry, const std::string& controls) {
  const Json* box = entry_succeeded(box_entry) ? json_map_get(box_entry, "result") : nullptr;
  auto printed = read_json(controls);
  if (box == nullptr || !box->is_object() || !printed || !printed->is_array()) {
    return false;
  }
  const std::array<std::string_view, 4> keys{"x", "y", "width", "height"};
  constexpr std::size_t kBoxAt = 10;            // where a printed control's box starts
  constexpr std::size_t kPrinted = kBoxAt + 5;  // its kind and states, box, and what it holds
  for (const Json& control : *printed) {
    if (!control.is_array() || control.size() != kPrinted) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < keys.size() && same; ++i) {
      const Json* given = json_map_get(*box, keys[i]);
      const Json& seen = control[kBoxAt + i];
      same = given != nullptr && given->is_number() && seen.is_number() &&
             std::abs(given->get<double>() - seen.get<double>()) < 0.5;
    }
    if (same) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<DescribedChecks> described_checks_of(const std::string& action,
                                                   const std::string& ref, std::string_view text,
                                                   std::span<const Json> entries) {
  if (entries.size() != described_check_commands(action, ref, text).size() || entries.empty()) {
    return std::nullopt;
  }
  const std::optional<std::string> before = controls_of(entries.front());
  if (!before || controls_of(entries.back()) != before) {
    return std::nullopt;
  }
  DescribedChecks checks;
  checks.controls = *before;
  if (action == "fill") {
    // The checks as field_check_commands orders them, the attributes standing for their reads.
    const std::span<const Json> attributes = entries.subspan(kDescribedAttributesAt, 4);
    std::size_t next = kFieldChecksAt;
    const std::size_t count = field_check_commands(action, ref, text).size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i == kEditableCheck) {
        checks.field.push_back(attributes[kEditableAttribute]);
      } else if (i == kTypeCheck) {
        checks.field.push_back(attributes[kTypeAttribute]);
      } else {
        checks.field.push_back(entries[next++]);
      }
    }
  }
  const Json& box = entries[entries.size() - 2];
  checks.hidden = {box, hidden_boxes_entry(entries.front())};
  if (!box_among_controls(box, checks.controls)) {
    return std::nullopt;
  }
  return checks;
}

namespace {

// A script that throws unless the page is the described document (address and time origin) and
// its controls are as described; run right before the act in a batch that stops at a failure,
// so nothing reaches a page that changed.
std::string as_described_script(const Json& identity, const std::string& controls) {
  const Json* page = identity.is_array() && identity.size() == 2 ? &identity[1] : nullptr;
  const Json* url = page != nullptr ? json_map_get(*page, "url") : nullptr;
  const Json* time_origin = page != nullptr ? json_map_get(*page, "timeOrigin") : nullptr;
  const Json wanted{{"url", url != nullptr ? *url : Json()},
                    {"timeOrigin", time_origin != nullptr ? *time_origin : Json()},
                    {"controls", controls}};
  return fmt::format(R"JS((() => {{
  const wanted = {};
  if (location.href !== wanted.url || performance.timeOrigin !== wanted.timeOrigin ||
      {} !== wanted.controls) {{
    throw new Error('{}');
  }}
  return true;
}})())JS",
                     write_json(wanted), controls_print_script(), kChangedMark);
}

}  // namespace

asio::awaitable<std::optional<EngineOutcome>> act_as_described(
    const BrowserConfig& config, const BrowserSession& session, const BrowserPageRequest& request,
    const BrowserPageStep& step, const DescribedBrowserStep& described, bool show_value,
    const CancellationToken& cancel, LinkFacts& link, bool& dialog_seen, bool checkable) {
  const std::string action = trimmed_entry(request.action).value_or("");
  const std::optional<std::string> ref = as_element_ref(trimmed_entry(request.target).value_or(""));
  const std::string text = request.text.value_or("");
  if (!described.checks || !ref || !described.frame_refs.empty() ||
      !described.entered_frames.empty() || is_dialog_identity(described.page_identity) ||
      described.port != session.port || described.browser_id != session.browser_id) {
    co_return std::nullopt;
  }
  const DescribedChecks& checks = *described.checks;
  // Whatever the description's checks refuse, or leave to a step of several commands, takes the
  // checks one by one, which answer as they always have.
  const std::optional<std::vector<std::string>> hidden =
      hidden_of_entries({ref->substr(1)}, checks.hidden);
  if (!hidden || !hidden->empty()) {
    co_return std::nullopt;
  }
  Json commands = Json::array({Json::array(
      {"eval", "-b",
       base64_encode(as_described_script(described.page_identity, checks.controls))})});
  std::optional<FieldFacts> field;
  if (action == "fill") {
    CheckedField facts = field_facts_of(action, checks.field);
    auto batch = step.batch_input ? read_json(*step.batch_input) : std::unexpected(std::string());
    if (!facts || facts->one_line || has_line_break(text) || set_as_a_whole(facts->type) ||
        facts->date_time_part || !batch || !batch->is_array() || batch->size() != 1) {
      co_return std::nullopt;
    }
    // What the field held before is the description's: the look proves it unchanged, as the
    // print holds what each control holds.
    field = std::move(*facts);
    commands.push_back((*batch)[0]);
    commands.push_back(Json::array({"get", field->editable_host ? "text" : "value", *ref}));
  } else if (action == "click") {
    commands.push_back(Json::array({"get", "attr", *ref, "download"}));
    commands.push_back(Json::array({"get", "attr", *ref, "href"}));
    commands.push_back(Json::array({"click", *ref}));
  } else {
    co_return std::nullopt;
  }
  StepResult result = co_await run_helper_batch(config, session, commands, /*bail=*/true, cancel);
  if (!result) {
    co_return engine_error(result.error());
  }
  dialog_seen =
      mentions_page_dialog(result->stdout_text) || mentions_page_dialog(result->stderr_text);
  const std::optional<std::vector<Json>> entries = batch_entries(result->stdout_text);
  if (entries && !entries->empty() && !entry_succeeded(entries->front())) {
    co_return std::nullopt;  // stopped at the check: nothing after it ran
  }
  if (!entries) {
    co_return failed_batch(*result, entries);
  }
  if (field) {
    StepOutput acted = *result;
    acted.stdout_text = write_json(Json(std::vector<Json>(entries->begin() + 1, entries->end())));
    co_return read_back_outcome(acted, action, text, *field,
                                show_value && field->type != "password");
  }
  if (entries->size() < 3 || !entry_succeeded((*entries)[1]) || !entry_succeeded((*entries)[2])) {
    co_return std::nullopt;  // stopped before the click
  }
  // Read only to wait for what the click may save; it decides nothing.
  const Json* download = json_map_get((*entries)[1], "result");
  const Json* named =
      download != nullptr && download->is_object() ? json_map_get(*download, "value") : nullptr;
  link.download = named != nullptr && named->is_string();
  const Json* href = json_map_get((*entries)[2], "result");
  const std::optional<std::string> written =
      href != nullptr && href->is_object() ? attribute_value(*href) : std::nullopt;
  link.address = written.has_value();
  link.href = written.value_or("");
  if (entries->size() != commands.size() || !entry_succeeded(entries->back())) {
    const std::string detail =
        entries->size() == commands.size() ? entry_error(entries->back()) : std::string();
    co_return failure("The browser step failed", detail, /*acting=*/true);
  }
  std::string answer(kHelperClickDone);
  if (checkable) {
    const std::optional<std::string> state = co_await checked_state(config, session, *ref, cancel);
    if (state) {
      answer += " " + *state;
    }
  }
  co_return text_outcome(std::move(answer));
}

asio::awaitable<bool> still_as_described(const BrowserConfig& config, const BrowserSession& session,
                                         const BrowserPageRequest& request,
                                         const BrowserPageStep& step,
                                         const DescribedBrowserStep& described,
                                         const CancellationToken& cancel, LinkFacts& link,
                                         std::optional<CheckedField>& checked,
                                         std::optional<std::vector<std::string>>& hidden) {
  if (described.port != session.port || described.browser_id != session.browser_id) {
    co_return false;
  }
  if (is_dialog_identity(described.page_identity)) {
    // The step answers that same dialog, if still open; the page's scripts wait behind it.
    const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
    co_return page_same;
  }
  Json commands = page_identity_commands();
  std::optional<std::string> target;
  if (step.batch_input) {
    if (request.target) {
      target = as_element_ref(*request.target);
    }
    if (!target) {
      co_return false;
    }
    commands.push_back(Json::array({"get", "attr", *target, "type"}));
    commands.push_back(Json::array({"get", "attr", *target, "autocomplete"}));
  }
  const std::string action = request.action.value_or("");
  const std::size_t check_at = commands.size();
  std::size_t check_count = 0;
  if (target) {
    const std::string text = request.text.value_or("");
    for (const Json& command : field_check_commands(action, *target, text)) {
      commands.push_back(command);
      ++check_count;
    }
  }
  std::optional<std::string> clicked;
  if (action == "click") {
    if (request.target) {
      clicked = as_element_ref(*request.target);
    }
  }
  const std::size_t link_at = commands.size();
  if (clicked) {
    commands.push_back(Json::array({"get", "attr", *clicked, "download"}));
    commands.push_back(Json::array({"get", "attr", *clicked, "href"}));
  }
  const bool focus = press_needs_focus_check(request, described.description);
  if (focus) {
    commands.push_back(Json::array({"eval", "-b", base64_encode(focused_field_script())}));
  }
  // Whether the control or a frame it lies in is hidden from the person, which the step's own
  // run would otherwise ask first.
  std::vector<std::string> hidden_asked;
  if (const std::optional<std::string> acted_on = hidden_check_target(request)) {
    hidden_asked.push_back(acted_on->substr(1));
    hidden_asked.insert(hidden_asked.end(), described.frame_refs.begin(),
                        described.frame_refs.end());
  }
  const std::size_t hidden_at = commands.size();
  if (!hidden_asked.empty()) {
    for (const Json& command : hidden_check_commands(hidden_asked)) {
      commands.push_back(command);
    }
  }
  const std::size_t hidden_end = commands.size();
  if (target || focus || clicked) {
    for (const Json& command : page_identity_commands()) {
      commands.push_back(command);
    }
  }
  auto entries = co_await call_browser_batch(config, session, commands, cancel);
  if (!entries) {
    co_return false;
  }
  const std::vector<Json>& got = *entries;
  if (page_identity_of(got[0], got[1]) != described.page_identity) {
    co_return false;
  }
  if (target) {
    const std::array<const std::optional<std::string>*, 2> expected{
        &described.description.field_type, &described.description.autocomplete};
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json* answer = batch_result(got[2 + i]);
      if (answer == nullptr || !same_optional_text(attribute_value(*answer), *expected[i])) {
        co_return false;
      }
    }
  }
  if (target) {
    checked = field_facts_of(
        action,
        std::vector<Json>(got.begin() + static_cast<std::ptrdiff_t>(check_at),
                          got.begin() + static_cast<std::ptrdiff_t>(check_at + check_count)));
  }
  if (clicked) {
    // Read only to wait for what the click may save; it decides nothing.
    const Json* download = batch_result(got[link_at]);
    const Json* href = batch_result(got[link_at + 1]);
    // A bare "download" attribute is the empty text: present is what counts.
    const Json* named = download != nullptr ? json_map_get(*download, "value") : nullptr;
    link.download = named != nullptr && named->is_string();
    const std::optional<std::string> written =
        href != nullptr ? attribute_value(*href) : std::nullopt;
    link.address = written.has_value();
    link.href = written.value_or("");
  }
  if (!hidden_asked.empty()) {
    hidden = hidden_of_entries(
        hidden_asked, std::span<const Json>(got.begin() + static_cast<std::ptrdiff_t>(hidden_at),
                                            got.begin() + static_cast<std::ptrdiff_t>(hidden_end)));
  }
  if (focus) {
    const Json* answer = batch_result(got[hidden_at - 1]);
    if (answer == nullptr || !answer->contains("result")) {
      co_return false;
    }
    Json asked = (*answer)["result"];
    const Json focused =
        co_await focused_element_named(config, session, described.page_identity, std::move(asked));
    if (!focus_matches(focused, described.description)) {
      co_return false;
    }
  }
  if (target || focus || clicked) {
    co_return page_identity_of(got[got.size() - 2], got.back()) == described.page_identity;
  }
  co_return true;
}

}  // namespace nrv
