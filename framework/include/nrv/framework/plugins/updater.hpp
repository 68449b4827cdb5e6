#pragma once

// Self-update from a signed feed. A check asks the feed over https for a newer version; an
// accepted update is downloaded (a zstd-compressed tar of the program's folder), verified
// against the built-in minisign key before anything is unpacked, unpacked beside the installed
// folder, swapped in at once, and the program is then started again from the new folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/framework/context.hpp"
#include "nrv/framework/plugin.hpp"
#include "nrv/framework/plugins/minisign.hpp"

namespace nrv::framework {

// The updater's settings from the built-in configuration ("updater").
struct UpdaterSettings {
  std::vector<std::string>
      endpoints;       // URL templates with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;  // base64 of a minisign public key file
  bool require_signed_version = false;
  std::string install_mode;  // the Windows installer's mode; no meaning here
};

// Reads the "updater" entry; missing keys keep their defaults.
UpdaterSettings read_updater_settings(const PluginConfig& plugins);

// The largest package downloaded.
inline constexpr std::uint64_t kUpdatePackageLimit = 512ull << 20;
// The largest feed answer read.
inline constexpr std::size_t kUpdateFeedLimit = 64u << 10;
// What a package may unpack to: the files' bytes together and the number of entries. The
// program's folder holds about a hundred megabytes in a few dozen entries, so only a packaging
// mistake comes near these.
inline constexpr std::uint64_t kUpdateUnpackedBytesLimit = 1ull << 30;
inline constexpr std::uint64_t kUpdateUnpackedEntriesLimit = 10'000;
// What one entry's name may be: its bytes, and how many names deep it goes. The program's folder
// goes a few folders deep with names of a few dozen bytes; these leave room for any layout it
// may take, keep every path within what the system takes (a name past a few thousand bytes
// cannot be opened), and keep each entry's checks short.
inline constexpr std::size_t kUpdateNameBytesLimit = 1024;
inline constexpr std::size_t kUpdateDepthLimit = 64;
// The whole download, however steadily the bytes come: the package limit at about 150 KB/s.
inline constexpr std::chrono::milliseconds kUpdateDownloadDeadline{3'600'000};

struct UpdaterLimits {
  std::uint64_t package_bytes = kUpdatePackageLimit;
  std::size_t feed_bytes = kUpdateFeedLimit;
  std::uint64_t unpacked_bytes = kUpdateUnpackedBytesLimit;
  std::uint64_t unpacked_entries = kUpdateUnpackedEntriesLimit;
  std::size_t unpacked_name_bytes = kUpdateNameBytesLimit;
  std::size_t unpacked_depth = kUpdateDepthLimit;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds feed_timeout{60'000};
  // A download that moves no byte for this long is given up.
  std::chrono::milliseconds stall_timeout{60'000};
  // A download still running this long after it began is given up.
  std::chrono::milliseconds download_deadline = kUpdateDownloadDeadline;
};

// The refusals of "requireSignedVersion".
std::string unsigned_version_refusal();
std::string other_version_refusal(std::string_view signed_version,
                                  std::string_view announced_version);

struct UpdaterConfig {
  UpdaterSettings settings;
  SemVer current_version;
  // The installed program, <prefix>/lib/norvessa/<program>: its folder is what an update
  // replaces, and this path names the new program once the folders are swapped.
  std::filesystem::path program;
  // PEM text of the certificates the feed and downloads are checked against; absent: the
  // system's store.
  std::optional<std::string> trusted_certificates;
  UpdaterLimits limits;
};

// A newer version that the feed offers.
struct Update {
  std::string version;    // as the feed announced it
  std::string url;        // of the package, https
  std::string signature;  // the .minisig text
};

class Updater {
 public:
  // Refuses a key that is not a minisign public key and an endpoint that does not use https.
  static std::expected<Updater, std::string> build(UpdaterConfig config);

  // Blocking. Nothing when the feed has no newer version (204, or a version not above ours).
  std::expected<std::optional<Update>, std::string> check() const;

  // Blocking. Downloads, verifies and installs the update; the program to start now. On an
  // error nothing on disk has changed.
  std::expected<std::filesystem::path, std::string> download_and_install(
      const Update& update) const;

  // Each endpoint with its placeholders filled.
  const std::vector<std::string>& endpoint_urls() const noexcept { return urls_; }

 private:
  Updater(UpdaterConfig config, MinisignKey key, std::vector<std::string> urls)
      : config_(std::move(config)), key_(key), urls_(std::move(urls)) {}

  UpdaterConfig config_;
  MinisignKey key_;
  std::vector<std::string> urls_;
};

// What the process gives the updater besides the configuration (tests give their own).
struct UpdaterOptions {
  // Absent: the program this process runs.
  std::optional<std::filesystem::path> program;
  std::optional<std::string> trusted_certificates;
  UpdaterLimits limits;
};

class UpdaterPlugin final : public Plugin {
 public:
  static constexpr std::string_view kTarget = "linux";

  explicit UpdaterPlugin(UpdaterOptions options = {}) : options_(std::move(options)) {}

  std::string_view name() const override { return "updater"; }
  std::expected<void, BuildFailure> start(const App& app,
                                          const std::shared_ptr<Backend>& backend) override;

  const UpdaterSettings& settings() const noexcept { return settings_; }
  const SemVer& current_version() const noexcept { return current_version_; }

  // The processor family as the feed names it: "x86", "x86_64", "arm" or "aarch64".
  static std::string_view arch();

  // Each endpoint with its placeholders filled; an endpoint that does not use https is refused.
  std::expected<std::vector<std::string>, std::string> endpoint_urls() const;

  // The updater for these settings.
  std::expected<Updater, std::string> updater() const;

 private:
  UpdaterOptions options_;
  UpdaterSettings settings_;
  SemVer current_version_;
  std::filesystem::path program_;
};

// The endpoint templates with their placeholders filled; an endpoint that does not use https is
// refused.
std::expected<std::vector<std::string>, std::string> fill_endpoints(
    const std::vector<std::string>& templates, const SemVer& current_version);

}  // namespace nrv::framework
