// How long the main loop of a running instance takes to answer while a local process holds a
// connection to its single-instance socket, sending a byte every so often and never a whole
// hand-over. The program runs the real backend with the single-instance plugin, starts such a
// sender once its loop runs, and times round trips to the main loop until the sender has sent
// all its bytes and gone; then a plain second launch's hand-over is timed.
//   nrv_hand_over_stall [byte every ms (1500)] [bytes (8)]
// Run it with a display and a runtime folder of its own, e.g.
//   XDG_RUNTIME_DIR=$(mktemp -d) xvfb-run -a build/ci/bench/nrv_hand_over_stall

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtk/single_instance.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/framework/app.hpp"
#include "nrv/framework/context.hpp"
#include "nrv/framework/platform.hpp"
#include "nrv/framework/plugins/single_instance.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nrv::framework::App;

constexpr const char* kIdentifier = "ai.norvessa.bench";

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sends "{" then spaces, one byte every `every`, `bytes` in all, then closes.
void stall(const std::filesystem::path& socket, std::chrono::milliseconds every, int bytes,
           std::atomic<bool>& connected) {
  const nrv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "cannot connect to %s\n", socket.c_str());
    return;
  }
  connected = true;
  for (int i = 0; i < bytes; ++i) {
    const char byte = i == 0 ? '{' : ' ';
    if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) {
      std::printf("the running instance dropped the stalling connection after %d bytes\n", i);
      return;
    }
    std::this_thread::sleep_for(every);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nrv::framework;
  const std::chrono::milliseconds every(argc > 1 ? std::atoi(argv[1]) : 1500);
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 8;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') {
    std::fprintf(stderr, "set XDG_RUNTIME_DIR to a folder of its own\n");
    return 2;
  }
  const std::filesystem::path socket =
      std::filesystem::path(runtime) / (std::string(kIdentifier) + ".sock");

  auto backend = make_platform_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  auto handed = std::make_shared<std::promise<Clock::time_point>>();
  AppBuilder builder(*backend);
  builder.plugin(std::make_shared<SingleInstancePlugin>(
      [handed](const App&, const std::vector<std::string>&, const std::filesystem::path&) {
        handed->set_value(Clock::now());
      }));
  AppContext context;
  context.config.product_name = "Norvessa";
  context.config.identifier = kIdentifier;
  auto application = std::move(builder).build(std::move(context));
  if (!application) {
    std::fprintf(stderr, "%s\n", application.error().message.c_str());
    return 1;
  }

  std::thread driver;
  auto code = std::move(*application).run([&](const App& app, const RunEvent& event) {
    if (event.kind() == RunEvent::Kind::Ready) {
      driver = std::thread([&, app] {
        std::atomic<bool> connected{false};
        std::thread sender([&] { stall(socket, every, bytes, connected); });
        while (!connected) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::vector<double> round_trips;
        const auto start = Clock::now();
        const auto sender_done = start + every * bytes;
        while (Clock::now() < sender_done) {
          const auto asked = Clock::now();
          (void)app.run_on_main([] { return 0; });
          round_trips.push_back(milliseconds(Clock::now() - asked));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        sender.join();
        std::sort(round_trips.begin(), round_trips.end());
        std::printf("sender: a byte every %lld ms, %d bytes\n",
                    static_cast<long long>(every.count()), bytes);
        std::printf("main-loop round trips while it stalled: %zu, median %.3f ms, max %.3f ms\n",
                    round_trips.size(), round_trips[round_trips.size() / 2], round_trips.back());

        const auto sent = Clock::now();
        auto result = nrv::framework::gtk::send_hand_over(socket.parent_path(), kIdentifier,
                                                          {{"second"}, "/"});
        if (!result) {
          std::printf("second launch: %s\n", result.error().c_str());
        } else {
          auto arrived = handed->get_future();
          if (arrived.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
            std::printf("second launch handed over in %.3f ms\n",
                        milliseconds(arrived.get() - sent));
          } else {
            std::printf("second launch: not handed over within 30 s\n");
          }
        }
        app.exit(0);
      });
    }
  });
  if (driver.joinable()) {
    driver.join();
  }
  return code ? *code : 1;
}
