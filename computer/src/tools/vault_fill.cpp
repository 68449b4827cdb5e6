#include "nrv/computer/vault_fill.hpp"

#include <openssl/crypto.h>

#include <cstddef>
#include <utility>

#include "nrv/base/json.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/text.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/relay.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/computer/secret_fields.hpp"
#include "nrv/computer/step_outcome.hpp"
#include "nrv/computer/transport.hpp"
#include "nrv/computer/transport_asio.hpp"
#include "nrv/computer/unicode_text.hpp"

namespace nrv {

namespace asio = boost::asio;

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity never allocates; it brings the spare bytes into reach.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe_json(Json& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) {
      wipe_json(item);
    }
  }
  value = nullptr;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::assign(std::string_view text) {
  wipe();
  // Reserved first, so the text is written once and never moved by a reallocation.
  text_.reserve(text.size());
  text_.assign(text);
}

RecordingState recording_state_of(const EngineResult& answer) {
  if (!answer) {
    return RecordingState::Unknown;
  }
  if (answer->structured) {
    const Json* enabled = json_map_get(*answer->structured, "enabled");
    if (enabled != nullptr && enabled->is_boolean()) {
      return enabled->get<bool>() ? RecordingState::On : RecordingState::Off;
    }
  }
  if (enabled_word_says(answer->text, "true", "yes", "on")) {
    return RecordingState::On;
  }
  if (enabled_word_says(answer->text, "false", "no", "off")) {
    return RecordingState::Off;
  }
  return RecordingState::Unknown;
}

namespace {

constexpr std::string_view kVaultMalformed = "struct VaultResponse: malformed";

// Reads the vault's answer event by event, so that the secret is copied once, out of the
// parser's own buffer, which is then wiped. Any event that cannot belong to a good answer ends
// the reading at once.
class VaultResponseReader {
 public:
  explicit VaultResponseReader(SecretText& secret) : secret_(secret) {}

  bool null() { return other_value(); }
  bool boolean(bool /*value*/) { return other_value(); }
  bool number_integer(Json::number_integer_t /*value*/) { return other_value(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return other_value(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*raw*/) {
    return other_value();
  }
  bool binary(Json::binary_t& /*value*/) { return false; }

  bool string(Json::string_t& value) {
    bool wanted = at_secret();
    if (wanted) {
      secret_.assign(value);
      found_ = true;
      elements_ += root_ == Root::Array ? 1 : 0;
    }
    wipe_string(value);
    return wanted || ignored();
  }

  bool start_object(std::size_t /*elements*/) { return open(Root::Object); }
  bool start_array(std::size_t /*elements*/) { return open(Root::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      value_next_ = name == "value";
      if (value_next_ && found_) {
        return false;  // "value" given twice
      }
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  // After a whole, well-formed text: the answer had its one text.
  bool complete() const { return found_; }

 private:
  enum class Root : std::uint8_t { None, Object, Array };

  // Whether the value now read is the secret's place: the root object's "value", or the root
  // array's first element.
  bool at_secret() const {
    return depth_ == 1 &&
           ((root_ == Root::Object && value_next_) || (root_ == Root::Array && elements_ == 0));
  }

  // Whether a value other than the secret may stand here: inside another member of the root
  // object, or deeper. Counts the root array's elements.
  bool ignored() {
    if (depth_ == 0) {
      return false;  // the answer itself is not an object or an array
    }
    if (depth_ == 1 && root_ == Root::Array) {
      ++elements_;
      return false;  // the array holds anything but exactly one text
    }
    if (depth_ == 1 && value_next_) {
      return false;  // "value" holds something other than a text
    }
    return true;
  }

  bool other_value() { return ignored(); }

  bool open(Root kind) {
    if (depth_ == kMaxJsonDepth) {
      return false;  // nested past the limit: malformed
    }
    if (depth_ == 0) {
      root_ = kind;
    } else if (!ignored()) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && root_ == Root::Object) {
      value_next_ = false;
    }
    return true;
  }

  SecretText& secret_;
  Root root_ = Root::None;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  bool value_next_ = false;
  bool found_ = false;
};

// The vault's answer, wiped (its raw text and the transport's parsed copy) when let go.
struct WipedReply {
  PostResult result;

  ~WipedReply() {
    if (result) {
      wipe_string(result->text);
      wipe_json(result->body);
    }
  }
};

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Steps 2 to 6 of the fill; the caller confirms first and logs and applies the stop rule after.
asio::awaitable<EngineOutcome> fill(const VaultFillArgs& args, VaultFillStep& step) {
  // A ticket is good for one fill: it is not spent on a field that cannot take it.
  if (step.takes_text && !step.takes_text(args.element_token)) {
    co_return fill_output(kFillNoField, 0, true);
  }
  EngineResult recording =
      co_await step.engine->call_tool("get_recording_state", Json::object(), step.deadline);
  if (recording_state_of(recording) != RecordingState::Off) {
    co_return fill_output(kFillRecording, 0, true);
  }

  ApiRequest request;
  request.endpoint = Endpoint::Vault;
  request.credential = Credential::device_bearer(co_await step.device_token());
  request.timeout = step.vault_timeout;
  request.body = Json{{"ticket", args.ticket}};
  request.cancel = step.deadline;

  SecretText secret;
  {
    WipedReply reply;
    reply.result = co_await http_post(*step.transport, std::move(request));
    if (!reply.result || !is_success(reply.result->status)) {
      co_return fill_output(kFillNoSecret, 0, true);
    }
    auto read = parse_vault_response(reply.result->text);
    if (!read) {
      co_return fill_output(kFillNoSecret, 0, true);
    }
    secret = std::move(*read);
  }

  // Each typing gets arguments of its own, moved into the engine call, so no copy of the secret
  // stays behind in this step.
  EngineResult typed = co_await step.engine->call_tool(
      "type_text", vault_type_args(args, secret.view(), args.delivery_mode), step.deadline);
  if (typed && typed->is_error && args.delivery_mode != DeliveryMode::foreground) {
    typed = co_await step.engine->call_tool(
        "type_text", vault_type_args(args, secret.view(), DeliveryMode::foreground), step.deadline);
  }
  secret.wipe();

  if (!typed) {
    co_return fill_output(kFillTypingFailed, 0, true);
  }
  if (typed->is_error) {
    co_return fill_output(kFillRejected, 0, true);
  }
  co_return fill_output(kFillDone, 1, false);
}

}  // namespace

std::expected<SecretText, std::string> parse_vault_response(std::string_view text) {
  SecretText secret;
  VaultResponseReader reader(secret);
  bool read = false;
  try {
    read = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    read = false;
  }
  if (!read || !reader.complete()) {
    return std::unexpected(std::string(kVaultMalformed));
  }
  return secret;
}

Json vault_type_args(const VaultFillArgs& args, std::string_view secret, DeliveryMode mode) {
  Json typing = Json::object();
  typing["element_token"] = args.element_token;
  if (args.pid) {
    typing["pid"] = *args.pid;
  }
  if (args.window_id) {
    typing["window_id"] = *args.window_id;
  }
  if (mode == DeliveryMode::foreground) {
    typing["delivery_mode"] = "foreground";
  } else if (mode == DeliveryMode::background) {
    typing["delivery_mode"] = "background";
  }
  typing[std::string(kSavedSecretArgument)] = true;
  // Written straight into the value's own text: a temporary short text would leave the secret
  // behind in its inline buffer when moved from.
  Json& text = typing["text"];
  text = Json::value_t::string;
  text.get_ref<std::string&>().assign(secret);
  return typing;
}

EngineOutcome fill_output(std::string_view text, int filled, bool is_error) {
  return EngineOutcome{
      .text = std::string(text), .structured = Json{{"filled", filled}}, .is_error = is_error};
}

asio::awaitable<ToolOutcome> run_vault_fill(VaultFillArgs args, VaultFillStep step) {
  if (!co_await step.confirm()) {
    co_return stopped_by_person();
  }
  step.flags.input_started.exchange(true);
  EngineOutcome result = co_await fill(args, step);
  log_info(kRelayLogTarget, "computer-vault-fill ok={}", !result.is_error);
  co_return stopped_or(step.stop, std::move(result));
}

asio::awaitable<ToolOutcome> run_vault_fill(ControlState& state, VaultFillArgs args,
                                            std::string command_token, ConfirmActing confirm,
                                            StepFlags& flags, CancellationToken deadline,
                                            CancellationToken stop) {
  // A named step: GCC 12 destroys a braced temporary inside a co_await expression twice.
  VaultFillStep step{
      .engine = state.engine,
      .transport = state.transport,
      .device_token = [relay = &state,
                       token = std::move(command_token)] { return device_token(*relay, token); },
      .confirm = std::move(confirm),
      .takes_text =
          [relay = &state](const std::string& token) {
            return relay->elements.test(token, [](const ElementRecord& record) {
              const std::string role = record.role ? unicode_lower(*record.role) : std::string();
              return is_text_entry_role(role) || targets_text_field(role, record.kind.value_or(""));
            });
          },
      .flags = flags,
      .deadline = std::move(deadline),
      .stop = std::move(stop)};
  co_return co_await run_vault_fill(std::move(args), std::move(step));
}

}  // namespace nrv
