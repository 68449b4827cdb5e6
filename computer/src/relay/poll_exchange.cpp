#include "nrv/computer/poll_exchange.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nrv {

// ---- the report ----

Json browser_entry(const BrowserConfig& browser) {
  std::error_code error;
  const bool helper_present =
      browser.agent_browser && std::filesystem::is_regular_file(*browser.agent_browser, error);
  if (helper_present && (browser.executable || !browser.requires_executable)) {
    return Json{{"status", "ready"},
                {"engine", "agent-browser"},
                {"version", std::string(kAgentBrowserVersion)}};
  }
  return Json{
      {"status", "error"},
      {"engine", "agent-browser"},
      {"error", std::string(helper_present ? kBrowserNeedsExecutable : kBrowserComponentMissing)}};
}

Json build_poll_report(const ControlState& state, const ComputerStatus& status) {
  Json driver = {{"status", std::string(engine_state_text(status.engine.status))}};
  if (status.engine.name) {
    driver["engine"] = *status.engine.name;
  }
  if (status.engine.version) {
    driver["version"] = *status.engine.version;
  }
  if (status.engine.error) {
    driver["error"] = *status.engine.error;
  }

  Json report_state = {
      {"enabled", status.enabled},
      {"permissions",
       {{"accessibility", status.accessibility}, {"screenRecording", status.screen_recording}}},
      {"driver", std::move(driver)},
      {"appVersion", state.config.app_version},
  };
  if (state.browser) {
    report_state["browser"] = browser_entry(*state.browser);
  }
  if (status.allow_phone_calls) {
    report_state["allowPhoneCalls"] = true;
  }
  if (!state.hosted) {
    report_state["phoneConsentEpoch"] = state.phone_consent_epoch.load();
  }

  return Json{
      {"state", std::move(report_state)},
      {"capabilities",
       {{"adaptivePoll", true}, {"protocolVersion", std::string(kProtocolVersion)}, {"guard", 3}}}};
}

// ---- the answer ----

std::optional<std::int64_t> json_number_to_i64(const Json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double number = value.get<double>();
  if (!std::isfinite(number)) {
    return std::nullopt;
  }
  // 2^63 is exactly representable; everything from it up is past the range.
  constexpr double kTop = 9'223'372'036'854'775'808.0;
  if (number >= kTop) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (number < -kTop) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(number);
}

namespace {

bool exactly_true(const Json* value) {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

std::expected<PollResponse, std::string> parse_poll_response(Json value) {
  // In the order of the array form.
  Json* command = nullptr;
  const Json* paused = nullptr;
  const Json* control_held = nullptr;
  const Json* phone_call = nullptr;
  const Json* next_poll_ms = nullptr;
  if (value.is_object()) {
    if (auto found = value.find("command"); found != value.end()) {
      command = &*found;
    }
    paused = json_map_get(value, "paused");
    control_held = json_map_get(value, "controlHeld");
    phone_call = json_map_get(value, "phoneCall");
    next_poll_ms = json_map_get(value, "nextPollMs");
  } else if (value.is_array()) {
    if (value.size() > 6) {
      return std::unexpected(std::string("invalid length, expected struct PollResponse"));
    }
    Json* fields[6] = {};
    for (std::size_t i = 0; i < value.size(); ++i) {
      fields[i] = &value[i];
    }
    command = fields[0];
    paused = fields[1];
    control_held = fields[2];
    // fields[3] is allowUntil, read leniently and not used.
    phone_call = fields[4];
    next_poll_ms = fields[5];
  } else {
    return std::unexpected(std::string("invalid type, expected struct PollResponse"));
  }

  PollResponse response;
  if (command != nullptr && !command->is_null()) {
    response.command = std::move(*command);
  }
  response.paused = exactly_true(paused);
  response.control_held = exactly_true(control_held);
  response.phone_call = exactly_true(phone_call);
  if (next_poll_ms != nullptr) {
    response.next_poll_ms = json_number_to_i64(*next_poll_ms);
  }
  return response;
}

namespace {

// Reads an answer whose parts nest deeper than kMaxJsonDepth (the transport leaves its value
// null). The answer's own fields and those of its command are read as usual; a field of the
// command (or of another value of the answer) that holds something nested too deep is read as
// a value of no JSON kind, which every check that wants a kind refuses: a command whose
// arguments nest too deep is answered "Malformed arguments." under its id, and the rest of the
// answer still counts. Nothing below the limit is built.
class CutReader final : public nlohmann::json_sax<Json> {
 public:
  Json value;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool b) override { return add(Json(b)); }
  bool number_integer(number_integer_t n) override { return add(Json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return add(Json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return add(Json(n)); }
  bool string(string_t& text) override { return add(Json(std::move(text))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    if (skipped_ == 0) {
      open_.back().key = std::move(name);
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The fields of values this deep (the answer is level 1, its command level 2) are the ones
  // read as unreadable when they hold too deep a part.
  static constexpr std::size_t kFieldLevel = 2;

  static Json unreadable() { return Json::binary({}); }

  struct Open {
    Json value;
    std::string key;
    bool cut = false;  // holds a part nested too deep
  };

  bool open(Json empty) {
    if (skipped_ > 0 || open_.size() == kMaxJsonDepth) {
      ++skipped_;
      return true;
    }
    open_.push_back({std::move(empty), {}, false});
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      if (--skipped_ == 0) {
        put(unreadable(), true);
      }
      return true;
    }
    Open done = std::move(open_.back());
    open_.pop_back();
    put(std::move(done.value), done.cut);
    return true;
  }
  bool add(Json scalar) {
    if (skipped_ == 0) {
      put(std::move(scalar), false);
    }
    return true;
  }
  void put(Json item, bool cut) {
    if (open_.empty()) {
      value = std::move(item);
      return;
    }
    Open& parent = open_.back();
    if (cut && open_.size() <= kFieldLevel) {
      item = unreadable();
    } else {
      parent.cut = parent.cut || cut;
    }
    if (parent.value.is_object()) {
      parent.value[parent.key] = std::move(item);  // a repeated key keeps its last value
    } else {
      parent.value.push_back(std::move(item));
    }
  }

  std::vector<Open> open_;
  std::size_t skipped_ = 0;  // levels open inside a value nested too deep
};

std::expected<Json, std::string> read_cut_answer(std::string_view text) {
  // The byte-order mark makes it no JSON value, as for every other answer.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string(kPollMalformed));
  }
  CutReader reader;
  if (!Json::sax_parse(text, &reader)) {
    return std::unexpected(std::string(kPollMalformed));
  }
  return std::move(reader.value);
}

}  // namespace

std::expected<PollResponse, std::string> poll_response_or_error(ApiReply reply) {
  if (record_keys_repeat(reply.text)) {
    return std::unexpected(std::string(kPollMalformed));
  }
  if (!json_depth_within(reply.text)) {
    auto cut = read_cut_answer(reply.text);
    if (!cut) {
      return std::unexpected(cut.error());
    }
    reply.text = {};
    auto response = parse_poll_response(*std::move(cut));
    if (!response) {
      return std::unexpected(std::string(kPollMalformed));
    }
    return response;
  }
  reply.text = {};
  auto response = parse_poll_response(std::move(reply.body));
  if (!response) {
    return std::unexpected(std::string(kPollMalformed));
  }
  return response;
}

void apply_poll_state(ControlState& state, const PollResponse& response) {
  publish_status(state, [&](ComputerStatus& status) {
    status.link = LinkState::Connected;
    status.paused = response.paused;
    status.control_held = response.control_held;
    status.phone_call = response.phone_call;
  });
}

// ---- waits ----

std::optional<std::chrono::milliseconds> wait_after_answer(
    std::optional<std::int64_t> next_poll_ms, std::chrono::steady_clock::duration poll_took,
    const ComputerStatus& status, const RelayTimings& timings) {
  if (next_poll_ms && *next_poll_ms > 0) {
    return std::min(std::chrono::milliseconds(*next_poll_ms), timings.next_poll_limit);
  }
  if (poll_took >= timings.held_poll) {
    return std::nullopt;
  }
  const bool usable = status.enabled && !status.paused && !status.control_held;
  return usable ? timings.active_wait : timings.quiet_wait;
}

std::chrono::milliseconds back_off_delay(std::uint32_t failures, const RelayTimings& timings) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 5);
  return std::min(timings.back_off_unit * (std::int64_t{1} << doublings), timings.back_off_limit);
}

// ---- repeated keys of a record ----

namespace {

// Reads the text and stops at the first key that the outermost object names twice.
class RecordKeys final : public nlohmann::json_sax<Json> {
 public:
  bool repeated = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1 && !keys_.insert(name).second) {
      repeated = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace

bool record_keys_repeat(std::string_view text) {
  RecordKeys reader;
  Json::sax_parse(text, &reader);
  return reader.repeated;
}

}  // namespace nrv
