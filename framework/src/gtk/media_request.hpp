#pragma once

#include "nrv/framework/window.hpp"

namespace nrv::framework::gtk {

// The kind of a page's request for media capture, from what it asks to capture. Only a request
// for audio alone is the microphone: one that also asks for the screen (display capture) must
// not pass as a microphone request.
constexpr PermissionKind user_media_kind(bool audio, bool video, bool display) {
  if (display) {
    return PermissionKind::Other;
  }
  if (video) {
    return PermissionKind::Camera;
  }
  return audio ? PermissionKind::Microphone : PermissionKind::Other;
}

}  // namespace nrv::framework::gtk
