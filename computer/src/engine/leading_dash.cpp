/*
 * Builds the refusal for an agent value that the helper would read as an option. For example, "-x"
 * as "a key" gives "\"-x\" can't be used as a key: it begins with \"-\"."
 */
#include "engine/leading_dash.hpp"

#include <fmt/format.h>

#include "nrv/base/text.hpp"

namespace nrv::desktop_detail {

std::optional<EngineOutcome> leading_dash_refusal(std::string_view what, std::string_view value) {
  if (!value.starts_with('-')) {
    return std::nullopt;
  }
  EngineOutcome outcome;
  outcome.text = fmt::format("\"{}\" can't be used as {}: it begins with \"-\".",
                             truncate_chars(value, kQuotedValueChars), what);
  outcome.is_error = true;
  return outcome;
}

}  // namespace nrv::desktop_detail
