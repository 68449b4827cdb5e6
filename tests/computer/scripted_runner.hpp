#pragma once

// A helper runner for narrow engine tests: it records every command and answers from a queue of
// replies (an empty queue answers {"ok": true, "data": null}).

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nrv/base/json.hpp"
#include "nrv/computer/helper_reply.hpp"
#include "nrv/computer/helper_runner.hpp"

namespace nrv::test {

class ScriptedRunner final : public HelperRunner {
 public:
  struct Call {
    std::vector<std::string> arguments;
    HelperRunOptions options;
  };

  boost::asio::awaitable<Envelope> run_helper(std::vector<std::string> arguments,
                                              HelperRunOptions options) override {
    calls.push_back(Call{std::move(arguments), std::move(options)});
    if (replies.empty()) {
      co_return Envelope{.ok = Json(true), .data = nullptr, .error = std::nullopt};
    }
    Envelope reply = std::move(replies.front());
    replies.pop_front();
    co_return reply;
  }

  std::deque<Envelope> replies;
  std::vector<Call> calls;
};

// The reply a helper would give by printing the value.
inline Envelope reply_of(const Json& value) { return read_envelope(write_json(value)).value(); }

}  // namespace nrv::test
