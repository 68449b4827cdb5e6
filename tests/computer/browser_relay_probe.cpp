// The relay as the application runs it, with the private browser configured the way the set-up
// finds it (AGENT_BROWSER_PATH, the resources folder, the XDG data folder), against a web app at
// the given address. The browser's own tests run it as the unprivileged user so that the relay,
// the helper and Chromium all belong to that user. Runs until SIGTERM or SIGINT, then quits as
// the application does. The waits between polls and between stop checks are given in milliseconds
// so that a test's commands and stops come quickly. NRV_PROBE_NAME_SEARCH_MS, when set, is the
// time a search by name may take, NRV_PROBE_LINK_GLANCE_MS how long a click on a link looks for
// a download, NRV_PROBE_DOWNLOAD_WAIT_MS how long a step waits for its downloads to finish, and
// NRV_PROBE_LARGE_PAGE_ELEMENTS past how many elements a page is read by the program itself.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "nrv/base/xdg.hpp"
#include "nrv/computer/browser_config.hpp"
#include "nrv/computer/engine.hpp"
#include "nrv/computer/engine_env.hpp"
#include "nrv/computer/host.hpp"
#include "nrv/computer/process.hpp"
#include "nrv/computer/relay_asio.hpp"
#include "nrv/test/relay_stand_ins.hpp"

namespace {

namespace asio = boost::asio;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: browser_relay_probe <resources folder> <web app address> "
                 "<wait ms>\n";
    return 2;
  }
  auto base = nrv::Url::parse(argv[2]);
  if (!base) {
    std::cerr << "not an address: " << argv[2] << "\n";
    return 2;
  }
  char* end = nullptr;
  const long check_ms = std::strtol(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || check_ms <= 0) {
    std::cerr << "not a wait: " << argv[3] << "\n";
    return 2;
  }
  nrv::BrowserLocation where;
  if (const char* path = std::getenv("AGENT_BROWSER_PATH"); path != nullptr && *path != '\0') {
    where.agent_browser_path = std::filesystem::path(path);
  }
  where.resources_folder = std::filesystem::path(argv[1]);
  // The keeper beside the helpers, as the application runs it: the build tree's own may lie
  // where the user running this cannot reach.
  nrv::set_keeper_program(std::filesystem::path(argv[1]) / "bin" / nrv::kKeeperProgramName);
  where.data_folder = nrv::app_data_folder();
  nrv::RelayOptions options;
  nrv::BrowserConfig browser = nrv::locate_browser(where);
  // A test's own time for a search by name, to stand for a page too large to search in time.
  if (const char* limit = std::getenv("NRV_PROBE_NAME_SEARCH_MS"); limit != nullptr) {
    browser.name_search_limit = std::chrono::milliseconds(std::strtol(limit, nullptr, 10));
  }
  if (const char* glance = std::getenv("NRV_PROBE_LINK_GLANCE_MS"); glance != nullptr) {
    browser.link_download_glance = std::chrono::milliseconds(std::strtol(glance, nullptr, 10));
  }
  if (const char* wait = std::getenv("NRV_PROBE_DOWNLOAD_WAIT_MS"); wait != nullptr) {
    browser.download_wait = std::chrono::milliseconds(std::strtol(wait, nullptr, 10));
  }
  if (const char* large = std::getenv("NRV_PROBE_LARGE_PAGE_ELEMENTS"); large != nullptr) {
    browser.large_page_elements = std::strtoul(large, nullptr, 10);
  }
  options.browser = std::make_shared<const nrv::BrowserConfig>(std::move(browser));

  nrv::RelayTimings timings;
  timings.check_interval = std::chrono::milliseconds(check_ms);
  timings.active_wait = std::chrono::milliseconds(check_ms);
  timings.quiet_wait = std::chrono::milliseconds(check_ms);
  nrv::RelayConfig config{.base_url = *base,
                          .device_id = "device-probe",
                          .label = "Probe machine",
                          .app_version = "0.0.0",
                          .enabled = true,
                          .platform = nrv::Platform::Linux};

  asio::io_context io;
  auto relay = nrv::start_relay(
      io.get_executor(), std::move(config),
      std::make_shared<nrv::test::SignedInHost>("probe-session"),
      std::make_shared<nrv::test::IdleEngine>("The desktop engine is not part of this probe."),
      std::move(options), std::move(timings));
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) {
    relay.state->shutdown.cancel();
    nrv::stop_running_command(*relay.state);
    nrv::restart_polling(*relay.state);
  });
  std::jthread worker([&] { io.run(); });
  io.run();
  return 0;
}
