// The browser_page step itself: the checks before acting, one helper run, and its answer.

#include <array>
#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "nrv/base/log.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/base64.hpp"
#include "nrv/computer/blocking_work.hpp"
#include "nrv/computer/browser_page.hpp"
#include "nrv/computer/browser_start.hpp"
#include "nrv/computer/picture.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/temp_folder.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

const std::string_view kPageIdentityScript =
    "({url: location.href, origin: location.origin, timeOrigin: performance.timeOrigin})";

const std::string_view kFocusedFieldScript = R"JS((() => {
  let doc = document;
  let el = doc.activeElement;
  for (let i = 0; i < 32 && el; i++) {
    if (el.shadowRoot && el.shadowRoot.activeElement) {
      el = el.shadowRoot.activeElement;
      continue;
    }
    const tag = el.tagName.toLowerCase();
    if (tag === 'iframe' || tag === 'frame' || tag === 'object' || tag === 'embed') {
      let inner = null;
      try { inner = el.contentDocument; } catch (e) { inner = null; }
      if (!inner) return {unknown: true};
      const f = inner.activeElement;
      if (!f || f === inner.body || f === inner.documentElement) return null;
      doc = inner;
      el = f;
      continue;
    }
    break;
  }
  if (!el || el === doc.body || el === doc.documentElement) return null;
  const tag = el.tagName.toLowerCase();
  const type = (el.getAttribute('type') || '').toLowerCase();
  let role = el.getAttribute('role');
  if (!role) {
    if (tag === 'textarea' || el.isContentEditable) role = 'textbox';
    else if (tag === 'input') {
      if (type === 'search') role = 'searchbox';
      else if (['button', 'submit', 'reset', 'image'].includes(type)) role = 'button';
      else if (type === 'checkbox' || type === 'radio') role = type;
      else role = 'textbox';
    } else if (tag === 'button') role = 'button';
    else if (tag === 'a') role = 'link';
    else if (tag === 'select') role = 'combobox';
    else role = tag;
  }
  const label = el.labels && el.labels.length ? el.labels[0].innerText : '';
  const own = (tag === 'button' || tag === 'a' || type === 'submit') ? (el.innerText || el.value || '') : '';
  const name = [el.getAttribute('aria-label'), label, own, el.getAttribute('placeholder'),
    el.getAttribute('name')].find((v) => v) || '';
  return {role, name: name.slice(0, 200), type, autocomplete: el.getAttribute('autocomplete') || ''};
})())JS";

namespace {

EngineOutcome text_outcome(std::string text) {
  return EngineOutcome{.text = std::move(text), .image = {}, .structured = {}, .is_error = false};
}

std::vector<std::string> eval_words(std::string_view script) {
  return {"eval", "-b", base64_encode(script)};
}

// The trimmed "value" of a `get attr` answer; absent when the attribute is not set.
std::optional<std::string> attribute_value(const Json& data) {
  return json_map_get_str(data, "value");
}

asio::awaitable<bool> same_page(const BrowserConfig& config, const BrowserSession& session,
                                const Json& expected, const CancellationToken& cancel) {
  auto identity = co_await read_browser_tabs(config, session, cancel);
  co_return identity&&* identity == expected;
}

asio::awaitable<bool> same_field(const BrowserConfig& config, const BrowserSession& session,
                                 const Json& arguments, const DescribedBrowserStep& described,
                                 const CancellationToken& cancel) {
  const Json* target_value = json_map_get(arguments, "target");
  std::optional<std::string> target;
  if (target_value != nullptr && target_value->is_string()) {
    target = as_element_ref(target_value->get_ref<const std::string&>());
  }
  if (!target) {
    co_return false;
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 2> checks{{
      {"type", &described.description.field_type},
      {"autocomplete", &described.description.autocomplete},
  }};
  for (const auto& [attribute, expected] : checks) {
    std::vector<std::string> words{"get", "attr", *target, std::string(attribute)};
    auto answer = co_await call_browser_helper(config, session, std::move(words), cancel);
    if (!answer || !same_optional_text(attribute_value(*answer), *expected)) {
      co_return false;
    }
  }
  const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
  co_return page_same;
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
         same_optional_text(json_map_get_str(result, "autocomplete"), description.autocomplete);
}

asio::awaitable<bool> same_focus(const BrowserConfig& config, const BrowserSession& session,
                                 const DescribedBrowserStep& described,
                                 const CancellationToken& cancel) {
  std::vector<std::string> words = eval_words(kFocusedFieldScript);
  auto answer = co_await call_browser_helper(config, session, std::move(words), cancel);
  if (!answer || !answer->is_object() || !answer->contains("result")) {
    co_return false;
  }
  if (!focus_matches((*answer)["result"], described.description)) {
    co_return false;
  }
  const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
  co_return page_same;
}

bool press_needs_focus_check(const Json& arguments, const StepDescription& description) {
  const Json* action = json_map_get(arguments, "action");
  if (action == nullptr || !action->is_string() || *action != "press") {
    return false;
  }
  const std::string key = description.key.value_or("");
  return is_enter_or_space(key) || combo_types_text(key);
}

// Steps 3.1 to 3.4: whether everything the guard was shown is still in front.
asio::awaitable<bool> still_as_described(const BrowserConfig& config, const BrowserSession& session,
                                         const Json& arguments, const BrowserPageStep& step,
                                         const DescribedBrowserStep& described,
                                         const CancellationToken& cancel) {
  if (described.port != session.port || described.browser_id != session.browser_id) {
    co_return false;
  }
  // Named results: GCC 12 mishandles a co_await inside a condition with && or !.
  const bool page_same = co_await same_page(config, session, described.page_identity, cancel);
  if (!page_same) {
    co_return false;
  }
  if (step.batch_input) {
    const bool field_same = co_await same_field(config, session, arguments, described, cancel);
    if (!field_same) {
      co_return false;
    }
  }
  if (press_needs_focus_check(arguments, described.description)) {
    const bool focus_same = co_await same_focus(config, session, described, cancel);
    if (!focus_same) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<EngineOutcome> picture_outcome(const std::filesystem::path& file) {
  std::expected<EnginePicture, std::string> picture = std::unexpected(std::string());
  try {
    auto load = [file] { return load_picture_fit_png(file, kPagePictureSide); };
    picture = co_await run_blocking(std::move(load));
  } catch (const std::exception&) {
  }
  if (!picture) {
    co_return engine_error(kPagePictureUnreadable);
  }
  EngineOutcome outcome = text_outcome(std::string(kPageAsItLooks));
  outcome.image = std::move(*picture);
  co_return outcome;
}

EngineOutcome failed_run(const StepOutput& output) {
  const std::string& source =
      trim_unicode(output.stdout_text).empty() ? output.stderr_text : output.stdout_text;
  const std::string detail = failure_tail(source);
  if (detail.empty()) {
    return engine_error("The browser step failed.");
  }
  return engine_error(fmt::format("The browser step failed: {}", detail));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> check_helper_version(
    const BrowserConfig& config, const BrowserSession& session, CancellationToken cancel) {
  if (config.helper_version_checked && config.helper_version_checked->load()) {
    co_return std::expected<void, std::string>{};
  }
  BrowserStepOptions options;
  options.environment = browser_helper_env(session.helper_settings);
  options.working_folder = config.data_dir;
  options.cancel = std::move(cancel);
  std::vector<std::string> words{"--version"};
  StepResult result = co_await config.runner->run_browser_step(
      session.helper_program, std::move(words), std::move(options));
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  const std::string expected = fmt::format("agent-browser {}", kPinnedHelperVersion);
  const std::string found(trim_unicode(result->stdout_text));
  if (!result->success || found != expected) {
    log_error(kAgentBrowserLogTarget, "agent-browser version \"{}\" found, {} expected",
              found.empty() ? std::string("(none)") : found, kPinnedHelperVersion);
    co_return std::unexpected(std::string(kBrowserEngineCouldntRun));
  }
  if (config.helper_version_checked) {
    config.helper_version_checked->store(true);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<Json, std::string>> read_browser_tabs(const BrowserConfig& config,
                                                                    const BrowserSession& session,
                                                                    CancellationToken cancel) {
  std::vector<std::string> list_words{"tab", "list"};
  auto tabs = co_await call_browser_helper(config, session, std::move(list_words), cancel);
  if (!tabs) {
    co_return std::unexpected(std::move(tabs.error()));
  }
  const Json* list = json_map_get(*tabs, "tabs");
  const Json* active = nullptr;
  if (list != nullptr && list->is_array()) {
    for (const Json& tab : *list) {
      const Json* flag = json_map_get(tab, "active");
      if (tab.is_object() && flag != nullptr && flag->is_boolean() && flag->get<bool>()) {
        active = &tab;
        break;
      }
    }
  }
  if (active == nullptr) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  std::vector<std::string> page_words = eval_words(kPageIdentityScript);
  auto page =
      co_await call_browser_helper(config, session, std::move(page_words), std::move(cancel));
  if (!page) {
    co_return std::unexpected(std::move(page.error()));
  }
  const Json* result = json_map_get(*page, "result");
  const Json* target_id = json_map_get(*active, "targetId");
  if (result == nullptr || !result->is_object() || target_id == nullptr ||
      !target_id->is_string() || target_id->get_ref<const std::string&>().empty()) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  const Json* url = json_map_get(*result, "url");
  const Json* time_origin = json_map_get(*result, "timeOrigin");
  if (url == nullptr || !url->is_string() || time_origin == nullptr || !time_origin->is_number()) {
    co_return std::unexpected(std::string(kChangedSinceApproved));
  }
  Json identity = Json::array();
  identity.push_back(*target_id);
  identity.push_back(*result);
  co_return identity;
}

asio::awaitable<EngineOutcome> run_browser_page(std::shared_ptr<const BrowserConfig> config,
                                                Json arguments,
                                                std::optional<DescribedBrowserStep> described,
                                                CancellationToken cancel) {
  auto step = parse_browser_page(arguments);
  if (!step) {
    co_return engine_error(step.error());
  }
  auto session = co_await ensure_browser(config, cancel);
  if (!session) {
    co_return engine_error(session.error());
  }
  auto version = co_await check_helper_version(*config, *session, cancel);
  if (!version) {
    co_return engine_error(version.error());
  }
  if (described) {
    const bool unchanged =
        co_await still_as_described(*config, *session, arguments, *step, *described, cancel);
    if (!unchanged) {
      co_return engine_error(kChangedSinceApproved);
    }
  }
  if (cancel.is_cancelled()) {
    co_return engine_error(kBrowserStopped);
  }

  std::vector<std::string> words{"--cdp",
                                 helper_browser_address(session->port, session->browser_id)};
  words.insert(words.end(), step->words.begin(), step->words.end());
  std::optional<TempFolder> folder;
  std::filesystem::path picture_file;
  if (step->screenshot) {
    auto made = TempFolder::create(kPageFolderPrefix);
    if (!made) {
      co_return engine_error(kPagePictureNotTaken);
    }
    folder.emplace(std::move(*made));
    picture_file = folder->path() / kPagePictureFile;
    words.push_back(picture_file.string());
  }
  BrowserStepOptions options;
  options.environment = browser_helper_env(session->helper_settings);
  options.working_folder = config->data_dir;
  options.input = step->batch_input;
  options.cancel = cancel;
  StepResult result = co_await check_browser_unchanged(
      *config->system, *config->runner, session->helper_program, std::move(words),
      std::move(options), session->browser_id, session->port);

  if (!result) {
    co_return engine_error(result.error());
  }
  if (step->batch_input) {
    if (result->success && batch_succeeded(result->stdout_text)) {
      co_return text_outcome(std::string(kBrowserStepCompleted));
    }
    co_return engine_error(kBrowserInputFailed);
  }
  if (!result->success) {
    co_return failed_run(*result);
  }
  if (step->screenshot) {
    EngineOutcome outcome = co_await picture_outcome(picture_file);
    co_return outcome;  // the folder goes with it
  }
  std::string text = truncate_chars(trim_unicode(result->stdout_text), kBrowserAnswerChars);
  if (text.empty()) {
    text = "Done.";
  }
  co_return text_outcome(std::move(text));
}

}  // namespace nrv
