#include <cstdio>

#include "nrv/base/log.hpp"
#include "nrv/base/product.hpp"
#include "nrv/base/xdg.hpp"

int main() {
  nrv::init_logger({.folder = nrv::app_log_folder()});
  nrv::log_info("norvessa_desktop_lib", "{} {} starting", nrv::kProductName, NRV_VERSION);
  // The window shell grows on this entry; until it lands the program only proves its logging.
  std::puts("Norvessa desktop: the window shell is not part of this build yet.");
  return 0;
}
