#pragma once

#include <expected>
#include <memory>
#include <string>

#include "nrv/framework/backend.hpp"

namespace nrv::framework {

// The backend of the platform the program runs on (nrv_framework_gtk).
std::expected<std::shared_ptr<Backend>, std::string> make_platform_backend();

}  // namespace nrv::framework
