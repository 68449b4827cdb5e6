/*
 * Finds and installs updates for the running program. read_updater_settings takes the "updater"
 * plugin settings, fill_endpoints turns endpoint templates into https addresses, and
 * Updater::build refuses a bad key or addresses before any request is made. check asks the
 * endpoints in order and read_feed turns the first answer into an update or none;
 * download_and_install then downloads into a held temporary folder, checks the minisign signature
 * and, if required, the signed version, and installs. UpdaterPlugin records the settings, version
 * and program path at start and builds an Updater from them on each call to updater().
 */
#include "nrv/framework/plugins/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/plugins/update_install.hpp"
#include "core/plugins/update_transport.hpp"
#include "core/url_parts.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/framework/app.hpp"
#include "nrv/framework/backend.hpp"

namespace nrv::framework {
namespace {

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// An address split_url cannot parse counts as not https.
bool is_https(std::string_view url) {
  const auto parts = detail::split_url(url);
  return parts && parts->scheme == "https";
}

// Each 4 characters give at most 3 bytes, and 3 more cover a short last group; 8 characters make a
// 9-byte buffer, cut to the decoded length. Line breaks are skipped, and end must reach the text's
// end, so trailing junk is refused.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), "\n\r", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The feed's answer: 204 or a version not above ours is nothing; 200 must carry the update.
std::expected<std::optional<Update>, std::string> read_feed(const detail::FeedAnswer& answer,
                                                            const SemVer& current) {
  // 204 means no update; any other status but 200 is an error, before the body is read at all.
  if (answer.status == 204) {
    return std::nullopt;
  }
  if (answer.status != 200) {
    return std::unexpected(fmt::format("the update feed answered {}", answer.status));
  }
  const auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("the update feed's answer is malformed: {}", why));
  };
  // Without a callback and with exceptions off, bad JSON gives a discarded value instead of
  // throwing.
  nrv::Json body = nrv::Json::parse(answer.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return fail("not a JSON object");
  }
  Update update;
  // All three fields must be text; the first missing or mistyped one is the one reported.
  for (auto [key, out] : {std::pair{"version", &update.version}, std::pair{"url", &update.url},
                          std::pair{"signature", &update.signature}}) {
    const auto* value = nrv::json_map_get(body, key);
    if (value == nullptr || !value->is_string()) {
      return fail(fmt::format("no text \"{}\"", key));
    }
    *out = value->get<std::string>();
  }
  const auto version = SemVer::parse(update.version);
  if (!version) {
    return fail(version.error());
  }
  if (!is_https(update.url)) {
    return fail("the package address does not use https");
  }
  const auto signature = decode_base64(update.signature);
  if (!signature) {
    return fail("the signature is not base64");
  }
  // From here the signature field holds the decoded bytes, not the base64 text.
  update.signature = *signature;
  // Compared only after every field is checked, so a malformed answer is an error even when its
  // version is not newer; an equal or older version means no update.
  if (semver_precedence(*version, current) <= 0) {
    return std::nullopt;
  }
  return update;
}

// Where the download is kept while it is checked and unpacked.
std::filesystem::path temporary_folder() {
  // Falls back to /tmp when the standard library cannot name the temporary folder.
  std::error_code error;
  auto base = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : base;
}

// Copies the configured timeouts into the transport's options; the user agent carries the current
// version.
detail::TransportOptions transport_of(const UpdaterConfig& config) {
  detail::TransportOptions options;
  options.trusted_certificates = config.trusted_certificates;
  options.user_agent = "Norvessa/" + config.current_version.to_string();
  options.connect_timeout = config.limits.connect_timeout;
  options.request_timeout = config.limits.feed_timeout;
  options.stall_timeout = config.limits.stall_timeout;
  options.download_deadline = config.limits.download_deadline;
  return options;
}

}  // namespace

std::string unsigned_version_refusal() {
  return "The update signature does not specify the version it was signed for, which "
         "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
         "`requireSignedVersion`.";
}

std::string other_version_refusal(std::string_view signed_version,
                                  std::string_view announced_version) {
  return fmt::format(
      "The update was signed for version {} but the update endpoint announced version {}. The "
      "endpoint response may have been tampered with to force installing a different release.",
      signed_version, announced_version);
}

// A missing or non-object "updater" entry gives the defaults; every field of the wrong type is
// skipped and keeps its default, and non-text endpoints are dropped.
UpdaterSettings read_updater_settings(const PluginConfig& plugins) {
  UpdaterSettings settings;
  const auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->second.is_object()) {
    return settings;
  }
  const nrv::Json& config = entry->second;
  if (const auto* endpoints = nrv::json_map_get(config, "endpoints");
      endpoints != nullptr && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints) {
      if (endpoint.is_string()) {
        settings.endpoints.push_back(endpoint.get<std::string>());
      }
    }
  }
  if (const auto* pubkey = nrv::json_map_get(config, "pubkey");
      pubkey != nullptr && pubkey->is_string()) {
    settings.pubkey = pubkey->get<std::string>();
  }
  if (const auto* required = nrv::json_map_get(config, "requireSignedVersion");
      required != nullptr && required->is_boolean()) {
    settings.require_signed_version = required->get<bool>();
  }
  if (const auto* windows = nrv::json_map_get(config, "windows");
      windows != nullptr && windows->is_object()) {
    if (const auto* mode = nrv::json_map_get(*windows, "installMode");
        mode != nullptr && mode->is_string()) {
      settings.install_mode = mode->get<std::string>();
    }
  }
  return settings;
}

// Each template is checked for https before its placeholders are filled, and one bad template
// refuses them all. Traced: ".../{{arch}}/{{current_version}}" on x86_64 at 1.2.0 becomes
// ".../x86_64/1.2.0".
std::expected<std::vector<std::string>, std::string> fill_endpoints(
    const std::vector<std::string>& templates, const SemVer& current_version) {
  std::vector<std::string> urls;
  for (const auto& endpoint : templates) {
    if (!is_https(endpoint)) {
      return std::unexpected(fmt::format("The update endpoint {} does not use https", endpoint));
    }
    std::string url = endpoint;
    replace_all(url, "{{target}}", UpdaterPlugin::kTarget);
    replace_all(url, "{{arch}}", UpdaterPlugin::arch());
    replace_all(url, "{{current_version}}", current_version.to_string());
    urls.push_back(std::move(url));
  }
  return urls;
}

// ---- Updater ----

std::expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  // The key, the addresses and at least one address are all checked here, so check and
  // download_and_install can rely on them.
  auto key = parse_minisign_key(config.settings.pubkey);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto urls = fill_endpoints(config.settings.endpoints, config.current_version);
  if (!urls) {
    return std::unexpected(urls.error());
  }
  if (urls->empty()) {
    return std::unexpected(std::string("no update endpoint is configured"));
  }
  return Updater(std::move(config), *key, std::move(*urls));
}

// Only a transport failure moves on to the next endpoint; a bad status or malformed answer from
// one that answered is returned at once. If every endpoint fails, the last failure is returned.
std::expected<std::optional<Update>, std::string> Updater::check() const {
  const auto options = transport_of(config_);
  std::string last_error;
  // The endpoints are tried in order; the first one that answers decides.
  for (const auto& url : urls_) {
    auto answer = detail::fetch_text(url, config_.limits.feed_bytes, options);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    return read_feed(*answer, config_.current_version);
  }
  return std::unexpected(last_error);
}

std::expected<std::filesystem::path, std::string> Updater::download_and_install(
    const Update& update) const {
  // These checks cost no network traffic, so a folder that cannot be replaced or a bad signature
  // fails before anything is downloaded.
  if (auto writable = detail::check_install_writable(config_.program); !writable) {
    return std::unexpected(writable.error());
  }
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  if (!is_https(update.url)) {
    return std::unexpected(std::string("the update package address does not use https"));
  }
  // What earlier installs killed on their way left behind goes first.
  detail::remove_stale_folders(config_.program.parent_path().parent_path(),
                               detail::beside_prefix(config_.program));
  detail::remove_stale_folders(temporary_folder(), detail::kDownloadPrefix);
  // Held from here; every error return below drops it, and its removal takes the partial download
  // with it.
  auto folder = detail::StagingFolder::make(temporary_folder(), detail::kDownloadPrefix);
  if (!folder) {
    return std::unexpected(fmt::format("cannot make a folder for the update: {}", folder.error()));
  }
  const auto package = folder->path() / "package.tar.zst";
  {
    // O_EXCL makes a new file readable only by this user; the block closes the descriptor before
    // the file is verified.
    nrv::UniqueFd fd(::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      return std::unexpected(
          fmt::format("cannot make the update package file: {}", std::strerror(errno)));
    }
    auto downloaded = detail::download_to(update.url, fd.get(), config_.limits.package_bytes,
                                          transport_of(config_));
    if (!downloaded) {
      return std::unexpected(downloaded.error());
    }
  }
  // The package is checked whole against the key before anything is unpacked.
  if (auto verified = verify_minisign_file(key_, *signature, package); !verified) {
    return std::unexpected(verified.error());
  }
  // The version named in the signature's trusted comment must match the announced one exactly, so
  // a feed cannot pair a validly signed older package with a newer announcement.
  if (config_.settings.require_signed_version) {
    const auto version = signed_version(signature->trusted_comment);
    if (!version) {
      return std::unexpected(unsigned_version_refusal());
    }
    if (*version != update.version) {
      return std::unexpected(other_version_refusal(*version, update.version));
    }
  }
  const detail::UnpackLimits unpack_limits{.bytes = config_.limits.unpacked_bytes,
                                           .entries = config_.limits.unpacked_entries,
                                           .name_bytes = config_.limits.unpacked_name_bytes,
                                           .depth = config_.limits.unpacked_depth};
  if (auto installed = detail::install_package(package, config_.program, unpack_limits);
      !installed) {
    return std::unexpected(installed.error());
  }
  // On success the staging folder still goes with the object, taking the downloaded package with
  // it.
  return config_.program;
}

// ---- the plugin ----

std::expected<void, BuildFailure> UpdaterPlugin::start(const App& app,
                                                       const std::shared_ptr<Backend>& backend) {
  // Each start reads the settings and version afresh from the app's context.
  settings_ = read_updater_settings(app.context().config.plugins);
  current_version_ = app.context().package.version;
  // Read now, while it names the installed program: once an update swaps the folders, the
  // running program's own path names the replaced one.
  program_ = options_.program ? *options_.program : backend->executable_path();
  app.manage(std::static_pointer_cast<UpdaterPlugin>(shared_from_this()));
  return {};
}

// Chosen at compile time; it fills the {{arch}} placeholder.
std::string_view UpdaterPlugin::arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::expected<std::vector<std::string>, std::string> UpdaterPlugin::endpoint_urls() const {
  return fill_endpoints(settings_.endpoints, current_version_);
}

// A new Updater is built on each call from what start recorded, so any of build's refusals reaches
// the caller here.
std::expected<Updater, std::string> UpdaterPlugin::updater() const {
  UpdaterConfig config;
  config.settings = settings_;
  config.current_version = current_version_;
  config.program = program_;
  config.trusted_certificates = options_.trusted_certificates;
  config.limits = options_.limits;
  return Updater::build(std::move(config));
}

}  // namespace nrv::framework
