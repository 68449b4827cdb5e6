/*
 * Formats the message shown when no display can be opened: the product name, the reason, and a
 * command that runs this program under a virtual display, with its path quoted for the shell only
 * when it needs quoting.
 */
#include "app/no_display.hpp"

#include <fmt/format.h>

#include <string>

#include "nrv/base/product.hpp"

namespace nrv::app {

namespace {

// A path as one word of a shell command line.
std::string shell_word(const std::string& text) {
  // Empty text is never plain, so it comes out as two single quotes rather than vanishing from the
  // command line.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._+-,:=@%") == std::string::npos;
  if (plain) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) {
    // A quote cannot appear inside single quotes, so each one closes the quoting, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

std::string no_display_message(std::string_view reason, const std::filesystem::path& program) {
  return fmt::format(
      "{} needs a graphical desktop (an X11 display) and cannot open one: {}.\n"
      "To run it without a desktop, start it on a virtual display:\n"
      "    dbus-run-session -- xvfb-run -a {}\n",
      kProductName, reason, shell_word(program.string()));
}

}  // namespace nrv::app
