#pragma once

// The host and desktop engine of a relay run whose steps never reach the desktop: signed in with
// a fixed session token, every permission granted, and an engine that is up but serves nothing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nrv/computer/engine.hpp"
#include "nrv/computer/host.hpp"

namespace nrv::test {

class SignedInHost final : public ComputerHost {
 public:
  explicit SignedInHost(std::string session_token) : session_token_(std::move(session_token)) {}
  void cookie_header(TextDone done) override { done(std::nullopt); }
  void session_token(TextDone done) override { done(session_token_); }
  HostPermissions check_permissions() override { return {}; }
  void ask_clipboard_read(CancellationToken, ClipboardDone done) override {
    done(ClipboardAnswer::Denied);
  }
  std::expected<void, std::string> reveal_path(std::string_view) override { return {}; }
  void on_status(const ComputerStatus&) override {}

 private:
  std::string session_token_;
};

// Up from the start; every tool call fails with `refusal`.
class IdleEngine final : public ComputerEngine {
 public:
  explicit IdleEngine(std::string refusal) : refusal_(std::move(refusal)) {}
  std::string_view engine_name() const override { return "agent-desktop"; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    co_return std::string("1.0.0");
  }
  bool is_running() const override { return true; }
  boost::asio::awaitable<EngineResult> call_tool(std::string, Json, CancellationToken) override {
    co_return std::unexpected(refusal_);
  }
  boost::asio::awaitable<void> stop_engine() override { co_return; }

 private:
  std::string refusal_;
};

}  // namespace nrv::test
