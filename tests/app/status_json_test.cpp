/*
 * Checks the two JSON forms of a ComputerStatus: the event text from computer_status_event_text,
 * which keeps the fields' declared order and leaves out absent optional parts, and the value from
 * computer_status_value, whose write_json output sorts every object's keys. Two fixtures cover the
 * defaults and a status with every field set, including an error string that needs escaping.
 */
#include "bridge/status_json.hpp"

#include <gtest/gtest.h>

namespace nrv::app {
namespace {

// Default status with only the platform set; the rest keeps the struct's initial values, which the
// expected text shows as link "starting", engine "off" and both permissions true.
ComputerStatus starting_status() {
  ComputerStatus status;
  status.platform = Platform::Linux;
  return status;
}

ComputerStatus full_status() {
  ComputerStatus status;
  status.enabled = true;
  status.link = LinkState::SignedOut;
  status.paused = true;
  status.control_held = true;
  status.accessibility = false;
  status.screen_recording = true;
  // The error text holds a quote and a newline, so both writers must escape them.
  status.engine = EngineStatus{EngineState::Error, "agent-desktop", "1.2.3", "broke \"here\"\nnow"};
  status.platform = Platform::Linux;
  // Sets lastAction, which starting_status lacks, so the event form is seen both with and without
  // it.
  status.last_action = LastAction{"screenshot", "2026-12-14T07:00:00.123Z", true};
  status.allow_phone_calls = true;
  status.phone_call = false;
  return status;
}

TEST(StatusJson, EventFormKeepsTheDeclaredOrderAndLeavesOutWhatIsAbsent) {
  // Engine name, version and error and the whole lastAction are absent here, and the text has no
  // keys for them at all rather than nulls.
  EXPECT_EQ(computer_status_event_text(starting_status()),
            R"({"enabled":false,"link":"starting","paused":false,"controlHeld":false,)"
            R"("permissions":{"accessibility":true,"screenRecording":true},)"
            R"("engine":{"status":"off"},"platform":"linux","allowPhoneCalls":false,)"
            R"("phoneCall":false})");
  EXPECT_EQ(computer_status_event_text(full_status()),
            R"({"enabled":true,"link":"signed-out","paused":true,"controlHeld":true,)"
            R"("permissions":{"accessibility":false,"screenRecording":true},)"
            R"("engine":{"status":"error","name":"agent-desktop","version":"1.2.3",)"
            R"("error":"broke \"here\"\nnow"},"platform":"linux",)"
            R"("lastAction":{"tool":"screenshot","at":"2026-12-14T07:00:00.123Z","ok":true},)"
            R"("allowPhoneCalls":true,"phoneCall":false})");
}

TEST(StatusJson, ReplyFormSortsEveryObjectsKeys) {
  // The same statuses through the value form: keys come in sorted order at every level, so
  // "allowPhoneCalls" leads and the engine's members come as error, name, status, version.
  EXPECT_EQ(write_json(computer_status_value(starting_status())),
            R"({"allowPhoneCalls":false,"controlHeld":false,"enabled":false,)"
            R"("engine":{"status":"off"},"link":"starting","paused":false,)"
            R"("permissions":{"accessibility":true,"screenRecording":true},"phoneCall":false,)"
            R"("platform":"linux"})");
  EXPECT_EQ(write_json(computer_status_value(full_status())),
            R"({"allowPhoneCalls":true,"controlHeld":true,"enabled":true,)"
            R"("engine":{"error":"broke \"here\"\nnow","name":"agent-desktop","status":"error",)"
            R"("version":"1.2.3"},)"
            R"("lastAction":{"at":"2026-12-14T07:00:00.123Z","ok":true,"tool":"screenshot"},)"
            R"("link":"signed-out","paused":true,)"
            R"("permissions":{"accessibility":false,"screenRecording":true},"phoneCall":false,)"
            R"("platform":"linux"})");
}

TEST(StatusJson, EveryEnumerationWord) {
  // Each case starts from a default status and changes one enumeration, then reads its word back
  // by indexing the value.
  const std::pair<LinkState, const char*> links[] = {{LinkState::Starting, "starting"},
                                                     {LinkState::Connected, "connected"},
                                                     {LinkState::SignedOut, "signed-out"},
                                                     {LinkState::Offline, "offline"}};
  for (const auto& [link, word] : links) {
    ComputerStatus status;
    status.link = link;
    EXPECT_EQ(computer_status_value(status)["link"], word);
  }
  const std::pair<EngineState, const char*> engines[] = {{EngineState::Off, "off"},
                                                         {EngineState::Starting, "starting"},
                                                         {EngineState::Ready, "ready"},
                                                         {EngineState::Error, "error"}};
  for (const auto& [engine, word] : engines) {
    ComputerStatus status;
    status.engine.status = engine;
    EXPECT_EQ(computer_status_value(status)["engine"]["status"], word);
  }
  const std::pair<Platform, const char*> platforms[] = {
      {Platform::Darwin, "darwin"}, {Platform::Win32, "win32"}, {Platform::Linux, "linux"}};
  for (const auto& [platform, word] : platforms) {
    ComputerStatus status;
    status.platform = platform;
    EXPECT_EQ(computer_status_value(status)["platform"], word);
  }
}

TEST(StatusJson, BothFormsParseToTheSameValue) {
  const auto status = full_status();
  // Parsing the ordered text gives a value equal to the sorted one, so the two forms differ only
  // in key order.
  const auto parsed = nrv::Json::parse(computer_status_event_text(status));
  EXPECT_EQ(parsed, computer_status_value(status));
  // Parsing turns the escapes back into the quote and the newline.
  EXPECT_EQ(parsed["engine"]["error"], "broke \"here\"\nnow");
}

}  // namespace
}  // namespace nrv::app
