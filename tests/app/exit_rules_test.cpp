#include "shell/exit_rules.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "nrv/test/temp_dir.hpp"
#include "shell/shell.hpp"

namespace nrv::app {
namespace {

struct Situation {
  std::optional<std::int32_t> code;
  bool control_started;  // the relay's handle is in the Shell
  bool control_on;       // the relay's status says enabled
  bool wake_word;
  bool quitting;
};

class ExitRules : public ::testing::Test {
 protected:
  std::unique_ptr<Shell> shell_with(const Situation& s) {
    Settings settings;
    settings.device_id = "0123456789abcdef";
    settings.wake_word_enabled = s.wake_word;
    auto shell = std::make_unique<Shell>(Url::parse("https://app.example/dashboard").value(),
                                         SettingsStore(dir.path() / "settings.json", settings));
    if (s.control_started) {
      shell->control.set(ControlHandle{});
    }
    shell->quitting.store(s.quitting);
    return shell;
  }

  nrv::test::TempDir dir;
};

TEST_F(ExitRules, HoldsTheLastWindowsExitOnlyWhileControlOrTheWakeWordIsOn) {
  using V = ExitVerdict;
  struct Case {
    Situation situation;
    ExitVerdict verdict;
  };
  const Case cases[] = {
      // The last window closed (no code).
      {{std::nullopt, true, false, false, false}, V::Proceed},
      {{std::nullopt, true, true, false, false}, V::Hold},
      {{std::nullopt, true, false, true, false}, V::Hold},
      {{std::nullopt, true, true, true, false}, V::Hold},
      {{std::nullopt, true, true, false, true}, V::Proceed},
      {{std::nullopt, true, false, true, true}, V::Proceed},
      {{std::nullopt, true, true, true, true}, V::Proceed},
      // Before the relay's handle is stored only the wake word decides.
      {{std::nullopt, false, true, false, false}, V::Proceed},
      {{std::nullopt, false, true, true, false}, V::Hold},
      {{std::nullopt, false, false, true, true}, V::Proceed},
      // An explicit exit always proceeds.
      {{0, true, true, true, false}, V::Proceed},
      {{0, false, false, true, false}, V::Proceed},
      {{1, true, true, true, true}, V::Proceed},
      {{-1, true, true, false, false}, V::Proceed},
  };
  for (const auto& c : cases) {
    const Situation& s = c.situation;
    auto shell = shell_with(s);
    int status_reads = 0;
    const ControlEnabled control_enabled = [&](const ControlHandle&) {
      ++status_reads;
      return s.control_on;
    };
    int lookups = 0;
    const auto lookup = [&]() -> Shell& {
      ++lookups;
      return *shell;
    };
    int holds = 0;
    on_exit_requested(s.code, lookup, control_enabled, [&] { ++holds; });
    const std::string label = testing::PrintToString(std::make_tuple(
        s.code.value_or(-99), s.control_started, s.control_on, s.wake_word, s.quitting));
    EXPECT_EQ(holds, c.verdict == V::Hold ? 1 : 0) << label;
    EXPECT_EQ(exit_verdict(s.code, lookup, control_enabled), c.verdict) << label;
    // A request with a code needs no Shell; the status is read only once the relay runs.
    EXPECT_EQ(lookups, s.code ? 0 : 2) << label;
    EXPECT_EQ(status_reads, !s.code && s.control_started ? 2 : 0) << label;
  }
}

TEST_F(ExitRules, ReadsTheSettingsOnlyWhenTheStatusDoesNotSayEnabled) {
  auto shell = shell_with({std::nullopt, true, true, true, false});
  try {
    update_settings(shell->settings_store,
                    [](Settings&) { throw std::runtime_error("poisons the settings lock"); });
  } catch (const std::runtime_error&) {
  }
  const auto lookup = [&]() -> Shell& { return *shell; };
  // Control on: the settings are never touched, so their poisoned lock does not matter.
  EXPECT_EQ(exit_verdict(std::nullopt, lookup, [](const ControlHandle&) { return true; }),
            ExitVerdict::Hold);
  EXPECT_EQ(exit_verdict(0, lookup, [](const ControlHandle&) { return false; }),
            ExitVerdict::Proceed);
  // Control off: the settings are read, and a poisoned lock ends the process.
  EXPECT_DEATH(exit_verdict(std::nullopt, lookup, [](const ControlHandle&) { return false; }),
               "settings lock");
}

}  // namespace
}  // namespace nrv::app
