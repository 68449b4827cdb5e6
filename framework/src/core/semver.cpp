/*
 * Parses, prints and orders semantic versions of the form MAJOR.MINOR.PATCH with an optional
 * -pre-release and +build part. Parsing cuts off the build part first and then the pre-release.
 * The three core fields go through the strict number check, and the two optional parts through the
 * identifier check. Precedence compares the core numbers, then the pre-release identifiers one by
 * one, and never looks at the build part.
 */
#include <charconv>

#include <fmt/format.h>

#include "nrv/framework/context.hpp"

namespace nrv::framework {
namespace {

// Accepts only plain decimal digits that fill the whole text. Empty text, a leading zero such as
// "01" (while "0" passes), trailing characters or a value beyond 64 bits all give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool identifiers(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  std::size_t start = 0;
  // The bound is <= rather than < so that a trailing dot leaves one empty part to reject. "a."
  // fails, as do "a..b" and ".a".
  while (start <= text.size()) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) {
      return false;
    }
    for (char c : part) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            c == '-')) {
        return false;
      }
    }
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

// For "1.2.3-rc.1+b.5" the build is "b.5", the pre-release "rc.1" and the core 1, 2, 3. Every
// failure gives the same message naming the whole input.
std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  const auto failure = [&] {
    return std::unexpected(fmt::format("{} is not a semantic version", text));
  };
  SemVer version;
  std::string_view rest = text;
  // The build part is split off before the pre-release so that a dash inside it, as in
  // "1.0.0+x-y", stays in the build.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!identifiers(version.build)) {
      return failure();
    }
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (!identifiers(version.pre_release)) {
      return failure();
    }
    rest = rest.substr(0, dash);
  }
  const auto first = rest.find('.');
  const auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) {
    return failure();
  }
  const auto major = number(rest.substr(0, first));
  const auto minor = number(rest.substr(first + 1, second - first - 1));
  const auto patch = number(rest.substr(second + 1));
  if (!major || !minor || !patch) {
    return failure();
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::string SemVer::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) {
    text += "-" + pre_release;
  }
  if (!build.empty()) {
    text += "+" + build;
  }
  return text;
}

// Returns -1, 0 or 1. For example, 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0, and versions
// that differ only in build compare equal.
int semver_precedence(const SemVer& a, const SemVer& b) {
  const auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = order(a.major, b.major); c != 0) {
    return c;
  }
  if (int c = order(a.minor, b.minor); c != 0) {
    return c;
  }
  if (int c = order(a.patch, b.patch); c != 0) {
    return c;
  }
  // A pre-release comes before its release.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return order(a.pre_release.empty(), b.pre_release.empty());
  }
  std::string_view left = a.pre_release;
  std::string_view right = b.pre_release;
  while (true) {
    if (left.empty() || right.empty()) {
      return order(!left.empty(), !right.empty());
    }
    const auto left_dot = left.find('.');
    const auto right_dot = right.find('.');
    const auto l = left.substr(0, left_dot);
    const auto r = right.substr(0, right_dot);
    const auto ln = number(l);
    const auto rn = number(r);
    int c = 0;
    if (ln && rn) {
      c = order(*ln, *rn);
    } else if (ln || rn) {
      c = ln ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = order(l, r);
    }
    if (c != 0) {
      return c;
    }
    left = left_dot == std::string_view::npos ? std::string_view() : left.substr(left_dot + 1);
    right = right_dot == std::string_view::npos ? std::string_view() : right.substr(right_dot + 1);
    // When one side has no further identifier, the longer list ranks higher: "alpha" against
    // "alpha.1" gives order(false, true), that is -1.
    if (left_dot == std::string_view::npos || right_dot == std::string_view::npos) {
      return order(left_dot != std::string_view::npos, right_dot != std::string_view::npos);
    }
  }
}

}  // namespace nrv::framework
