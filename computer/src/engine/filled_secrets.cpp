/*
 * Remembers which fields saved-secret fills wrote to, and an HMAC-SHA256 digest of each filled
 * secret under a random key drawn when the object is made. Later text is checked against those
 * digests, both whole and line by line.
 */
#include "engine/filled_secrets.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "nrv/computer/unicode_text.hpp"

namespace nrv::desktop_detail {

FilledSecrets::FilledSecrets() {
  // The process aborts rather than go on without a random key.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
    std::fputs("no random bytes for the key of filled secrets\n", stderr);
    std::abort();
  }
}

FilledSecrets::Digest FilledSecrets::digest(std::string_view text) const {
  Digest out{};
  unsigned int length = 0;
  // SHA-256 gives 32 bytes, which exactly fills Digest.
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &length);
  return out;
}

void FilledSecrets::remember(std::string_view reference, std::string_view secret) {
  // std::set keeps its members sorted, so the entry erased is the first in sort order, not the
  // oldest remembered.
  if (references_.size() >= kMaxFilledSecrets) {
    references_.erase(references_.begin());
  }
  if (digests_.size() >= kMaxFilledSecrets) {
    digests_.erase(digests_.begin());
  }
  if (!reference.empty()) {
    references_.emplace(reference);
  }
  // Trimming makes surrounding white space irrelevant to the digest; a secret that trims to
  // nothing is not remembered.
  const std::string_view trimmed = trim_unicode(secret);
  if (!trimmed.empty()) {
    digests_.insert(digest(trimmed));
  }
}

bool FilledSecrets::filled(std::string_view reference) const {
  return references_.find(reference) != references_.end();
}

// Example: with "abc" remembered, "Name\n  abc  " fails the whole-text check but matches on its
// trimmed second line.
bool FilledSecrets::matches(std::string_view text) const {
  if (digests_.empty()) {
    return false;
  }
  const std::string_view whole = trim_unicode(text);
  if (whole.empty()) {
    return false;
  }
  if (digests_.contains(digest(whole))) {
    return true;
  }
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = whole.find('\n', at);
    if (end == std::string_view::npos) {
      end = whole.size();
    }
    const std::string_view line = trim_unicode(whole.substr(at, end - at));
    // A line as long as the whole text is the whole text, already checked above, so it is not
    // hashed again.
    if (!line.empty() && line.size() != whole.size() && digests_.contains(digest(line))) {
      return true;
    }
    // After the last line, `at` passes the end and the loop stops.
    at = end + 1;
  }
  return false;
}

}  // namespace nrv::desktop_detail
