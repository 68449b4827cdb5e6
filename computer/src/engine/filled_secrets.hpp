#pragma once

// What saved-secret fills put into fields, so that later reads hide it: the fields by their
// helper reference (a reference names one element for as long as it lives), and each secret only
// as a digest keyed with a random key of this run, never the secret itself.

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace nrv::desktop_detail {

// How many filled fields and secrets are remembered at most; past it, some are let go.
inline constexpr std::size_t kMaxFilledSecrets = 1'000;

class FilledSecrets {
 public:
  FilledSecrets();

  void remember(std::string_view reference, std::string_view secret);
  bool filled(std::string_view reference) const;
  // Whether the text, without its surrounding white space, or one of its lines is a secret
  // filled in this run.
  bool matches(std::string_view text) const;
  bool empty() const { return references_.empty() && digests_.empty(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest digest(std::string_view text) const;

  Digest key_{};
  std::set<std::string, std::less<>> references_;
  std::set<Digest> digests_;
};

}  // namespace nrv::desktop_detail
