#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/replace_file.hpp"
#include "settings/settings.hpp"
#include "shell/named_mutex.hpp"

namespace nrv::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSettingsLogTarget = "norvessa_desktop_lib::settings";
// The file holds a few hundred bytes; one larger than this is not read (the defaults are used).
inline constexpr std::size_t kSettingsFileLimit = 64 * 1024;

// The one live copy of the settings, with the path it is saved to. Fields change only through
// `update_settings`; readers take copies with `settings_snapshot`.
class SettingsStore {
 public:
  SettingsStore(std::filesystem::path path, Settings settings, ByteWriter writer = write_all);
  SettingsStore(SettingsStore&& other);
  SettingsStore& operator=(SettingsStore&&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend Settings settings_snapshot(SettingsStore& store);
  template <class Change>
  friend Settings update_settings(SettingsStore& store, Change&& change);
  friend void save_settings(SettingsStore& store);

  std::filesystem::path path_;
  NamedMutex<Settings> settings_;
  // One save at a time, each writing the newest copy, so the file ends with the latest record.
  std::mutex save_mutex_;
  ByteWriter writer_;
};

// Reads "settings.json" from the folder (repairing what it must, defaults for what it cannot
// read) and writes it straight back.
SettingsStore load_settings(const std::filesystem::path& folder, ByteWriter writer = write_all);

// A copy of the settings, the lock held only for the copy.
Settings settings_snapshot(SettingsStore& store);

// Writes the current settings to the store's path; a failure is logged, not returned.
void save_settings(SettingsStore& store);

// The one way to change settings: lock, change, copy, unlock, then save. Returns the copy.
template <class Change>
Settings update_settings(SettingsStore& store, Change&& change) {
  Settings changed;
  {
    auto settings = store.settings_.lock();
    std::forward<Change>(change)(*settings);
    changed = *settings;
  }
  save_settings(store);
  return changed;
}

// The file's reading rules: the settings, or nothing when the file as a whole is unusable.
// A device id is taken as it stands; `load_settings` applies the device-id rule.
std::optional<Settings> read_settings_json(std::string_view bytes);

// The file's text: pretty JSON in the fixed key order, no line break at the end.
std::string write_settings_json(const Settings& settings);

// A coordinate as the file writes it: the shortest decimal that reads back the same.
std::string format_coordinate(double value);

}  // namespace nrv::app
