#pragma once

// Minisign signatures of update packages, checked with Ed25519. A signature carries two checks:
// one over the package (its bytes, or their BLAKE2b-512 digest for the prehashed algorithm) and
// a global one over that signature and the trusted comment, so the trusted comment (where the
// signed version is written) cannot be changed without the secret key.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::framework {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the package's BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as the configuration holds it: standard base64 of the public key file (an untrusted
// comment line, then base64 of "Ed", the key id and the key, each line ending in a newline).
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view config_text);

// The text of a .minisig file.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The signed version: the trusted comment's tab-separated field "version:<version>"; nothing
// when there is no such field (or more than one).
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Checks the key id, the global signature over the signature and the trusted comment, and the
// signature over the file's bytes. An error text says which check failed.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& file);

// The same over bytes in memory.
std::expected<void, std::string> verify_minisign_bytes(const MinisignKey& key,
                                                       const MinisignSignature& signature,
                                                       std::string_view bytes);

}  // namespace nrv::framework
