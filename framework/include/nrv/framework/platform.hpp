#pragma once

#include <expected>
#include <memory>
#include <string>

#include "nrv/framework/backend.hpp"

namespace nrv::framework {

// Whether the platform's display can be opened; why not, when it cannot. Asked before the
// backend is made, which needs the display.
std::expected<void, std::string> check_display();

// The backend of the platform the program runs on (nrv_framework_gtk).
std::expected<std::shared_ptr<Backend>, std::string> make_platform_backend();

}  // namespace nrv::framework
