/*
 * Parses minisign public keys and signatures and verifies update packages with libsodium. A key is
 * decoded twice, config text to a two-line key file and its second line to a 42-byte body; a
 * signature is a four-line text. Verification first matches key ids and checks the global
 * signature over the signature plus trusted comment, then checks the Ed25519 signature over the
 * package bytes, or over their 64-byte BLAKE2b digest for the prehashed "ED" form. signed_version
 * reads the version field out of a trusted comment.
 */
#include "nrv/framework/plugins/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace nrv::framework {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix and is stripped from the stored comment.
constexpr std::string_view kTrusted = "trusted comment: ";
// Large enough for a digest read to stay fast, small enough to sit on any stack of ours.
constexpr std::size_t kReadChunk = 64 * 1024;

bool sodium_ready() {
  // sodium_init returns 0 or 1 on success and -1 on failure; the static runs it once.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Room for every byte the text could decode to: 56 characters allow 42 bytes, plus 3 spare.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Decoding must consume the whole text, so any trailing characters reject the input; the
  // original padded alphabet is used.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The text's lines without their line ends; a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes; callers check the decoded sizes first so the view always holds at least
// N.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

std::expected<void, std::string> check_key_and_comment(const MinisignKey& key,
                                                       const MinisignSignature& signature) {
  if (!sodium_ready()) {
    return std::unexpected(std::string("the signature library could not start"));
  }
  if (signature.key_id != key.key_id) {
    return std::unexpected(std::string("the update was signed with another key"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text, which
  // binds the comment to that signature.
  std::string signed_part(reinterpret_cast<const char*>(signature.signature.data()),
                          signature.signature.size());
  signed_part += signature.trusted_comment;
  if (::crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key.public_key.data()) != 0) {
    return std::unexpected(
        std::string("the trusted comment of the update signature is not signed"));
  }
  return {};
}

std::expected<void, std::string> check_signature(const MinisignKey& key,
                                                 const MinisignSignature& signature,
                                                 const unsigned char* message, std::size_t size) {
  if (::crypto_sign_verify_detached(signature.signature.data(), message, size,
                                    key.public_key.data()) != 0) {
    return std::unexpected(std::string("the update package does not match its signature"));
  }
  return {};
}

}  // namespace

// Any failure gives the same message, whether in either base64 layer, the line count or the body.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view config_text) {
  const auto failure = [] {
    return std::unexpected(std::string("the update key is not a minisign public key"));
  };
  const auto file = base64_decode(config_text);
  if (!file) {
    return failure();
  }
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return failure();
  }
  const auto body = base64_decode(lines[1]);
  // 42 bytes = 2 for "Ed", 8 for the key id and 32 for the public key.
  if (!body || body->size() != 42 || body->substr(0, 2) != "Ed") {
    return failure();
  }
  MinisignKey key;
  copy_to(key.key_id, std::string_view(*body).substr(2, 8));
  copy_to(key.public_key, std::string_view(*body).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const auto failure = [](std::string_view what) {
    return std::unexpected("the update signature is malformed: " + std::string(what));
  };
  const auto lines = lines_of(text);
  if (lines.size() != 4) {
    return failure("it does not have four lines");
  }
  if (!lines[0].starts_with(kUntrusted)) {
    return failure("no untrusted comment");
  }
  const auto body = base64_decode(lines[1]);
  // 74 bytes = 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!body || body->size() != 74) {
    return failure("the signature line");
  }
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*body).substr(0, 2);
  // "ED" marks the prehashed form, whose signature covers a digest of the package instead of the
  // package itself.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return failure("an unknown signature algorithm");
  }
  copy_to(signature.key_id, std::string_view(*body).substr(2, 8));
  copy_to(signature.signature, std::string_view(*body).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) {
    return failure("no trusted comment");
  }
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return failure("the global signature line");
  }
  copy_to(signature.global_signature, *global);
  return signature;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::size_t start = 0;
  // Fields are separated by tabs; "<=" lets a trailing tab produce one final empty field. For
  // "timestamp:1\tversion:2.0" the result is "2.0".
  while (start <= trusted_comment.size()) {
    const auto tab = trusted_comment.find('\t', start);
    const auto field = trusted_comment.substr(
        start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.starts_with(kField)) {
      if (found) {
        return std::nullopt;  // two versions name none
      }
      found = std::string(field.substr(kField.size()));
    }
    if (tab == std::string_view::npos) {
      break;
    }
    start = tab + 1;
  }
  // An empty "version:" field counts as no version, as does a comment without one.
  if (found && found->empty()) {
    return std::nullopt;
  }
  return found;
}

std::expected<void, std::string> verify_minisign_bytes(const MinisignKey& key,
                                                       const MinisignSignature& signature,
                                                       std::string_view bytes) {
  // The key id and trusted comment are checked before any work on the package bytes.
  if (auto checked = check_key_and_comment(key, signature); !checked) {
    return checked;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!signature.prehashed) {
    return check_signature(key, signature, data, bytes.size());
  }
  // The unkeyed 64-byte digest is what a prehashed signature covers.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  ::crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
  return check_signature(key, signature, digest.data(), digest.size());
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected("cannot read the update package " + file.string());
  }
  if (!signature.prehashed) {
    // The plain algorithm signs the whole package, so it is read whole (under the download limit).
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The delegate repeats the key and comment check itself.
    return verify_minisign_bytes(key, signature, bytes);
  }
  // Checked before streaming so a wrong key fails without reading the file.
  if (auto checked = check_key_and_comment(key, signature); !checked) {
    return checked;
  }
  crypto_generichash_state state;
  ::crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> chunk(kReadChunk);
  // At end of file read sets failbit but still reports the partial count, so the last chunk is
  // hashed before the loop ends.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    if (got > 0) {
      ::crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                  static_cast<unsigned long long>(got));
    }
  }
  // bad() is set only by a read error, not by reaching the end, so a normal end of file passes.
  if (in.bad()) {
    return std::unexpected("cannot read the update package " + file.string());
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  ::crypto_generichash_final(&state, digest.data(), digest.size());
  return check_signature(key, signature, digest.data(), digest.size());
}

}  // namespace nrv::framework
