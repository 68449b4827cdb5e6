/*
 * Makes and checks device ids. `new_device_id` fills 16 bytes from the kernel's random source and
 * turns them into hex text, and `default_settings` puts that id beside the field defaults.
 * `is_valid_device_id` decides whether an id read from disk may be kept.
 */
#include "settings/settings.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "shell/fatal.hpp"

namespace nrv::app {

Settings default_settings() {
  Settings settings;
  settings.device_id = new_device_id();
  return settings;
}

std::string new_device_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked for, so `filled` tracks the offset and each call
    // asks only for what is still missing.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Without the system's random source no id could be trusted to be unique.
      fatal("the system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    // High nibble first: the byte 0xa7 becomes "a7", so 16 bytes always give 32 characters, which
    // passes `is_valid_device_id`.
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0f]);
  }
  return id;
}

bool is_valid_device_id(std::string_view text) {
  if (text.size() < 16 || text.size() > 64) {
    return false;
  }
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace nrv::app
