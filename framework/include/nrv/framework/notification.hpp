/*
 * The content of a desktop notification: its title and body text.
 */
#pragma once

#include <string>

namespace nrv::framework {

struct Notification {
  std::string title;
  std::string body;
};

}  // namespace nrv::framework
