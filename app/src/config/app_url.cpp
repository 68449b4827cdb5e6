/*
 * Turns text into the web app's address. parse_app_url trims the text, parses it and keeps only
 * http(s) URLs with a host. resolve_app_url applies that rule to the environment variable and
 * falls back to the built-in default. app_url_for joins in-app paths onto the app URL without
 * leaving its origin. Refusals keep the raw candidate and are written either for a log line or,
 * through debug_quoted, for a fatal report.
 */
#include "config/app_url.hpp"

#include <fmt/format.h>

#include "navigation/origin.hpp"
#include "nrv/base/env_text.hpp"
#include "nrv/base/log.hpp"
#include "nrv/computer/unicode_text.hpp"
#include "shell/fatal.hpp"

namespace nrv::app {
namespace {

// The text in double quotes with the escapes a reader of a debug report expects.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

Url default_app_url() {
  auto parsed = parse_app_url(DEFAULT_APP_URL);
  if (!parsed) {
    // The default is a compile-time constant, so the process stops here rather than run with no
    // address at all.
    fatal(fmt::format("default app URL is valid: {}", parsed.error().debug()));
  }
  return *std::move(parsed);
}

}  // namespace

std::string AppUrlError::display() const {
  return kind == Kind::Malformed ? fmt::format("{} is not a URL", text)
                                 : fmt::format("{} must be http or https", text);
}

std::string AppUrlError::debug() const {
  return fmt::format("{}({})", kind == Kind::Malformed ? "Malformed" : "Scheme",
                     debug_quoted(text));
}

std::expected<Url, AppUrlError> parse_app_url(std::string_view text) {
  // Only the parse sees the trimmed text; the error keeps the text as given.
  auto parsed = Url::parse(trim_unicode(text));
  if (!parsed) {
    return std::unexpected(AppUrlError{AppUrlError::Kind::Malformed, std::string(text)});
  }
  const std::string_view scheme = parsed->scheme();
  if ((scheme != "http" && scheme != "https") || parsed->hostname().empty()) {
    return std::unexpected(AppUrlError{AppUrlError::Kind::Scheme, std::string(text)});
  }
  return *std::move(parsed);
}

Url resolve_app_url() {
  const std::optional<std::string> value = environment_text(kAppUrlVariable);
  // Unset and blank values fall back without a record; only a set, non-blank, unusable value is
  // logged.
  if (!value || is_blank(*value)) {
    return default_app_url();
  }
  auto parsed = parse_app_url(*value);
  if (parsed) {
    return *std::move(parsed);
  }
  log_error(kShellLogTarget, "{}: {}; using {}", kAppUrlVariable, parsed.error().display(),
            DEFAULT_APP_URL);
  return default_app_url();
}

Url app_url_for(const Url& app_url, std::string_view path) {
  std::string reference;
  // A relative path is made root-relative first: "settings" becomes "/settings" and lands at the
  // origin's root, not beside /dashboard.
  if (path.empty() || path.front() != '/') {
    reference.push_back('/');
  }
  reference += path;
  auto joined = Url::parse(reference, app_url);
  // A reference such as "//other.host/x" resolves to another origin and is refused, as is one that
  // fails to parse; either gives back the app URL unchanged.
  if (joined && same_origin(*joined, app_url)) {
    return *std::move(joined);
  }
  return app_url;
}

}  // namespace nrv::app
