#pragma once

// Signed update packages made in the test: a minisign key pair, signatures in minisign's file
// form, zstd-compressed tar packages, and a self-signed certificate for a local https server.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nrv::test {

struct MinisignTestKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static MinisignTestKey generate();
  // The public key as the configuration holds it: base64 of the public key file.
  std::string config_text() const;
};

struct SignOptions {
  bool prehashed = true;  // "ED"; false: "Ed"
};

// The .minisig text for the bytes with this trusted comment.
std::string minisign_sign(const MinisignTestKey& key, std::string_view bytes,
                          std::string_view trusted_comment, SignOptions options = {});

std::string base64(std::string_view bytes);

struct PackageEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo, CharDevice };
  Kind kind = Kind::File;
  std::string name;
  std::string content;  // a file's bytes
  std::string target;   // a link's target
  unsigned mode = 0644;

  static PackageEntry file(std::string name, std::string content, unsigned mode = 0644) {
    return {Kind::File, std::move(name), std::move(content), {}, mode};
  }
  static PackageEntry folder(std::string name) {
    return {Kind::Folder, std::move(name), {}, {}, 0755};
  }
  static PackageEntry symlink(std::string name, std::string target) {
    return {Kind::Symlink, std::move(name), {}, std::move(target), 0777};
  }
};

enum class PackageCompression { Zstd, Gzip };

// A tar archive of the entries, compressed.
std::string make_package(const std::vector<PackageEntry>& entries,
                         PackageCompression compression = PackageCompression::Zstd);

// A self-signed certificate for IP:127.0.0.1 and its key, in PEM.
struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
  static TestCertificate make();
};

}  // namespace nrv::test
