/*
 * Describes the target of a step as a fingerprint and hashes it. build_target_fingerprint makes a
 * Json object, while target_fingerprint_text writes the same fields straight to compact JSON text
 * in a fixed key order, with strings escaped by append_escaped. target_hash runs either form
 * through SHA-256 and returns lowercase hex. document_key reduces a URL to a key for its document.
 */
#include "nrv/computer/target_fingerprint.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstddef>

#include "nrv/computer/unicode_text.hpp"
#include "nrv/computer/url.hpp"

namespace nrv {
namespace {

// Room for a typical fingerprint, so most are written without growing the buffer.
constexpr std::size_t kFingerprintBufferBytes = 128;

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string_view surface_text(StepSurface surface) {
  return surface == StepSurface::browser ? "browser" : "desktop";
}

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x80) {
      const Utf8Char ch = decode_utf8(text, at);
      // A one-byte U+FFFD result is the ill-formed case here; every other sequence, including a
      // three-byte U+FFFD already in the input, is copied as its original bytes.
      if (ch.code == 0xFFFD && ch.length == 1) {
        out.append("\xEF\xBF\xBD");  // not well-formed: written as U+FFFD
      } else {
        out.append(text, at, ch.length);
      }
      at += ch.length;
      continue;
    }
    switch (byte) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHexDigits[byte >> 4U]);
          out.push_back(kHexDigits[byte & 0x0FU]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++at;
  }
  out.push_back('"');
}

// Writes the members in ascending byte order of their keys, which is the order of the calls
// below; the first member ("action") is always there, so every later one starts with ",".
class FingerprintWriter {
 public:
  FingerprintWriter() { out_.reserve(kFingerprintBufferBytes); }

  void text(std::string_view key, std::string_view value) {
    // The first member opens the object, so text("action", ...) must be the first call; every
    // later call writes a comma first.
    out_.push_back(out_.empty() ? '{' : ',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    append_escaped(out_, value);
  }
  // An absent optional writes nothing, so missing fields are left out rather than written as null.
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, std::string_view(*value));
    }
  }
  // Always writes a leading comma and does no escaping, so it must not be the first member, and
  // value must already be valid JSON, as the literals "true", "false" and "2" are.
  void raw(std::string_view key, std::string_view value) {
    out_.push_back(',');
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    out_.append(value);
  }
  std::string finish() && {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  std::string out_;
};

}  // namespace

// Absent optional fields are left out; v, surface, action and elementKnown are always set.
Json build_target_fingerprint(const StepDescription& step) {
  Json fingerprint = Json::object();
  fingerprint["v"] = kTargetFingerprintVersion;
  fingerprint["surface"] = surface_text(step.surface);
  fingerprint["action"] = step.action;
  fingerprint["elementKnown"] = step.element_known;
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) {
      fingerprint[key] = *value;
    }
  };
  put("role", step.role);
  put("name", step.name);
  put("fieldType", step.field_type);
  put("autocomplete", step.autocomplete);
  put("url", step.url);
  put("browserDocument", step.browser_document);
  put("browserWarning", step.browser_warning);
  put("described", step.described);
  put("dialog", step.dialog);
  put("frame", step.frame);
  put("labels", step.labels);
  put("submits", step.submits);
  put("submitsTo", step.submits_to);
  put("option", step.option);
  put("text", step.text);
  put("app", step.app);
  put("appId", step.app_id);
  put("key", step.key);
  put("point", step.point);
  put("window", step.window);
  return fingerprint;
}

std::string target_fingerprint_text(const StepDescription& step) {
  // Stops the build if kTargetFingerprintVersion changes while the literal "2" written for "v"
  // stays the same.
  static_assert(kTargetFingerprintVersion == 2, "the version is written as text below");
  FingerprintWriter writer;
  writer.text("action", std::string_view(step.action));
  writer.text("app", step.app);
  writer.text("appId", step.app_id);
  writer.text("autocomplete", step.autocomplete);
  writer.text("browserDocument", step.browser_document);
  writer.text("browserWarning", step.browser_warning);
  writer.text("described", step.described);
  writer.text("dialog", step.dialog);
  writer.raw("elementKnown", step.element_known ? "true" : "false");
  writer.text("fieldType", step.field_type);
  writer.text("frame", step.frame);
  writer.text("key", step.key);
  writer.text("labels", step.labels);
  writer.text("name", step.name);
  writer.text("option", step.option);
  writer.text("point", step.point);
  writer.text("role", step.role);
  writer.text("submits", step.submits);
  writer.text("submitsTo", step.submits_to);
  writer.text("surface", surface_text(step.surface));
  writer.text("text", step.text);
  writer.text("url", step.url);
  writer.raw("v", "2");
  writer.text("window", step.window);
  return std::move(writer).finish();
}

// Hashes the bytes with OpenSSL's one-shot SHA256 and writes the 32-byte digest as 64 lowercase
// hex digits, high nibble first.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex.push_back(kHexDigits[byte >> 4U]);
    hex.push_back(kHexDigits[byte & 0x0FU]);
  }
  return hex;
}

// Hashes the directly written text, so no Json object is built.
std::string target_hash(const StepDescription& step) {
  return sha256_hex(target_fingerprint_text(step));
}

std::string target_hash(const Json& fingerprint) { return sha256_hex(write_json(fingerprint)); }

// A URL that doesn't parse gives nothing, and one that isn't http or https gives only its scheme.
// For http and https the key is the serialized origin followed by the path, so URLs differing only
// in query or fragment share a key; an empty path is written as "/".
std::optional<std::string> document_key(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) {
    return std::nullopt;
  }
  const std::string_view scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") {
    return std::string(scheme);
  }
  std::string key = parsed->origin().serialize();
  const std::string_view path = parsed->pathname();
  key.append(path.empty() ? std::string_view("/") : path);
  return key;
}

}  // namespace nrv
