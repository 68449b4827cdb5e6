#include "nrv/computer/tool_args.hpp"

#include <array>
#include <initializer_list>

#include "nrv/base/js.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {
namespace {

constexpr std::array<std::string_view, 9> kForbiddenArgKeys{
    "urls",
    "session",
    "file_path",
    "image_path",
    "debug_image_out",
    "screenshot_out_file",
    "additional_arguments",
    "webkit_inspector_port",
    "creates_new_application_instance",
};

constexpr std::array<std::string_view, 13> kPageActions{
    "fill",   "type",    "back",    "click",    "press",     "select",     "scroll",
    "reload", "forward", "tab_new", "navigate", "tab_close", "tab_switch",
};

constexpr std::string_view kDownloadPath = "/api/computer/file";

bool only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) {
      known = known || key == name;
    }
    if (!known) {
      return false;
    }
  }
  return true;
}

const std::string* string_field(const Json& object, std::string_view key) {
  const Json* value = json_map_get(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_request_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) {
    return false;
  }
  for (char c : text) {
    if (!is_id_char(c)) {
      return false;
    }
  }
  return true;
}

bool is_plain_file_name(std::string_view name) {
  const std::size_t units = utf16_length(name);
  if (units < 1 || units > kMaxFileNameUnits || name.front() == '.') {
    return false;
  }
  constexpr std::string_view kForbidden{"\0\"*/:<>?\\|", 10};
  return name.find_first_of(kForbidden) == std::string_view::npos;
}

// The value of the first query pair whose name is exactly `name`, form-decoded.
std::optional<std::string> first_query_value(std::string_view query, std::string_view name) {
  for (auto& [pair_name, pair_value] : form_urlencoded_parse(query)) {
    if (pair_name == name) {
      return std::move(pair_value);
    }
  }
  return std::nullopt;
}

std::optional<Url> parse_absolute(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool is_ticketed_file_link(const Url& url) {
  const bool secure = url.scheme() == "https";
  const bool local = url.scheme() == "http" && url.hostname() == "localhost";
  if (!secure && !local) {
    return false;
  }
  if (url.pathname() != kDownloadPath) {
    return false;
  }
  std::string_view query = url.search();
  if (!query.empty() && query.front() == '?') {
    query.remove_prefix(1);
  }
  const std::optional<std::string> ticket = first_query_value(query, "t");
  return ticket && is_ticket(*ticket);
}

}  // namespace

std::optional<std::string> forbidden_arg_key(const Json& args) {
  if (!args.is_object()) {
    return std::nullopt;
  }
  for (const auto& [key, value] : args.items()) {  // sorted key order
    for (std::string_view forbidden : kForbiddenArgKeys) {
      if (key == forbidden) {
        return key;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> nonblank_string_field(const Json& object, std::string_view key) {
  const std::string* text = string_field(object, key);
  if (text == nullptr || is_blank(*text)) {
    return std::nullopt;
  }
  return *text;
}

std::expected<std::optional<std::int64_t>, std::string> optional_integer_field(
    const Json& object, std::string_view key, std::string_view message) {
  const Json* value = json_map_get(object, key);
  if (value == nullptr) {
    return std::optional<std::int64_t>();
  }
  if (auto integer = json_integer(*value)) {
    return integer;
  }
  return std::unexpected(std::string(message));
}

bool is_web_url(const Url& url) noexcept {
  return url.scheme() == "http" || url.scheme() == "https";
}

bool is_element_token(std::string_view text) noexcept {
  const std::size_t colon = text.find(':');
  if (colon != 9 || text[0] != 's') {
    return false;
  }
  for (char c : text.substr(1, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  const std::string_view sequence = text.substr(colon + 1);
  if (sequence.empty()) {
    return false;
  }
  for (char c : sequence) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

Json clone_args(const Json* args) {
  if (args == nullptr || !args->is_object()) {
    return Json::object();
  }
  return *args;
}

std::expected<RunCommandArgs, std::string> decode_run_command(const Json& args) {
  if (!only_keys(args, {"command", "cwd", "timeout_seconds"})) {
    return std::unexpected("run_command takes command, cwd and timeout_seconds.");
  }
  const std::string* command = string_field(args, "command");
  if (command == nullptr || is_blank(*command) || utf16_length(*command) > kMaxCommandUnits) {
    return std::unexpected("run_command needs a command (up to " +
                           std::to_string(kMaxCommandUnits) + " characters).");
  }
  RunCommandArgs out{.command = *command};
  if (const Json* cwd = json_map_get(args, "cwd"); cwd != nullptr) {
    if (!cwd->is_string() || utf16_length(cwd->get_ref<const std::string&>()) > kMaxCwdUnits) {
      return std::unexpected("Malformed cwd.");
    }
    out.cwd = cwd->get<std::string>();
  }
  if (const Json* timeout = json_map_get(args, "timeout_seconds"); timeout != nullptr) {
    const std::optional<std::int64_t> seconds = json_integer(*timeout);
    if (!seconds || *seconds < 1 || *seconds > kMaxTimeoutSeconds) {
      return std::unexpected("timeout_seconds is 1-" + std::to_string(kMaxTimeoutSeconds) + ".");
    }
    out.timeout_seconds = static_cast<std::uint16_t>(*seconds);
  }
  return out;
}

std::expected<VaultFillArgs, std::string> decode_vault_fill(const Json& args) {
  if (!only_keys(args, {"pid", "ticket", "window_id", "element_token", "delivery_mode"})) {
    return std::unexpected("vault_fill takes a ticket and where to type only.");
  }
  const std::string* ticket = string_field(args, "ticket");
  if (ticket == nullptr || !is_ticket(*ticket)) {
    return std::unexpected("Malformed vault ticket.");
  }
  const std::string* token = string_field(args, "element_token");
  if (token == nullptr || !is_element_token(*token)) {
    return std::unexpected("vault_fill needs an element_token.");
  }
  auto pid = optional_integer_field(args, "pid", "Malformed pid.");
  if (!pid) {
    return std::unexpected(pid.error());
  }
  auto window_id = optional_integer_field(args, "window_id", "Malformed window_id.");
  if (!window_id) {
    return std::unexpected(window_id.error());
  }
  VaultFillArgs out{
      .pid = *pid, .window_id = *window_id, .ticket = *ticket, .element_token = *token};
  if (const Json* mode = json_map_get(args, "delivery_mode"); mode != nullptr) {
    if (*mode == "background") {
      out.delivery_mode = DeliveryMode::background;
    } else if (*mode == "foreground") {
      out.delivery_mode = DeliveryMode::foreground;
    } else {
      return std::unexpected("Malformed delivery_mode.");
    }
  }
  return out;
}

std::expected<DownloadFileArgs, std::string> decode_download_file(const Json& args) {
  if (!only_keys(args, {"url", "file_name"})) {
    return std::unexpected("download_file takes url and file_name.");
  }
  const std::string* file_name = string_field(args, "file_name");
  if (file_name == nullptr || !is_plain_file_name(*file_name)) {
    return std::unexpected("download_file needs a plain file name.");
  }
  std::optional<Url> url = parse_absolute(js_text(json_map_get(args, "url")));
  if (!url || !is_ticketed_file_link(*url)) {
    return std::unexpected("download_file only fetches a ticketed Norvessa file link.");
  }
  return DownloadFileArgs{.url = std::move(*url), .file_name = *file_name};
}

std::expected<VoiceAttestArgs, std::string> decode_voice_attest(const Json& args) {
  const std::string* request_id = string_field(args, "request_id");
  if (!args.is_object() || args.size() != 1 || request_id == nullptr ||
      !is_request_id(*request_id)) {
    return std::unexpected("voice_attest_for_phone takes request_id only.");
  }
  return VoiceAttestArgs{.request_id = *request_id};
}

std::optional<OpenAppArgs> decode_open_app(const Json& args) {
  if (!only_keys(args, {"name", "bundle_id"})) {
    return std::nullopt;
  }
  OpenAppArgs out{.name = nonblank_string_field(args, "name"),
                  .bundle_id = nonblank_string_field(args, "bundle_id")};
  if (!out.name && !out.bundle_id) {
    return std::nullopt;
  }
  return out;
}

std::optional<OpenUrlArgs> decode_open_url(const Json& args) {
  std::optional<Url> url = parse_absolute(js_text(json_map_get(args, "url")));
  if (!url || !is_web_url(*url)) {
    return std::nullopt;
  }
  return OpenUrlArgs{.url = std::move(*url)};
}

CommandRefusal open_app_refusal(std::optional<std::string_view> id) {
  return {.text = std::string(kOpenAppRefusal),
          .id = id ? std::optional<std::string>(*id) : std::nullopt};
}

CommandRefusal open_url_refusal(std::optional<std::string_view> id) {
  return {.text = std::string(kOpenUrlRefusal),
          .id = id ? std::optional<std::string>(*id) : std::nullopt};
}

std::expected<BrowserPageArgs, std::string> decode_browser_page(const Json& args) {
  if (!only_keys(args,
                 {"op", "url", "tab", "view", "text", "action", "target", "amount", "direction"})) {
    return std::unexpected(
        "browser_page takes op, view, action, target, text, url, direction, amount and tab.");
  }
  const std::string* op = string_field(args, "op");
  if (op == nullptr || (*op != "read" && *op != "act")) {
    return std::unexpected("browser_page needs op read or act.");
  }
  if (const Json* view = json_map_get(args, "view"); view != nullptr) {
    if (*view != "snapshot" && *view != "screenshot" && *view != "tabs") {
      return std::unexpected("browser_page reads a snapshot, a screenshot or the tabs.");
    }
  }
  if (const Json* action = json_map_get(args, "action"); action != nullptr) {
    bool known = false;
    if (action->is_string()) {
      for (std::string_view name : kPageActions) {
        known = known || action->get_ref<const std::string&>() == name;
      }
    }
    if (!known) {
      return std::unexpected("Unknown page action.");
    }
  }
  for (std::string_view key : {"target", "text", "direction", "tab"}) {
    const Json* value = json_map_get(args, key);
    if (value != nullptr && !value->is_string()) {
      return std::unexpected("Malformed " + std::string(key) + ".");
    }
  }
  if (const Json* amount = json_map_get(args, "amount"); amount != nullptr) {
    // Written as a whole number: 5.0 is refused.
    bool good = false;
    if (amount->is_number_unsigned()) {
      const auto n = amount->get<std::uint64_t>();
      good = n >= 1 && n <= static_cast<std::uint64_t>(kMaxPageAmount);
    } else if (amount->is_number_integer()) {
      const auto n = amount->get<std::int64_t>();
      good = n >= 1 && n <= kMaxPageAmount;
    }
    if (!good) {
      return std::unexpected("Malformed amount.");
    }
  }
  if (const Json* url = json_map_get(args, "url"); url != nullptr) {
    std::optional<Url> parsed =
        url->is_string() ? parse_absolute(url->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed || !is_web_url(*parsed)) {
      return std::unexpected(std::string(kOpenUrlRefusal));
    }
  }
  return BrowserPageArgs{.args = args};
}

}  // namespace nrv
