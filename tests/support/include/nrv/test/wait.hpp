#pragma once

// Waiting, in tests, for something another thread or process does: the condition is looked at
// again every so often until it holds or the limit passes. The limit only guards against a hang.

#include <chrono>
#include <functional>

namespace nrv::test {

// How often a condition is looked at again.
inline constexpr std::chrono::milliseconds kPollEvery{20};

// Whether `check` held before `limit` passed; looked at first at once, then every `every`.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& check,
                std::chrono::milliseconds every = kPollEvery);

}  // namespace nrv::test
