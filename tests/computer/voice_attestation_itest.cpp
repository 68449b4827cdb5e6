// The voice attestation against the fake web API server: the device token as the relay gets it,
// one new token after a 401, the answer's form, and the failure codes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nrv/computer/voice_attestation.hpp"
#include "relay_harness.hpp"

namespace nrv::test {
namespace {

const std::string kAttestation = "nrvv1_VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV";

using AttestResult = std::expected<VoiceAttestation, std::string>;

class VoiceAttest : public RelayHarness {
 protected:
  AttestResult attest(ControlState& state) { return run(fetch_voice_attestation(state)); }

  std::shared_ptr<ControlState> signed_in_state(bool enabled = true) {
    host_->set_session_token(kSessionToken);
    return make_state(config(enabled));
  }
};

TEST_F(VoiceAttest, ControlOffAsksNothing) {
  auto state = signed_in_state(false);
  EXPECT_EQ(attest(*state), std::unexpected(std::string(kAttestComputerOff)));
  EXPECT_TRUE(server_.all_requests().empty());
}

TEST_F(VoiceAttest, WithoutACredentialItIsUnavailableAndSignedOut) {
  auto state = make_state(config());
  EXPECT_EQ(attest(*state), std::unexpected(std::string(kAttestUnavailable)));
  EXPECT_EQ(status_snapshot(*state).link, LinkState::SignedOut);
  EXPECT_TRUE(server_.requests("voice-attest").empty());
}

TEST_F(VoiceAttest, AnswerIsReadAndTheRequestCarriesTheDeviceTokenOnly) {
  auto state = signed_in_state();
  server_.script("voice-attest", Answer::raw_json(200, R"({"attestation":")" + kAttestation +
                                                           R"(","expiresAt":1900000000000.7,)"
                                                           R"("other":1})"));
  const AttestResult result = attest(*state);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (VoiceAttestation{kAttestation, 1'900'000'000'000}));
  EXPECT_EQ(voice_attestation_json(*result),
            R"({"attestation":")" + kAttestation + R"(","expiresAt":1900000000000})");

  const auto requests = server_.requests("voice-attest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/computer/voice-attest");
  EXPECT_EQ(requests[0].header("authorization"),
            "Bearer " + std::string(FakeApiServer::kDeviceToken));
  EXPECT_FALSE(requests[0].header("x-norvessa-desktop"));
  EXPECT_EQ(requests[0].json(), Json::object());
}

TEST_F(VoiceAttest, OneNewTokenAfterA401) {
  auto state = signed_in_state();
  server_.script("voice-attest", Answer::empty(401));
  server_.script("voice-attest",
                 Answer::json(200, {{"attestation", kAttestation}, {"expiresAt", 5}}));
  const AttestResult result = attest(*state);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->expires_at, 5);
  EXPECT_EQ(server_.requests("token").size(), 2u);
  EXPECT_EQ(server_.requests("voice-attest").size(), 2u);
}

TEST_F(VoiceAttest, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string_view code;
    std::size_t attest_requests;
  };
  auto body = [](const std::string& attestation) {
    return Answer::json(200, {{"attestation", attestation}, {"expiresAt", 1}});
  };
  const std::vector<Case> cases = {
      {"401 twice", {Answer::empty(401), Answer::empty(401)}, kAttestUnavailable, 2},
      {"409", {Answer::empty(409)}, kAttestComputerOff, 1},
      {"500", {Answer::empty(500)}, kAttestRelayError, 1},
      {"404", {Answer::empty(404)}, kAttestRelayError, 1},
      {"48 characters", {body(kAttestation.substr(0, 48))}, kAttestRelayError, 1},
      {"50 characters", {body(kAttestation + "V")}, kAttestRelayError, 1},
      {"a device token", {body(std::string(FakeApiServer::kDeviceToken))}, kAttestRelayError, 1},
      {"a dot after the prefix",
       {body("nrvv1_VVVVVVVVVVVVVVVVVVVV.VVVVVVVVVVVVVVVVVVVVVV")},
       kAttestRelayError,
       1},
      {"expiresAt a text",
       {Answer::json(200, {{"attestation", kAttestation}, {"expiresAt", "1"}})},
       kAttestRelayError,
       1},
      {"no expiresAt", {Answer::json(200, {{"attestation", kAttestation}})}, kAttestRelayError, 1},
      {"a key twice",
       {Answer::raw_json(200, R"({"attestation":")" + kAttestation +
                                  R"(","expiresAt":1,)"
                                  R"("expiresAt":2})")},
       kAttestRelayError,
       1},
      {"not JSON", {Answer::text(200, "ok")}, kAttestRelayError, 1},
  };
  for (const auto& c : cases) {
    FakeApiServer server;
    host_->set_session_token(kSessionToken);
    RelayConfig relay_config = config();
    relay_config.base_url = *Url::parse(server.base_url());
    auto state = make_state(relay_config);
    for (const auto& answer : c.answers) {
      server.script("voice-attest", answer);
    }
    EXPECT_EQ(attest(*state), std::unexpected(std::string(c.code))) << c.name;
    EXPECT_EQ(server.requests("voice-attest").size(), c.attest_requests) << c.name;
  }
}

TEST_F(VoiceAttest, QuittingAbandonsTheRequest) {
  auto state = signed_in_state();
  server_.script("voice-attest", Answer::empty(200).hold());
  auto pending = boost::asio::co_spawn(io_executor(), fetch_voice_attestation(*state),
                                       boost::asio::use_future);
  ASSERT_TRUE(server_.wait_for_requests("voice-attest", 1));
  state->shutdown.cancel();
  ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::unexpected(std::string(kAttestRelayError)));
  server_.release_all();
}

}  // namespace
}  // namespace nrv::test
