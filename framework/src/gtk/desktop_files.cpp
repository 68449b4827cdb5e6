/*
 * Builds the text of XDG desktop entries for a link-scheme handler and for start at login, and
 * saves them under the user's XDG folders. Entry text is assembled by quoting helpers that keep
 * each key on one line and each Exec argument intact. Every file is saved by write_text, which
 * goes through a temporary file and a rename. Registering a scheme writes the handler entry first,
 * then reads mimeapps.list, rewrites it with with_default and saves it back. Start at login is on
 * exactly when the file named by autostart_file exists, so enabling writes it and disabling
 * removes it.
 */
#include "gtk/desktop_files.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "nrv/base/product.hpp"
#include "nrv/base/xdg.hpp"

namespace nrv::framework::gtk {
namespace {

// Failures come back as readable text rather than exceptions, and the stream is closed by the end
// of the inner scope before the rename.
std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            const std::string& text) {
  std::error_code error;
  // Creating folders that already exist is not an error, so a second registration passes here.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", path.parent_path().string(), error.message()));
  }
  // Written aside and renamed, so a reader never sees half a file.
  const auto partial = path.string() + ".part";
  {
    // Truncating means a leftover .part file from an earlier run is simply overwritten.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      return std::unexpected(fmt::format("cannot write {}", partial));
    }
  }
  std::filesystem::rename(partial, path, error);
  if (error) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), error.message()));
  }
  return {};
}

// A value for a desktop file's string keys: no line breaks.
std::string one_line(std::string text) {
  // Each CR or LF becomes a space, so "a\nb" turns into "a b" and no extra key line can be
  // injected.
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

// mimeapps.list with `mime` defaulting to `entry` in [Default Applications], the rest kept.
std::string with_default(const std::string& list, const std::string& mime,
                         const std::string& entry) {
  std::istringstream in(list);
  std::string out;
  std::string line;
  bool in_defaults = false;
  bool placed = false;
  bool saw_defaults = false;
  while (std::getline(in, line)) {
    // A section header closes the previous section, so a default not yet placed goes in at the end
    // of [Default Applications] before the next header.
    if (!line.empty() && line.front() == '[') {
      if (in_defaults && !placed) {
        out += fmt::format("{}={}\n", mime, entry);
        placed = true;
      }
      // Only an exact header matches, so a header with trailing spaces counts as another section.
      in_defaults = line == "[Default Applications]";
      saw_defaults = saw_defaults || in_defaults;
    } else if (in_defaults && line.starts_with(mime + "=")) {
      // The first existing line for the type is replaced in place, and any later duplicates are
      // dropped by the continue.
      if (!placed) {
        out += fmt::format("{}={}\n", mime, entry);
        placed = true;
      }
      continue;
    }
    // getline strips newlines, so every kept line is written back with one, even a last line that
    // had none.
    out += line + "\n";
  }
  if (!placed) {
    // With no defaults section at all, one is appended. For example, an empty list becomes the
    // header followed by the single mime=entry line.
    if (!saw_defaults) {
      out += "[Default Applications]\n";
    }
    out += fmt::format("{}={}\n", mime, entry);
  }
  return out;
}

}  // namespace

std::string desktop_exec_argument(const std::string& argument) {
  // An empty argument is never plain, so it comes out as a quoted empty string.
  bool plain = !argument.empty();
  for (char c : argument) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' ||
          c == '_' || c == '+' || c == ',' || c == ':' || c == '=' || c == '@')) {
      plain = false;
    }
  }
  if (plain) {
    return argument;
  }
  std::string out = "\"";
  for (char c : argument) {
    // Inside quotes, these four characters need a backslash, so a$b becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
    }
    // A percent sign starts a field code in Exec, so it is doubled: 50% becomes "50%%".
    if (c == '%') {
      out += '%';
    }
    out += c;
  }
  out += '"';
  // The desktop entry rules escape backslashes once more in string values.
  std::string escaped;
  // Continuing the example, "a\$b" becomes "a\\$b" in the saved file.
  for (char c : out) {
    escaped += c;
    if (c == '\\') {
      escaped += '\\';
    }
  }
  return escaped;
}

std::string scheme_handler_entry(const std::string& scheme, const std::filesystem::path& program) {
  // "%u" lets the desktop pass the opened link as one argument. NoDisplay keeps the entry out of
  // menus while MimeType still declares the scheme.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\n"
      "NoDisplay=true\nMimeType=x-scheme-handler/{};\n",
      nrv::kProductName, desktop_exec_argument(program.string()), one_line(scheme));
}

std::string autostart_entry(const std::string& app_name, const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::string exec = desktop_exec_argument(program.string());
  for (const auto& argument : args) {
    // Each argument is quoted on its own and joined with spaces, so an argument with a space stays
    // a single argument.
    exec += " " + desktop_exec_argument(argument);
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      one_line(app_name), exec);
}

std::expected<void, std::string> register_scheme_handler(const std::string& scheme,
                                                         const std::filesystem::path& program) {
  for (char c : scheme) {
    // Each character must be a letter, a digit, "+", "-" or ".", since the scheme becomes part of
    // a file name and of a MIME type.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return std::unexpected(fmt::format("not a link scheme: {}", scheme));
    }
  }
  // This file name is also the value recorded as the default in mimeapps.list.
  const std::string entry = scheme + "-handler.desktop";
  const auto applications = nrv::xdg_data_home() / "applications";
  // If the entry cannot be written, mimeapps.list is left untouched.
  if (auto written = write_text(applications / entry, scheme_handler_entry(scheme, program));
      !written) {
    return written;
  }
  const auto list_path = nrv::xdg_config_home() / "mimeapps.list";
  std::string list;
  {
    // A missing list gives an empty string, so a new list is created holding only the defaults
    // section.
    std::ifstream in(list_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    list = text.str();
  }
  return write_text(list_path, with_default(list, "x-scheme-handler/" + scheme, entry));
}

std::filesystem::path autostart_file(const std::string& app_name) {
  return nrv::xdg_config_home() / "autostart" / (app_name + ".desktop");
}

std::expected<bool, std::string> autostart_enabled(const std::string& app_name) {
  std::error_code error;
  // A missing file reads as false without error; an error means its presence could not be
  // determined.
  const bool present = std::filesystem::exists(autostart_file(app_name), error);
  if (error) {
    return std::unexpected(error.message());
  }
  return present;
}

std::expected<void, std::string> set_autostart(const std::string& app_name, bool on,
                                               const std::filesystem::path& program,
                                               const std::vector<std::string>& args) {
  const auto path = autostart_file(app_name);
  if (on) {
    return write_text(path, autostart_entry(app_name, program, args));
  }
  std::error_code error;
  // Removing a file that is not there reports no error, so turning start at login off twice
  // succeeds.
  std::filesystem::remove(path, error);
  if (error) {
    return std::unexpected(fmt::format("cannot remove {}: {}", path.string(), error.message()));
  }
  return {};
}

}  // namespace nrv::framework::gtk
