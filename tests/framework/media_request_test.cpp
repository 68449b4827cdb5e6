// The kind the GTK backend gives a page's media-capture request before the window's permission
// handler judges it: only audio alone counts as the microphone.

#include <gtest/gtest.h>

#include "gtk/media_request.hpp"

namespace nrv::framework::gtk {
namespace {

TEST(UserMediaKind, OnlyAudioAloneIsTheMicrophone) {
  struct Case {
    bool audio;
    bool video;
    bool display;
    PermissionKind kind;
  };
  const Case cases[] = {
      {true, false, false, PermissionKind::Microphone},
      {false, true, false, PermissionKind::Camera},
      {true, true, false, PermissionKind::Camera},
      // Screen capture, with or without its sound, is neither the microphone nor the camera.
      {false, false, true, PermissionKind::Other},
      {true, false, true, PermissionKind::Other},
      {true, true, true, PermissionKind::Other},
      {false, false, false, PermissionKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_media_kind(c.audio, c.video, c.display), c.kind)
        << "audio " << c.audio << " video " << c.video << " display " << c.display;
  }
}

}  // namespace
}  // namespace nrv::framework::gtk
