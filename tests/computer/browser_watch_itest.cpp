// The browser system puts every page of the browser it starts under its watch (the page's file
// choosers are intercepted there), with a stand-in browser that speaks DevTools on its
// descriptors 3 and 4 and holds its answers as a just-started browser on a loaded computer does.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "nrv/computer/browser_system.hpp"
#include "nrv/test/temp_dir.hpp"
#include "nrv/test/wait.hpp"

namespace nrv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Writes every method it is sent to the file of argv[1], and answers nothing before argv[2]
// seconds have passed since its start ("never": nothing at all). It opens one page: when auto
// attach is asked for inside a session, the page is attached inside that session.
constexpr const char* kStandIn = R"(
import json, os, sys, time
log = open(sys.argv[1], 'a')
begin = time.monotonic()
mute = sys.argv[2] == 'never'
def send(message):
    os.write(4, json.dumps(message).encode() + b'\0')
buf = b''
while True:
    d = os.read(3, 65536)
    if not d:
        break
    buf += d
    while b'\0' in buf:
        m, buf = buf.split(b'\0', 1)
        m = json.loads(m)
        log.write(m['method'] + '\n')
        log.flush()
        if mute:
            continue
        time.sleep(max(0.0, begin + float(sys.argv[2]) - time.monotonic()))
        r = {}
        if m['method'] == 'Target.getTargetInfo':
            r = {'targetInfo': {'targetId': 'stand-in-1', 'type': 'browser'}}
        elif m['method'] == 'Target.attachToBrowserTarget':
            r = {'sessionId': 'browser-session'}
        send({'id': m['id'], 'result': r, **({'sessionId': m['sessionId']} if 'sessionId' in m else {})})
        if m['method'] == 'Target.setAutoAttach' and m.get('sessionId') == 'browser-session':
            send({'method': 'Target.attachedToTarget', 'sessionId': 'browser-session',
                  'params': {'sessionId': 'page-session', 'waitingForDebugger': False,
                             'targetInfo': {'targetId': 'page-1', 'type': 'page', 'url': 'about:blank'}}})
)";

std::string methods_in(const std::filesystem::path& log) {
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A browser whose first answers come after the time of an ordinary command still has its page
// watched; one that never answers is ended, and its launch says so, once the first answers' time
// has passed.
TEST(BrowserWatchItest, PagesAreWatchedOnceTheStartedBrowserAnswersAndABrowserThatNeverDoesEnds) {
  struct Case {
    std::string answers_after;
    std::chrono::milliseconds first_answer_wait;
    bool launched;
  };
  const std::vector<Case> cases{{"1.5", 10'000ms, true}, {"never", 2'000ms, false}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.answers_after);
    test::TempDir dir;
    const auto log = dir / "methods.txt";
    asio::io_context io;
    // The ordinary command's time is far below the stand-in's first answer.
    auto system = make_browser_system(Platform::Linux, 200ms, each.first_answer_wait);
    auto launched =
        asio::co_spawn(io,
                       system->launch_browser("/usr/bin/python3",
                                              {"-c", kStandIn, log.native(), each.answers_after}),
                       asio::use_future);
    io.run();
    const auto result = launched.get();
    EXPECT_EQ(result.has_value(), each.launched);
    if (!each.launched) {
      EXPECT_EQ(result.error(), kBrowserLaunchFailed);
      EXPECT_FALSE(system->running_browser().has_value());
      continue;
    }
    EXPECT_TRUE(system->running_browser().has_value());
    EXPECT_TRUE(test::wait_until(10'000ms, [&] {
      return methods_in(log).find("Page.setInterceptFileChooserDialog") != std::string::npos;
    })) << methods_in(log);
    EXPECT_NE(methods_in(log).find("Target.setAutoAttach"), std::string::npos);
    system->close_browser();
  }
}

}  // namespace
}  // namespace nrv
