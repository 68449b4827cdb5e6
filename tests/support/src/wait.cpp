/*
 * Polls a condition at a fixed interval until it holds or a steady-clock deadline passes.
 */
#include "nrv/test/wait.hpp"

#include <thread>

namespace nrv::test {

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& check,
                std::chrono::milliseconds every) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  // The check always runs at least once, so a limit of zero still makes one attempt.
  while (!check()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace nrv::test
