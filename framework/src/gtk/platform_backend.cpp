#include "nrv/framework/platform.hpp"

namespace nrv::framework {

// Stands until the GTK/WebKitGTK backend lands: the program then says why it cannot start.
std::expected<std::shared_ptr<Backend>, std::string> make_platform_backend() {
  return std::unexpected(std::string("this build has no window backend"));
}

}  // namespace nrv::framework
