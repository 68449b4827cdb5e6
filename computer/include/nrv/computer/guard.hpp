#pragma once

// The approval guard: for one desktop or browser step about to act on something, whether it runs
// at once, is refused, or needs the person's OK first. An OK is bound to the exact target: the
// request carries the target hash, and a later command that brings that hash back as its
// approved target runs only while the step still describes the same target.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nrv/computer/command.hpp"
#include "nrv/computer/step_description.hpp"
#include "nrv/computer/tool_outcome.hpp"

namespace nrv {

// ---- refusals (whole sentences for the agent) ----

inline constexpr std::string_view kUnidentifiedTypingTargetRefusal =
    "This computer couldn't tell which field the text would go into, or whether it's a password "
    "field, so nothing was typed. Read the window again and name the field.";
// The same where the window in front is a terminal, which shows no field at all: what works
// there is named.
inline constexpr std::string_view kTerminalTypingTargetRefusal =
    "This computer couldn't tell which field the text would go into, or whether it's a password "
    "field, so nothing was typed. A terminal shows no field to type into: run the command with "
    "run_command instead.";
inline constexpr std::string_view kChangedTargetRefusal =
    "What this step would act on changed since it was approved, so nothing was done. Look again "
    "before trying it.";
// The secret-field refusal is the floor's own text: kSecretFieldRefusal (secret_fields.hpp).

// ---- reasons (lower-case clauses without a full stop: the relay writes them after "This step
// needs the person's OK before it runs on this computer: ") ----

inline constexpr std::string_view kUnidentifiedTargetReason =
    "this computer couldn't tell what the step would act on";
inline constexpr std::string_view kNoAppReason =
    "this computer couldn't tell what the step would act on (no app was in front)";
inline constexpr std::string_view kTerminalReason =
    "anything typed or pressed in a terminal can run commands";
inline constexpr std::string_view kSettingsReason =
    "it changes system settings, security or saved passwords";
inline constexpr std::string_view kPaymentPageReason = "it's on a checkout or payment page";
inline constexpr std::string_view kDeleteShortcutReason = "that shortcut deletes";
inline constexpr std::string_view kConsequentialControlReason =
    "it may pay, buy, send, post, submit or delete";
inline constexpr std::string_view kEnterInMessageReason =
    "pressing Enter there may send a message or submit a form";
// Asked for a Space that the page listens for with the focus on none of its controls: Space
// scrolls such a page, and the scroll step does that without asking.
inline constexpr std::string_view kUnidentifiedSpaceReason =
    "this computer couldn't tell what the step would act on (to scroll the page, use scroll, "
    "which runs without asking)";
inline constexpr std::string_view kResendFormReason =
    "reloading this page may send the form that led to it again";
inline constexpr std::string_view kWorkLossReason =
    "it may overwrite or throw away the person's work";

// ---- what makes a step consequential ----

// Terminal apps of Windows and macOS, by normalised app name (normalize_app_name).
inline constexpr std::array<std::string_view, 22> kTerminalApps{
    "cmd",
    "warp",
    "pwsh",
    "iterm",
    "kitty",
    "hyper",
    "tabby",
    "xterm",
    "iterm2",
    "wezterm",
    "ghostty",
    "conhost",
    "terminal",
    "alacritty",
    "powershell",
    "wezterm-gui",
    "openconsole",
    "powershell ise",
    "command prompt",
    "windowsterminal",
    "windows terminal",
    "windows powershell",
};
// The common Linux terminals, by the names their windows report (program or window class),
// normalised; xterm, kitty and alacritty are in the list above already. A terminal whose
// desktop entry is installed is known by the entry's TerminalEmulator category too; these names
// cover the ones run without an entry.
inline constexpr std::array<std::string_view, 20> kLinuxTerminalApps{
    "gnome-terminal",
    "gnome-terminal-server",
    "konsole",
    "xfce4-terminal",
    "tilix",
    "terminator",
    "foot",
    "footclient",
    "urxvt",
    "urxvtc",
    "rxvt-unicode",
    "guake",
    "sakura",
    "tilda",
    "yakuake",
    "st",
    "st-256color",
    "terminology",
    "cool-retro-term",
    "uxterm",
};
// Settings, security and password apps, by normalised app name.
inline constexpr std::array<std::string_view, 19> kSettingsApps{
    "mmc",
    "regedit",
    "settings",
    "dashlane",
    "lastpass",
    "passwords",
    "1password",
    "bitwarden",
    "keepassxc",
    "control panel",
    "systemsettings",
    "system settings",
    "keychain access",
    "registry editor",
    "windows security",
    "system preferences",
    "credential manager",
    "group policy editor",
    "local security policy",
};
// The registrable domains of PayPal, Venmo, Cash App, Wise, Revolut and Klarna; a host matches
// one when it is that domain or a subdomain of it.
inline constexpr std::array<std::string_view, 6> kPaymentDomains{
    "paypal.com", "venmo.com", "cash.app", "wise.com", "revolut.com", "klarna.com",
};
// Words of a page's host or path that make it a checkout or payment page.
inline constexpr std::array<std::string_view, 10> kPaymentWords{
    "pay",     "buy",      "cart",     "basket",   "payment",
    "billing", "checkout", "payments", "purchase", "subscribe",
};

inline constexpr std::string_view kConsequentialControlPattern =
    "(?i)\\b(pay|payment|buy|purchase|checkout|check out|place (an |the |my |your )?order|"
    "order now|complete (the |my |your )?(order|purchase|payment)|"
    "confirm (the |my |your )?(order|purchase|payment|transfer|deletion)|subscribe|upgrade|"
    "donate|send|post|publish|submit|tweet|transfer|wire|withdraw|delete|remove|erase|destroy|"
    "cancel (the |my |your )?(subscription|account|membership|plan|order)|"
    "close (the |my |your )?account|deactivate|e-?sign|"
    "sign (the |this )?(contract|document|agreement)|docusign)\\b";
// Buttons of a dialog and menu items whose words overwrite or throw away what the person has:
// a file replaced, unsaved changes dropped, a note cleared. Outside a dialog (a find bar's
// "Replace All", a toolbar's "Clear") such words act on what is in front of the person, who
// can undo it.
inline constexpr std::string_view kWorkLossControlPattern =
    "(?i)\\b(replace|overwrite|discard|don['\u2019]?t save|do not save|without saving|clear|"
    "revert|throw away|lose)\\b";
// A plain yes in a dialog says nothing of its own: the dialog's question does. Words of the
// question that make the yes a deletion, a payment or a sending...
inline constexpr std::string_view kConsequentialQuestionPattern =
    "(?i)\\b(delet(e|es|ed|ing|ion)|remov(e|es|ed|ing|al)|eras(e|es|ed|ing|ure)|"
    "destroy(s|ed|ing)?|pay(s|ing|ment)?|paid|purchas(e|es|ed|ing)|transfer(s|red|ring)?|"
    "send(s|ing)?|sent|publish(es|ed|ing)?)\\b";
// ...and words that make it an overwrite or a loss of the person's work.
inline constexpr std::string_view kWorkLossQuestionPattern =
    "(?i)\\b(discard(s|ed|ing)?|overwrit(e|es|ing|ten)|replac(e|es|ed|ing)|clear(s|ed|ing)?|"
    "lose|loses|losing|lost|loss)\\b";
// The words of a button that is a plain yes, compared lower-cased without the blanks and the
// full stop or exclamation mark around them; a button without a name is one too.
inline constexpr std::array<std::string_view, 10> kPlainYesWords{
    "ok", "okay", "yes", "confirm", "continue", "proceed", "accept", "apply", "done", "",
};
// The question of a dialog is judged up to this many characters.
inline constexpr std::size_t kDialogQuestionChars = 300;

inline constexpr std::string_view kPaymentTitlePattern =
    "(?i)\\b(checkout|check out|payment|billing|your cart|shopping cart|place order)\\b";

// ---- decisions ----

struct GuardAllow {
  friend bool operator==(const GuardAllow&, const GuardAllow&) = default;
};
struct GuardRefuse {
  std::string text;
  friend bool operator==(const GuardRefuse&, const GuardRefuse&) = default;
};
// Allow, Refuse with a text, or NeedsApproval with the request.
using GuardDecision = std::variant<GuardAllow, GuardRefuse, ApprovalRequest>;

// The decision for a described step and the command's approved target (absent when it has
// none). Pure; any thread.
GuardDecision classify_step(const StepDescription& step,
                            std::optional<std::string_view> approved_target);

// The guard as the executor calls it: nothing when the step may run, otherwise the outcome to
// end the command with (Failed with the refusal, or the approval request). Logs refusals and
// approval requests under the relay's target.
std::optional<ToolOutcome> guard_step(const StepDescription& step, const ComputerCommand& command);

// What the person is shown: surface, action, elementKnown and each present role, name,
// fieldType, url, frame, browserWarning, app, window, key, dialog and submits, with white space
// collapsed and cut to 300 characters.
Json approval_facts(const StepDescription& step);

// The reason a step on the browser's own "may not be safe" warning about `site` asks the person.
std::string past_browser_warning_reason(std::string_view site);

// Whether a page's host or path marks it as a payment page (a payment service's domain, or a
// payment word in the host or the path). False for a text that is not a URL.
bool is_payment_url(std::string_view url);

}  // namespace nrv
