#include "nrv/computer/guard.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "nrv/base/log.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/regex.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/shortcuts.hpp"
#include "nrv/computer/target_fingerprint.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {
namespace {

// A fact longer than this is cut to one character less, followed by "…".
constexpr std::size_t kFactCharacters = 300;

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& table) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string_view or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

const Regex& consequential_control_regex() {
  static const Regex regex =
      compile_builtin_regex(kConsequentialControlPattern, "consequential control pattern");
  return regex;
}

// The consequential words at the start of a list's chosen option: "Delete selected invoices"
// acts, "Date posted" sorts.
const Regex& option_start_regex() {
  static const Regex regex = compile_builtin_regex(
      std::string("(?i)^\\s*") + std::string(kConsequentialControlPattern.substr(4)),
      "option start pattern");
  return regex;
}

const Regex& payment_title_regex() {
  static const Regex regex = compile_builtin_regex(kPaymentTitlePattern, "payment title pattern");
  return regex;
}

const Regex& work_loss_control_regex() {
  static const Regex regex =
      compile_builtin_regex(kWorkLossControlPattern, "work loss control pattern");
  return regex;
}

const Regex& consequential_question_regex() {
  static const Regex regex =
      compile_builtin_regex(kConsequentialQuestionPattern, "consequential question pattern");
  return regex;
}

const Regex& work_loss_question_regex() {
  static const Regex regex =
      compile_builtin_regex(kWorkLossQuestionPattern, "work loss question pattern");
  return regex;
}

// A search the engine gave up on counts as a match: the step then asks the person rather than
// slipping through.
bool found_in(const Regex& regex, std::string_view text) {
  return regex.search(text) != SearchResult::no_match;
}

bool is_key_action(std::string_view action) {
  return action == "press" || action == "hotkey" || action == "press_key";
}

bool is_typing_action(std::string_view action) {
  return action == "type_text" || action == "fill" || action == "type";
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether a run of ASCII letters and digits in `piece`, lower-cased, is a payment word.
bool has_payment_word(std::string_view piece) {
  std::string word;
  for (std::size_t at = 0; at <= piece.size(); ++at) {
    if (at < piece.size() && is_ascii_alnum(piece[at])) {
      word.push_back(ascii_lower(piece[at]));
      continue;
    }
    if (!word.empty() && one_of(word, kPaymentWords)) {
      return true;
    }
    word.clear();
  }
  return false;
}

bool is_payment_host(std::string_view host) {
  return std::any_of(kPaymentDomains.begin(), kPaymentDomains.end(), [&](std::string_view d) {
    return host == d ||
           (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
  });
}

// The role of the record the secret-field test looks at, in the registry's vocabulary.
std::optional<std::string> typing_record_role(const StepDescription& step) {
  if (!step.role) {
    return std::nullopt;
  }
  std::string role = unicode_lower(*step.role);
  if (step.surface == StepSurface::desktop && !role.starts_with("ax")) {
    std::string ax_form = "ax" + role;
    if (is_text_entry_role(ax_form)) {
      return ax_form;
    }
  }
  if (!is_text_entry_role(role) && (role == "edit" || role == "input" || role == "textarea" ||
                                    role == "textfield" || role == "text field")) {
    return std::string("textbox");
  }
  if (!is_text_entry_role(role) && step.editable_region) {
    // An editable region of a page reads as "generic" or the like: what it holds is typed text
    // all the same.
    return std::string("textbox");
  }
  return role;
}

bool is_terminal(const std::string& app, std::string_view window);
std::string plain_role(const std::optional<std::string>& role);

// The app's desktop entry makes it a terminal or a settings app, whatever it is called.
bool app_category_is(const StepDescription& step, std::string_view category) {
  return step.surface == StepSurface::desktop && step.app_category == category;
}

// The refusal of a typing step whose target is unknown or secret, or nothing.
std::optional<std::string_view> typing_refusal(const StepDescription& step) {
  if (!step.element_known) {
    if (step.surface == StepSurface::desktop && step.app &&
        (is_terminal(normalize_app_name(*step.app), or_empty(step.window)) ||
         app_category_is(step, "terminal"))) {
      return kTerminalTypingTargetRefusal;
    }
    return kUnidentifiedTypingTargetRefusal;
  }
  if (step.role && contains(unicode_lower(*step.role), "secure")) {
    return kSecretFieldRefusal;
  }
  ElementRecord record;
  record.role = typing_record_role(step);
  record.name = step.name;
  record.autocomplete = step.autocomplete;
  record.kind = step.field_type;
  // A page's field is named by its accessible name; its label, placeholder, name attribute and
  // title may still call it what it is.
  record.label = step.field_label;
  record.placeholder = step.field_placeholder;
  record.identifier = step.field_identifier;
  record.description = step.element_description;
  if (step.field_title && !step.field_title->empty()) {
    record.description = record.description && !record.description->empty()
                             ? *record.description + " " + *step.field_title
                             : *step.field_title;
  }
  if (is_secret_field(record)) {
    return kSecretFieldRefusal;
  }
  return std::nullopt;
}

bool is_terminal(const std::string& app, std::string_view window) {
  if (one_of(app, kTerminalApps) || one_of(app, kLinuxTerminalApps) || contains(app, "terminal")) {
    return true;
  }
  const std::string title = unicode_lower(window);
  return contains(title, "powershell") || contains(title, "command prompt") ||
         contains(title, "cmd.exe") || contains(title, "windows terminal");
}

// A terminal inside any app (an editor's terminal tab, a file manager's terminal panel) runs
// what reaches it as a command line, whatever the app is called.
bool reaches_terminal_role(const StepDescription& step) {
  return plain_role(step.role) == "terminal" || plain_role(step.receiver_role) == "terminal";
}

bool is_settings_app(const std::string& app) {
  return one_of(app, kSettingsApps) || contains(app, "keychain") || contains(app, "password");
}

bool is_delete_shortcut(std::string_view key) {
  const std::vector<std::string> parts = key_combo_parts(key);
  const std::string& last = parts.back();
  if (last != "forwarddelete" && last != "backspace" && last != "delete") {
    return false;
  }
  // Every modifier name pressed as Control ("super+forwarddelete" moves a file to the trash).
  return std::any_of(parts.begin(), parts.end() - 1,
                     [](const std::string& part) { return is_control_modifier(part); });
}

struct StepKind {
  bool key_step = false;
  bool commits = false;
};

StepKind kind_of(const StepDescription& step) {
  if (!is_key_action(step.action)) {
    return {.key_step = false, .commits = true};
  }
  if (!step.key) {
    return {.key_step = true, .commits = false};
  }
  if (is_enter_key(*step.key)) {
    return {.key_step = true, .commits = true};
  }
  const std::string last = last_key_of_combo(*step.key);
  if (last == "space" || last == "spacebar") {
    return {.key_step = true,
            .commits = !targets_text_field(or_empty(step.role), or_empty(step.field_type))};
  }
  return {.key_step = true, .commits = false};
}

// A role in the guard's terms: lower-cased, without the "ax" of the other engine's roles.
std::string plain_role(const std::optional<std::string>& role) {
  std::string lower = role ? unicode_lower(*role) : std::string();
  if (lower.starts_with("ax")) {
    lower.erase(0, 2);
  }
  return lower;
}

bool is_button_role(std::string_view role) {
  return role == "button" || role == "push button" || role == "pushbutton" ||
         role == "togglebutton" || role == "toggle button";
}

bool is_menu_item_role(std::string_view role) {
  return role == "menuitem" || role == "menu item" || role == "menuitemcheckbox" ||
         role == "menuitemradio";
}

// A name that ends in an ellipsis opens something that asks for more (a dialog, a panel)
// before anything is done: "Replace…" opens the replace dialog.
bool opens_more(std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  return trimmed.ends_with("\u2026") || trimmed.ends_with("...");
}

bool is_plain_yes(const std::optional<std::string>& name) {
  std::string words = name ? unicode_lower(trim_unicode(*name)) : std::string();
  while (!words.empty() && (words.back() == '.' || words.back() == '!')) {
    words.pop_back();
  }
  return one_of(std::string_view(trim_unicode(words)), kPlainYesWords);
}

// The control a step presses, as the work-loss and dialog rules judge it: the target itself,
// or, for Enter in a text field with a button that Enter presses (a dialog's default button),
// that button.
struct PressedControl {
  std::string role;  // plain_role
  std::optional<std::string> name;
  bool by_enter = false;
};

std::optional<PressedControl> pressed_control(const StepDescription& step, StepKind kind) {
  if (is_typing_action(step.action)) {
    return std::nullopt;
  }
  if (kind.key_step && targets_text_field(or_empty(step.role), or_empty(step.field_type))) {
    if (step.submits && step.key && is_enter_key(*step.key)) {
      return PressedControl{.role = "button", .name = step.submits, .by_enter = true};
    }
    return std::nullopt;
  }
  return PressedControl{.role = plain_role(step.role), .name = step.name};
}

// The reason a step on a control that overwrites or throws away work, or on a plain yes under
// a dialog's question, needs the person's OK: words such as "Replace", "Don't Save" or "Clear"
// on a dialog's button or a menu item, and "OK" or "Yes" under "Delete invoice 3 for good?".
std::optional<std::string_view> dialog_reason(const StepDescription& step, StepKind kind) {
  const std::optional<PressedControl> control = pressed_control(step, kind);
  if (!control) {
    return std::nullopt;
  }
  // Enter from a field presses the default button: judged as a click on it.
  if (control->by_enter && found_in(consequential_control_regex(), *control->name)) {
    return kConsequentialControlReason;
  }
  const bool button = is_button_role(control->role);
  const bool in_dialog = step.dialog.has_value();
  if (((button && in_dialog) || is_menu_item_role(control->role)) && control->name &&
      !opens_more(*control->name) && found_in(work_loss_control_regex(), *control->name)) {
    return kWorkLossReason;
  }
  // A notice's one button only closes it, whatever the notice tells.
  if (button && in_dialog && !step.dialog_notice && is_plain_yes(control->name)) {
    const std::string question = truncate_chars(*step.dialog, kDialogQuestionChars);
    if (found_in(consequential_question_regex(), question)) {
      return kConsequentialControlReason;
    }
    if (found_in(work_loss_question_regex(), question)) {
      return kWorkLossReason;
    }
  }
  return std::nullopt;
}

// The first reason the step needs the person's OK, or nothing.
std::optional<std::string_view> reason_for(const StepDescription& step, StepKind kind) {
  // The guard is shown a reload only of a page that a form's submission may have led to: the
  // reload would send that form again.
  if (step.surface == StepSurface::browser && step.action == "reload") {
    return kResendFormReason;
  }
  if (step.surface == StepSurface::desktop) {
    if (!step.app) {
      return kNoAppReason;
    }
    const std::string app = normalize_app_name(*step.app);
    if (is_terminal(app, or_empty(step.window)) || app_category_is(step, "terminal") ||
        reaches_terminal_role(step)) {
      return kTerminalReason;
    }
    if (is_settings_app(app) || app_category_is(step, "settings")) {
      return kSettingsReason;
    }
  }

  if (kind.commits) {
    bool payment = (step.url && is_payment_url(*step.url)) ||
                   (step.frame && is_payment_url(*step.frame)) ||
                   (step.submits_to && is_payment_url(*step.submits_to));
    if (!payment && step.window) {
      payment = found_in(payment_title_regex(), *step.window);
    }
    if (payment) {
      return kPaymentPageReason;
    }
  }

  if (step.key && is_delete_shortcut(*step.key)) {
    return kDeleteShortcutReason;
  }

  // A key that the page's own script takes, with the focus on none of its controls, does what
  // the script chooses.
  if (step.page_keys && kind.key_step) {
    const std::string last = step.key ? last_key_of_combo(*step.key) : std::string();
    return last == "space" || last == "spacebar" ? kUnidentifiedSpaceReason
                                                 : kUnidentifiedTargetReason;
  }

  if (kind.commits || !kind.key_step) {
    if (!step.element_known) {
      return kUnidentifiedTargetReason;
    }
    const Regex& control = consequential_control_regex();
    const bool consequential = (step.name && found_in(control, *step.name)) ||
                               (step.role && found_in(control, *step.role));
    const bool text_target =
        is_typing_action(step.action) ||
        (kind.key_step && targets_text_field(or_empty(step.role), or_empty(step.field_type)));
    if (consequential && !text_target) {
      return kConsequentialControlReason;
    }
    // A label's click is one on the control it labels; a control named by a sign ("🗑") is
    // judged by what describes it too.
    if (!text_target && ((step.labels && found_in(control, *step.labels)) ||
                         (step.described && found_in(control, *step.described)))) {
      return kConsequentialControlReason;
    }
    // A clickable element without a role is judged by its text as a list's option is: by the
    // words at its start ("Send", not a row that tells "Alice: I'll send it tomorrow").
    if (!text_target && step.text && found_in(option_start_regex(), *step.text)) {
      return kConsequentialControlReason;
    }
    // Enter that sends the field's form is a click on the form's default button (or, for a
    // form sent without one, on the form itself).
    // A label's click on a form's submit button sends the form as that button would.
    if ((kind.key_step || step.labels) && step.submits && found_in(control, *step.submits)) {
      return kConsequentialControlReason;
    }
    if (step.option && found_in(option_start_regex(), *step.option)) {
      return kConsequentialControlReason;
    }
    if (const std::optional<std::string_view> dialog = dialog_reason(step, kind)) {
      return dialog;
    }
    if (kind.key_step && step.key && is_enter_key(*step.key) &&
        is_message_field(or_empty(step.role), or_empty(step.field_type))) {
      return kEnterInMessageReason;
    }
  }
  return std::nullopt;
}

// White-space runs made single blanks, ends trimmed, cut to the fact length.
std::string fact_text(std::string_view text) {
  std::string out = collapse_white_space(text);
  if (count_chars(out) > kFactCharacters) {
    out = truncate_chars(out, kFactCharacters - 1) + "…";
  }
  return out;
}

}  // namespace

std::string past_browser_warning_reason(std::string_view site) {
  std::string reason = "it goes past the browser's warning that ";
  reason.append(site);
  reason.append(" may not be safe");
  return reason;
}

bool is_payment_url(std::string_view url) {
  const auto parsed = Url::parse(url);
  if (!parsed) {
    return false;
  }
  const std::string host = nrv::ascii_lower(parsed->hostname());
  if (is_payment_host(host)) {
    return true;
  }
  // Words never span a "." or a "/", so the host's labels and the path's segments need no
  // cutting of their own. A path that does not begin with "/" (an opaque path) has no segments.
  const std::string_view path = parsed->pathname();
  return has_payment_word(host) || (path.starts_with('/') && has_payment_word(path.substr(1)));
}

Json approval_facts(const StepDescription& step) {
  Json facts = Json::object();
  facts["surface"] = step.surface == StepSurface::browser ? "browser" : "desktop";
  facts["action"] = step.action;
  facts["elementKnown"] = step.element_known;
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) {
      facts[key] = fact_text(*value);
    }
  };
  put("role", step.role);
  put("name", step.name);
  put("fieldType", step.field_type);
  put("url", step.url);
  put("frame", step.frame);
  put("submits", step.submits);
  put("submitsTo", step.submits_to);
  put("option", step.option);
  put("text", step.text);
  put("labels", step.labels);
  put("described", step.described);
  put("dialog", step.dialog);
  put("browserWarning", step.browser_warning);
  put("app", step.app);
  put("window", step.window);
  put("key", step.key);
  put("dialog", step.dialog);
  put("submits", step.submits);
  return facts;
}

GuardDecision classify_step(const StepDescription& step,
                            std::optional<std::string_view> approved_target) {
  const StepKind kind = kind_of(step);

  // Typing into a field this computer cannot name, or into a secret field, is refused whatever
  // was approved.
  const bool types =
      is_typing_action(step.action) || (kind.key_step && step.key && combo_types_text(*step.key));
  if (types) {
    if (auto refusal = typing_refusal(step)) {
      return GuardRefuse{std::string(*refusal)};
    }
  }

  // Any step on the browser's own warning page may take the person past it.
  std::optional<std::string> reason;
  if (step.browser_warning) {
    reason = past_browser_warning_reason(fact_text(*step.browser_warning));
  } else if (const std::optional<std::string_view> found = reason_for(step, kind)) {
    reason = std::string(*found);
  }
  std::string hash = target_hash(step);

  if (approved_target) {
    if (*approved_target == hash) {
      return GuardAllow{};
    }
    return GuardRefuse{std::string(kChangedTargetRefusal)};
  }
  if (!reason) {
    return GuardAllow{};
  }
  return ApprovalRequest{.target_hash = std::move(hash),
                         .reason = std::move(*reason),
                         .facts = approval_facts(step),
                         .target = build_target_fingerprint(step)};
}

std::optional<ToolOutcome> guard_step(const StepDescription& step, const ComputerCommand& command) {
  const std::optional<std::string_view> approved =
      command.approved_target ? std::optional<std::string_view>(*command.approved_target)
                              : std::nullopt;
  GuardDecision decision = classify_step(step, approved);
  if (auto* refusal = std::get_if<GuardRefuse>(&decision)) {
    log_warn(kRelayLogTarget, "computer-guard-refused tool={}", tool_name(command.tool));
    return ToolOutcome{ToolFailed{std::move(refusal->text)}};
  }
  if (auto* request = std::get_if<ApprovalRequest>(&decision)) {
    log_info(kRelayLogTarget, "computer-guard-needs-approval tool={}", tool_name(command.tool));
    return ToolOutcome{std::move(*request)};
  }
  return std::nullopt;
}

}  // namespace nrv
