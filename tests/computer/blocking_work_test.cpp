#include "nrv/computer/blocking_work.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_run.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;

TEST(BlockingWork, RunsOffTheCallerAndHandsBackItsValueOrItsException) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  const int value = test::run_until_done(io, run_blocking([&] {
                                           worker = std::this_thread::get_id();
                                           return 42;
                                         }));
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_THROW(test::run_until_done(
                   io, run_blocking([]() -> int { throw std::runtime_error("the work failed"); })),
               std::runtime_error);
}

// A caller may end its context the moment it has the value: the pool must not touch it after
// the hand-over. The context's memory is reused at once, so a late touch shows as a crash.
TEST(BlockingWork, ACallerMayEndItsContextTheMomentItHasTheValue) {
  long sum = 0;
  for (int i = 0; i < 20'000; ++i) {
    auto io = std::make_unique<asio::io_context>();
    sum += test::run_until_done(*io, run_blocking([] { return 1; }));
    io.reset();
    auto reused = std::make_unique<char[]>(sizeof(asio::io_context) + 512);
    std::memset(reused.get(), 0xff, sizeof(asio::io_context) + 512);
  }
  EXPECT_EQ(sum, 20'000);
}

}  // namespace
}  // namespace nrv
