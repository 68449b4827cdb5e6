#include "input_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "clipboard.hpp"
#include "nrv/base/unique_fd.hpp"
#include "standard_input.hpp"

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

}  // namespace

bool is_input_command(const std::string& command) {
  return command == "clipboard-get" || command == "clipboard-set" || command == "clipboard-clear";
}

CommandResult run_input_command(const CommandLine& line) {
  if (line.command == "clipboard-get") {
    return clipboard_get(line);
  }
  if (line.command == "clipboard-set") {
    return clipboard_set(line);
  }
  return clipboard_clear();
}

}  // namespace nrv::desktop
