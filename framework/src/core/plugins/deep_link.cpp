/*
 * Recognizes deep links handed to the program on its command line. absolute_url_scheme checks that
 * a string parses as an absolute URL and returns its lowercased scheme, using valid_authority and
 * valid_port to test the part after "//". DeepLinkPlugin::start reads the accepted schemes from
 * the plugin's "desktop" → "schemes" config and then examines the app's arguments.
 * handle_arguments stores a link with an accepted scheme and emits kNewUrlEvent, current_links
 * reads the stored link under the same mutex, and register_scheme forwards to the backend given at
 * start.
 */
#include "nrv/framework/plugins/deep_link.hpp"

#include <algorithm>
#include <cctype>

#include "nrv/framework/backend.hpp"

namespace nrv::framework {
namespace {

// Schemes treated as special: leading slashes are skipped and an authority with a non-empty host
// is required.
bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// An empty port is valid. "00080" reduces to "80" and passes, "65536" fails on value and "123456"
// on length; the length check also keeps stoul from ever seeing an overlong number.
bool valid_port(std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Leading zeros are allowed; only the value counts.
  const auto first = port.find_first_not_of('0');
  if (first == std::string_view::npos) {
    return true;
  }
  const auto digits = port.substr(first);
  return digits.size() <= 5 && std::stoul(std::string(digits)) <= 65535;
}

// Whether an authority ("user@host:port") parses, for a special or a non-special scheme.
bool valid_authority(std::string_view authority, bool is_special) {
  // The last '@' ends the credentials, so "a@b@host" leaves "host".
  const auto at = authority.rfind('@');
  const bool credentials = at != std::string_view::npos;
  std::string_view host_port = credentials ? authority.substr(at + 1) : authority;
  std::string_view host = host_port;
  std::string_view port;
  // A bracketed host's contents are not examined; after ']' only nothing or ":port" may follow.
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = host_port.substr(0, close + 1);
    const auto tail = host_port.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') {
        return false;
      }
      port = tail.substr(1);
    }
  } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty()) {
    // A host may be empty only in a non-special URL that has neither credentials nor a port.
    return !is_special && !credentials && port.empty() &&
           host_port.find(':') == std::string_view::npos;
  }
  if (!host.starts_with('[')) {
    // The length is given explicitly because the set starts with a NUL byte, which a plain
    // C-string constructor would stop at.
    constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    if (host.find_first_of(forbidden) != std::string_view::npos) {
      return false;
    }
  }
  return valid_port(port);
}

}  // namespace

std::optional<std::string> absolute_url_scheme(std::string_view text) {
  // Leading and trailing control characters and spaces (bytes up to 0x20) are trimmed, then tab,
  // LF and CR are removed everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) {
    text.remove_prefix(1);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) {
    text.remove_suffix(1);
  }
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      input += c;
    }
  }
  if (input.empty() || !std::isalpha(static_cast<unsigned char>(input.front()))) {
    return std::nullopt;
  }
  std::size_t end = 1;
  while (end < input.size() && (std::isalnum(static_cast<unsigned char>(input[end])) ||
                                input[end] == '+' || input[end] == '-' || input[end] == '.')) {
    ++end;
  }
  if (end >= input.size() || input[end] != ':') {
    return std::nullopt;
  }
  std::string scheme = input.substr(0, end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = std::string_view(input).substr(end + 1);
  const bool is_special = special(scheme);
  // "file" URLs are accepted with no further check.
  if (scheme == "file") {
    return scheme;
  }
  if (is_special) {
    // Any run of slashes or backslashes is skipped, so "https:example.com" and
    // "https:\\\\example.com" are checked the same way.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
      rest.remove_prefix(1);
    }
    const auto authority_end = rest.find_first_of("/\\?#");
    if (!valid_authority(rest.substr(0, authority_end), true)) {
      return std::nullopt;
    }
    return scheme;
  }
  // A non-special URL without "//" has no authority to check, so "mailto:x" yields "mailto"; with
  // "//", only '/', '?' or '#' end the authority.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto authority_end = rest.find_first_of("/?#");
    if (!valid_authority(rest.substr(0, authority_end), false)) {
      return std::nullopt;
    }
  }
  return scheme;
}

std::expected<void, BuildFailure> DeepLinkPlugin::start(const App& app,
                                                        const std::shared_ptr<Backend>& backend) {
  // The app is stored through downgrade and used only when lock succeeds, so emitting needs the
  // app still alive.
  app_ = app.downgrade();
  backend_ = backend;
  const auto config = app.context().config.plugins.find(std::string(name()));
  if (config != app.context().config.plugins.end()) {
    const nrv::Json* desktop = nrv::json_map_get(config->second, "desktop");
    const nrv::Json* schemes = desktop != nullptr && desktop->is_object()
                                   ? nrv::json_map_get(*desktop, "schemes")
                                   : nullptr;
    if (schemes != nullptr && schemes->is_array()) {
      // Non-string entries are ignored; with no config at all the list stays empty and every link
      // is rejected.
      for (const auto& scheme : *schemes) {
        if (scheme.is_string()) {
          schemes_.push_back(scheme.get<std::string>());
        }
      }
    }
  }
  handle_arguments(app.arguments());
  // shared_from_this requires the plugin to be owned by a shared_ptr when start runs.
  app.manage(std::static_pointer_cast<DeepLinkPlugin>(shared_from_this()));
  return {};
}

bool DeepLinkPlugin::handle_arguments(const std::vector<std::string>& arguments) {
  // Only the program name plus exactly one argument is taken as a link.
  if (arguments.size() != 2) {
    return false;
  }
  const auto scheme = absolute_url_scheme(arguments[1]);
  // Configured schemes are lowercased before comparing, since absolute_url_scheme already returns
  // a lowercase scheme.
  if (!scheme || std::find_if(schemes_.begin(), schemes_.end(), [&](const std::string& s) {
                   std::string lowered = s;
                   std::transform(
                       lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                   return lowered == *scheme;
                 }) == schemes_.end()) {
    return false;
  }
  std::string link = arguments[1];
  {
    std::lock_guard lock(mutex_);
    // The stored link replaces any earlier one and is kept exactly as given, untrimmed.
    current_ = {link};
  }
  if (const auto app = app_.lock()) {
    // The event is emitted after the lock is released, with the link as a one-element array.
    app->emit(std::string(kNewUrlEvent), nrv::Json::array({link}));
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> DeepLinkPlugin::current_links() const {
  std::lock_guard lock(mutex_);
  // Never fails here; returns a copy of the stored links, empty if none arrived.
  return current_;
}

std::expected<void, std::string> DeepLinkPlugin::register_scheme(const std::string& scheme) const {
  if (!backend_) {
    // backend_ is set only in start, so a call before it fails with this message.
    return std::unexpected(std::string("the link-scheme plugin has not started"));
  }
  return backend_->register_link_scheme(scheme);
}

}  // namespace nrv::framework
