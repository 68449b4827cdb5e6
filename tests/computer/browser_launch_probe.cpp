// Starts a program the way the private browser is started, then exits at once: the tests watch
// the program outlive its starter.

#include <iostream>
#include <string>
#include <vector>

#include "nrv/computer/browser_system.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  std::vector<std::string> arguments(argv + 2, argv + argc);
  auto system = nrv::make_browser_system(nrv::Platform::Linux);
  auto launched = system->launch_browser(argv[1], arguments);
  if (!launched) {
    std::cout << launched.error() << std::endl;
    return 1;
  }
  return 0;
}
