/*
 * Converts a domain to ASCII through ICU's UTS #46 API, sharing one converter created on first
 * use. append_domain_to_ascii lowercases an all-ASCII domain itself and otherwise calls
 * uidna_nameToASCII_UTF8, first into a 256-byte stack buffer and, if that overflows, again into a
 * heap buffer sized from the first call.
 */
#include "idna.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace nrv::url_detail {
namespace {

// Browsers accept labels that DNS would refuse (leading, trailing or "--" hyphens, empty
// labels, overlong labels and names), so these errors do not make a host invalid.
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The function-local static is initialized once, on the first call; if ICU cannot open the
// converter the process prints the ICU error name and aborts, so callers never get a null
// converter.
const UIDNA& uts46() {
  // An ICU UTS #46 instance is immutable and safe to share between threads.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status) || idna == nullptr) {
      std::fprintf(stderr, "nrv_computer: ICU UTS #46 is unavailable: %s\n", u_errorName(status));
      std::abort();
    }
    return idna;
  }();
  return *instance;
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool append_domain_to_ascii(std::string& out, std::string_view domain) {
  if (is_ascii(domain)) {
    const std::size_t start = out.size();
    out.append(domain);
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return true;
  }
  // ICU takes lengths as int32_t; longer input fails before the cast below.
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
    return false;
  const auto length = static_cast<std::int32_t>(domain.size());

  std::array<char, 256> local{};
  std::string heap;
  char* dest = local.data();
  auto capacity = static_cast<std::int32_t>(local.size());
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t written =
      uidna_nameToASCII_UTF8(&uts46(), domain.data(), length, dest, capacity, &info, &status);
  // On overflow ICU reports the full length needed in written; info and status are reset because
  // an ICU call does nothing when status already holds an error.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    heap.resize(static_cast<std::size_t>(written));
    dest = heap.data();
    capacity = written;
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    written =
        uidna_nameToASCII_UTF8(&uts46(), domain.data(), length, dest, capacity, &info, &status);
  }
  if (U_FAILURE(status)) return false;
  // Any error outside kIgnoredErrors rejects the domain, and an empty result counts as failure as
  // well; out is appended to only after every check passes, so it stays unchanged on failure.
  if ((info.errors & ~kIgnoredErrors) != 0) return false;
  if (written <= 0) return false;
  out.append(dest, static_cast<std::size_t>(written));
  return true;
}

}  // namespace nrv::url_detail
