/*
 * Runs the desktop helper and turns its replies into engine outcomes. is_truthy follows JavaScript
 * truthiness to judge a reply's "ok". run_helper_plain and run_helper_stdin fill HelperRunOptions
 * with the cancel token, and with standard input when given, then hand the arguments to the
 * runner. run_helper_step builds on run_helper_plain: it yields the success text or
 * helper_error_outcome's error. The other functions shape failure text, extra arguments and
 * picture outcomes for callers.
 */
#include "nrv/computer/helper_calls.hpp"

#include <cmath>

#include "nrv/base/js.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

// A missing value is false, as are 0, 0.0, NaN and the empty string, while any array or object is
// true, even [] and {}.
bool is_truthy(const Json* value) {
  if (value == nullptr) {
    return false;
  }
  switch (value->type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: {
      double number = value->get<double>();
      return number != 0.0 && !std::isnan(number);
    }
    case Json::value_t::string:
      return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return true;
  }
  // Reached only for a type none of the cases lists.
  return true;
}

boost::asio::awaitable<Envelope> run_helper_plain(SharedHelperRunner runner,
                                                  std::vector<std::string> arguments,
                                                  CancellationToken cancel) {
  HelperRunOptions options;
  options.cancel = std::move(cancel);
  co_return co_await runner->run_helper(std::move(arguments), std::move(options));
}

boost::asio::awaitable<Envelope> run_helper_stdin(SharedHelperRunner runner,
                                                  std::vector<std::string> arguments,
                                                  std::string input, CancellationToken cancel) {
  HelperRunOptions options;
  options.input = std::move(input);
  options.cancel = std::move(cancel);
  co_return co_await runner->run_helper(std::move(arguments), std::move(options));
}

boost::asio::awaitable<EngineOutcome> run_helper_step(SharedHelperRunner runner,
                                                      std::vector<std::string> arguments,
                                                      std::string success_text,
                                                      CancellationToken cancel) {
  Envelope reply =
      co_await run_helper_plain(std::move(runner), std::move(arguments), std::move(cancel));
  // Any truthy "ok" counts as success, so 1 or "yes" pass as well as true.
  if (is_truthy(reply.ok)) {
    EngineOutcome outcome;
    outcome.text = std::move(success_text);
    co_return outcome;
  }
  co_return helper_error_outcome(reply.error);
}

EngineOutcome helper_error_outcome(const std::optional<EnvelopeError>& error) {
  // Without a message the text is kHelperDidNotWork. A nonempty suggestion follows after one
  // space, so "No window" with "Open it." gives "No window Open it.", and the whole is cut to
  // kHelperErrorOutcomeChars.
  std::string_view message =
      error && error->message ? std::string_view(*error->message) : kHelperDidNotWork;
  std::string text(message);
  if (error && error->suggestion && !error->suggestion->empty()) {
    if (!text.empty()) {
      text += ' ';
    }
    text += *error->suggestion;
  }
  EngineOutcome outcome;
  outcome.text = truncate_chars(text, kHelperErrorOutcomeChars);
  // structured is an object on every path, holding "code" only when the error carries one.
  outcome.structured = Json::object();
  if (error && error->code) {
    (*outcome.structured)["code"] = *error->code;
  }
  outcome.is_error = true;
  return outcome;
}

std::string helper_failure_reason(const std::optional<EnvelopeError>& error) {
  if (!error || !error->message) {
    return std::string(kHelperNoReason);
  }
  std::string_view reason = *error->message;
  // Drop trailing white space and full stops, one character at a time from the end.
  while (!reason.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to where the last character begins.
    std::size_t start = reason.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(reason[start]) & 0xC0) == 0x80) {
      --start;
    }
    Utf8Char last = decode_utf8(reason, start);
    // Stops at a character that is neither a full stop nor white space, or whose decoded length
    // falls short of the end, so an ill-formed tail is kept. For example, "Failed. \n" becomes
    // "Failed".
    if (last.length != reason.size() - start ||
        (last.code != U'.' && !is_unicode_white_space(last.code))) {
      break;
    }
    reason.remove_suffix(last.length);
  }
  return std::string(reason);
}

std::vector<std::string> delivery_args(const Json& arguments) {
  const Json* mode = json_map_get(arguments, "delivery_mode");
  // Only the exact string "foreground" adds --headed; a missing, non-string or other mode adds
  // nothing.
  if (mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "foreground") {
    return {"--headed"};
  }
  return {};
}

std::string text_or_default(const Json* value, std::string_view fallback) {
  // Any present value, null included, goes through js_text; only a missing one takes the fallback.
  return value != nullptr ? js_text(*value) : std::string(fallback);
}

EngineOutcome outcome_with_picture(std::string text, EnginePicture picture,
                                   std::optional<Json> structured) {
  EngineOutcome outcome;
  outcome.text = std::move(text);
  outcome.image = std::move(picture);
  outcome.structured = std::move(structured);
  return outcome;
}

}  // namespace nrv
