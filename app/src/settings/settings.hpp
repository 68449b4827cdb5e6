#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nrv::app {

// A saved window position, logical pixels.
struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The choices that outlive a run, in the order the file writes them. Building one with the
// defaults leaves the device id empty: `default_settings` draws the fresh id.
struct Settings {
  std::string device_id;                  // "deviceId"
  bool computer_enabled = false;          // "computerEnabled"
  bool clipboard_always = false;          // "clipboardAlways"
  bool allow_phone_calls = false;         // "allowPhoneCalls"
  std::uint64_t phone_consent_epoch = 0;  // "phoneConsentEpoch"
  bool wake_word_enabled = false;         // "wakeWordEnabled"
  // "voicePositions": the overlay's position per monitor, keys in byte order.
  std::map<std::string, Point> voice_positions;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The defaults with a fresh device id.
Settings default_settings();

// 16 random bytes from the system's strong source, as 32 lower-case hex digits.
std::string new_device_id();

// 16 to 64 characters, each an ASCII letter, a digit, "-" or "_".
bool is_valid_device_id(std::string_view text);

}  // namespace nrv::app
