// Any JSON value as a command: vetting never crashes, never hangs, and every refusal it gives
// is one of the system's own texts. Bytes that are no JSON go to the command floor as a command.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/floor.hpp"
#include "nrv/computer/vetting.hpp"

namespace {

// Exact, whole-text match against each listed text; an empty list matches nothing.
bool one_of(std::string_view text, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (text == t) {
      return true;
    }
  }
  return false;
}

// The size check stops head and tail from sharing characters, so a text must hold both in full,
// with anything or nothing between them.
bool framed(std::string_view text, std::string_view head, std::string_view tail) {
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// Floor texts are the credentials refusal or one fixed sentence around each listed reason, e.g.
// "This command can't run on an employee's computer: it is a fork bomb."
bool is_floor_text(std::string_view text) {
  if (text == nrv::kCredentialsRefusal) {
    return true;
  }
  for (std::string_view reason :
       {"it would delete the whole disk or home folder", "it would erase a disk",
        "it would stop the machine", "it would put the machine to sleep",
        "it pipes a download straight into a shell", "it is a fork bomb",
        "it would turn off the system's protections", "it would read saved passwords",
        "it would empty the Trash"}) {
    // The reason is copied into a std::string so the literal pieces can be joined with +; the
    // comparison with the string_view is exact.
    if (text == "This command can't run on an employee's computer: " + std::string(reason) + ".") {
      return true;
    }
  }
  return false;
}

// Block texts are the four fixed sentences, any floor text, or a shortcut sentence per label, e.g.
// "That shortcut would lock screen, which employees never do."
bool is_block_text(std::string_view text) {
  if (one_of(text, {"A person has taken control of this computer, so nothing was done.",
                    "Computer control is paused on the person's computer.",
                    "Calls from the phone are turned off on this computer.",
                    "Employees never type into password, code or card fields. Ask the person "
                    "with computer_request_secret."}) ||
      is_floor_text(text)) {
    return true;
  }
  for (std::string_view label :
       {"sleep", "lock screen", "restart", "log out", "empty trash", "delete immediately",
        "force quit dialog", "secure attention", "shut down"}) {
    if (text == "That shortcut would " + std::string(label) + ", which employees never do.") {
      return true;
    }
  }
  return false;
}

// Refusal texts are the fixed list, any sentence between the "can't do" head and a final period,
// or a "doesn't allow" sentence per listed key, e.g. "This computer doesn't allow session."
bool is_refusal_text(std::string_view text) {
  if (one_of(text, {"Malformed command.",
                    "Malformed command id.",
                    "Malformed arguments.",
                    "Malformed deadline.",
                    "Malformed claim generation.",
                    "Malformed approval.",
                    "Malformed call origin.",
                    "run_command takes command, cwd and timeout_seconds.",
                    "run_command needs a command (up to 20000 characters).",
                    "Malformed cwd.",
                    "timeout_seconds is 1-300.",
                    "vault_fill takes a ticket and where to type only.",
                    "Malformed vault ticket.",
                    "vault_fill needs an element_token.",
                    "Malformed pid.",
                    "Malformed window_id.",
                    "Malformed delivery_mode.",
                    "download_file takes url and file_name.",
                    "download_file needs a plain file name.",
                    "download_file only fetches a ticketed Norvessa file link.",
                    "voice_attest_for_phone takes request_id only.",
                    "open_app takes an app name or bundle id.",
                    "Only http and https links can be opened.",
                    "browser_page takes op, view, action, target, text, url, direction, amount and "
                    "tab.",
                    "browser_page needs op read or act.",
                    "browser_page reads a snapshot, a screenshot or the tabs.",
                    "Unknown page action.",
                    "Malformed target.",
                    "Malformed text.",
                    "Malformed direction.",
                    "Malformed tab.",
                    "Malformed amount."})) {
    return true;
  }
  // Whatever lies between head and period is accepted, so any capability name passes this check.
  if (framed(text, "This version of the desktop app can't do ", ".")) {
    return true;
  }
  for (std::string_view key :
       {"urls", "session", "file_path", "image_path", "debug_image_out", "screenshot_out_file",
        "additional_arguments", "webkit_inspector_port", "creates_new_application_instance"}) {
    if (text == "This computer doesn't allow " + std::string(key) + ".") {
      return true;
    }
  }
  return false;
}

// Prints the kind of failure and the offending text, then aborts so the fuzzer keeps the input as
// a crash.
[[noreturn]] void fail(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Function-local statics run once per process, on the first input: logging is kept off standard
  // output, and the registry below is filled once and shared by every later input.
  static const bool quiet = [] {
    nrv::init_logger({.to_stdout = false});
    return true;
  }();
  (void)quiet;
  static nrv::ElementRegistry elements;
  static const bool filled = [] {
    // A single textbox named Password is registered under a fixed token, so commands that name
    // that token find an element in the registry.
    nrv::remember_window_elements(
        elements,
        nrv::Json{{"elements", nrv::Json::array({nrv::Json{{"element_token", "s00000000:1"},
                                                           {"role", "textbox"},
                                                           {"name", "Password"}}})}});
    return true;
  }();
  (void)filled;

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = nrv::read_json(bytes);
  // Input that does not parse as JSON is still passed to the floor as raw bytes; only a refusal
  // outside the floor's texts fails.
  if (!value) {
    if (auto refusal = nrv::command_floor_refusal(bytes); refusal && !is_floor_text(*refusal)) {
      fail("unknown floor text", *refusal);
    }
    return 0;
  }

  // The last byte doubles as flags. Bits 0 to 3 set the four switches, and bit 4 picks a clock of
  // zero over a fixed time. E.g. a last byte of 0x05 sets browser_available and paused, with
  // now_ms 1700000000000. Empty input gives flags 0.
  const std::uint8_t flags = size > 0 ? data[size - 1] : 0;
  const nrv::VettingContext context{.browser_available = (flags & 1U) != 0,
                                    .control_held = (flags & 2U) != 0,
                                    .paused = (flags & 4U) != 0,
                                    .allow_phone_calls = (flags & 8U) != 0,
                                    .now_ms = (flags & 16U) != 0 ? 0 : 1'700'000'000'000,
                                    .elements = elements};
  // Only refusals and blocks have their texts checked; any other outcome passes unexamined.
  const nrv::VetOutcome outcome = nrv::vet_command(context, *value);
  if (const auto* refusal = std::get_if<nrv::CommandRefusal>(&outcome)) {
    if (!is_refusal_text(refusal->text)) {
      fail("unknown refusal text", refusal->text);
    }
  } else if (const auto* blocked = std::get_if<nrv::CommandBlocked>(&outcome)) {
    if (!is_block_text(blocked->text)) {
      fail("unknown block text", blocked->text);
    }
  }
  // A command given as a JSON string is also passed straight to the floor, and its refusal must be
  // a known floor text as well.
  if (value->is_string()) {
    const auto& command = value->get_ref<const std::string&>();
    if (auto refusal = nrv::command_floor_refusal(command); refusal && !is_floor_text(*refusal)) {
      fail("unknown floor text", *refusal);
    }
  }
  return 0;
}
