// The switching engine against two small engines that record what is asked of them: which one
// a start picks, what it stops first, where the other operations go, and the fallback's record.

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/switching_engine.hpp"
#include "nrv/test/log_capture.hpp"

namespace nrv {
namespace {

// Writes every operation into a journal the two engines share, as "<name> <operation>".
class JournalEngine final : public ComputerEngine {
 public:
  JournalEngine(std::string_view name, std::shared_ptr<std::vector<std::string>> journal)
      : name_(name), journal_(std::move(journal)) {}

  bool granted = true;
  bool running = false;
  EngineStartResult start_answer = std::string("1.0.0");

  std::string_view engine_name() const override { return name_; }
  boost::asio::awaitable<EngineStartResult> start_engine() override {
    note("start");
    running = start_answer.has_value();
    co_return start_answer;
  }
  bool is_running() const override { return running; }
  boost::asio::awaitable<EngineResult> call_tool(std::string tool, Json,
                                                 CancellationToken) override {
    note("call " + tool);
    co_return EngineOutcome{.text = std::string(name_)};
  }
  boost::asio::awaitable<void> stop_engine() override {
    note("stop");
    running = false;
    co_return;
  }
  boost::asio::awaitable<bool> permissions_granted() override {
    note("permissions");
    co_return granted;
  }

 private:
  void note(const std::string& what) { journal_->push_back(std::string(name_) + " " + what); }

  std::string_view name_;
  std::shared_ptr<std::vector<std::string>> journal_;
};

class SwitchingEngineTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return test::run_until_done(io_, std::move(work));
  }
  void run(boost::asio::awaitable<void> work) { test::run_until_done(io_, std::move(work)); }

  std::vector<std::string> take_journal() { return std::exchange(*journal_, {}); }

  boost::asio::io_context io_;
  std::shared_ptr<std::vector<std::string>> journal_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<JournalEngine> desktop_ =
      std::make_shared<JournalEngine>("agent-desktop", journal_);
  std::shared_ptr<JournalEngine> driver_ = std::make_shared<JournalEngine>("cua-driver", journal_);
  std::shared_ptr<SwitchingEngine> engine_ = std::make_shared<SwitchingEngine>(desktop_, driver_);
  test::LogCapture log_;
};

constexpr const char* kFallbackRecord =
    "[nrv_computer::engine][INFO] computer-engine-fallback engine=cua-driver";

TEST_F(SwitchingEngineTest, BeforeAnyStartTheFirstEngineIsCurrentAndNothingRuns) {
  EXPECT_EQ(engine_->current_engine(), desktop_);
  EXPECT_EQ(engine_->engine_name(), "agent-desktop");
  EXPECT_FALSE(engine_->is_running());
  EXPECT_TRUE(run(engine_->permissions_granted()));
  EXPECT_TRUE(take_journal().empty()) << "the switching engine's own answer asks nobody";
}

struct StartCase {
  const char* name;
  bool granted;
  // Which engine is current and running before the start.
  bool driver_current;
  bool current_running;
  std::vector<std::string> journal;
  const char* chosen;
  bool fallback_record;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class SwitchingStart : public SwitchingEngineTest,
                       public ::testing::WithParamInterface<StartCase> {};

TEST_P(SwitchingStart, PicksTheEngineStopsTheOtherOnlyWhenRunningAndStartsTheChosenOne) {
  const StartCase& c = GetParam();
  if (c.driver_current) {
    // The driver becomes current the way it does in use: through a start without permissions.
    desktop_->granted = false;
    ASSERT_TRUE(run(engine_->start_engine()));
    driver_->running = c.current_running;
  } else {
    desktop_->running = c.current_running;
  }
  take_journal();
  const std::size_t records_before = log_.count(kFallbackRecord);

  desktop_->granted = c.granted;
  const EngineStartResult started = run(engine_->start_engine());

  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, "1.0.0");
  EXPECT_EQ(take_journal(), c.journal);
  EXPECT_EQ(engine_->engine_name(), c.chosen);
  EXPECT_EQ(engine_->current_engine(), std::string_view(c.chosen) == "cua-driver"
                                           ? std::static_pointer_cast<ComputerEngine>(driver_)
                                           : std::static_pointer_cast<ComputerEngine>(desktop_));
  EXPECT_TRUE(engine_->is_running());
  EXPECT_EQ(log_.count(kFallbackRecord) - records_before, c.fallback_record ? 1u : 0u)
      << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchingStart,
    ::testing::Values(
        StartCase{"NotGrantedStartsTheDriver",
                  false,
                  false,
                  false,
                  {"agent-desktop permissions", "cua-driver start"},
                  "cua-driver",
                  true},
        StartCase{"NotGrantedWhileTheFirstRunsStopsItFirst",
                  false,
                  false,
                  true,
                  {"agent-desktop permissions", "agent-desktop stop", "cua-driver start"},
                  "cua-driver",
                  true},
        StartCase{"GrantedWhileTheDriverRunsStopsTheDriverFirst",
                  true,
                  true,
                  true,
                  {"agent-desktop permissions", "cua-driver stop", "agent-desktop start"},
                  "agent-desktop",
                  false},
        StartCase{"GrantedWhileTheDriverIsCurrentButStoppedStopsNothing",
                  true,
                  true,
                  false,
                  {"agent-desktop permissions", "agent-desktop start"},
                  "agent-desktop",
                  false},
        StartCase{"ChosenAlreadyCurrentAndRunningIsStartedAgainWithoutAStop",
                  true,
                  false,
                  true,
                  {"agent-desktop permissions", "agent-desktop start"},
                  "agent-desktop",
                  false},
        StartCase{"ChosenAlreadyCurrentButStoppedIsStarted",
                  true,
                  false,
                  false,
                  {"agent-desktop permissions", "agent-desktop start"},
                  "agent-desktop",
                  false},
        StartCase{"DriverAlreadyCurrentAndRunningIsNotStopped",
                  false,
                  true,
                  true,
                  {"agent-desktop permissions", "cua-driver start"},
                  "cua-driver",
                  true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SwitchingEngineTest, AFailedStartKeepsTheChosenEngineCurrentAndIsNotRetriedWithTheOther) {
  desktop_->granted = false;
  driver_->start_answer = std::unexpected(std::string(kEngineCouldNotStart));

  const EngineStartResult started = run(engine_->start_engine());

  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), kEngineCouldNotStart);
  EXPECT_EQ(take_journal(),
            (std::vector<std::string>{"agent-desktop permissions", "cua-driver start"}));
  EXPECT_EQ(engine_->engine_name(), "cua-driver");
  EXPECT_FALSE(engine_->is_running());
}

TEST_F(SwitchingEngineTest, CallsAndStopsGoToTheCurrentEngineOnly) {
  EXPECT_EQ(run(engine_->call_tool("click", Json::object(), CancellationToken()))->text,
            "agent-desktop");
  desktop_->granted = false;
  ASSERT_TRUE(run(engine_->start_engine()));
  take_journal();

  const EngineResult answered =
      run(engine_->call_tool("click", Json::object(), CancellationToken()));
  run(engine_->stop_engine());

  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->text, "cua-driver");
  EXPECT_EQ(take_journal(), (std::vector<std::string>{"cua-driver call click", "cua-driver stop"}));
  EXPECT_EQ(engine_->engine_name(), "cua-driver") << "a stop does not switch back";
}

// The driver program is missing, so its start fails with the reinstall text: the first helper's
// own reason is answered only when it gave one, and only when it is the fallback that failed.
struct ReasonCase {
  const char* name;
  bool granted;
  EngineStartResult chosen_answer;
  std::optional<std::string> reason;
  EngineStartResult expected;
  int reason_asks;
};

void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

class NotGrantedReasonTest : public SwitchingEngineTest,
                             public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(NotGrantedReasonTest, ReplacesOnlyTheMissingDriverText) {
  const ReasonCase& c = GetParam();
  int asks = 0;
  auto engine = std::make_shared<SwitchingEngine>(
      desktop_, driver_, [&]() -> boost::asio::awaitable<std::optional<std::string>> {
        ++asks;
        co_return c.reason;
      });
  desktop_->granted = c.granted;
  desktop_->start_answer = c.chosen_answer;
  driver_->start_answer = c.chosen_answer;

  EXPECT_EQ(run(engine->start_engine()), c.expected);
  EXPECT_EQ(asks, c.reason_asks);
  EXPECT_EQ(log_.count(kFallbackRecord), c.granted ? 0u : 1u)
      << "the record comes first, whatever the answer";
}

const std::string kReason = "The desktop's accessibility service is not running.";
const EngineStartResult kMissing = std::unexpected(std::string(kEngineMissing));
const EngineStartResult kCouldNotStart = std::unexpected(std::string(kEngineCouldNotStart));

INSTANTIATE_TEST_SUITE_P(
    Cases, NotGrantedReasonTest,
    ::testing::Values(
        ReasonCase{"HelperReasonReplacesTheMissingDriver", false, kMissing, kReason,
                   std::unexpected(kReason), 1},
        ReasonCase{"NoReasonKeepsTheMissingText", false, kMissing, std::nullopt, kMissing, 1},
        ReasonCase{"OtherDriverFailuresStay", false, kCouldNotStart, kReason, kCouldNotStart, 0},
        ReasonCase{"AStartedDriverIsNotTouched", false, std::string("0.37.0"), kReason,
                   std::string("0.37.0"), 0},
        ReasonCase{"TheFirstEnginesOwnFailureStays", true, kMissing, kReason, kMissing, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace nrv
