/*
 * gtest PrintTo overloads for the desktop engine's value types, so a failed EXPECT_EQ prints their
 * fields instead of raw bytes. gtest finds them by argument-dependent lookup, which is why each
 * overload sits in its type's own namespace. The Envelope printer delegates its error to the
 * EnvelopeError printer, and the EngineOutcome printer delegates its image to the EnginePicture
 * printer. Optional members print as "absent", "none" or "?" when unset.
 */
#pragma once

// Readable test failures for the desktop engine's values.

#include <ostream>

#include "engine/desktop_helper.hpp"
#include "nrv/computer/engine_outcome.hpp"
#include "nrv/computer/helper_reply.hpp"

namespace nrv {

inline void PrintTo(const EnvelopeError& error, std::ostream* out) {
  // Quotes a present string and writes "absent" otherwise.
  auto field = [](const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : std::string("absent");
  };
  *out << "{code: " << field(error.code) << ", message: " << field(error.message)
       << ", suggestion: " << field(error.suggestion) << "}";
}

inline void PrintTo(const Envelope& reply, std::ostream* out) {
  *out << "{ok: " << (reply.ok ? reply.ok->dump() : "absent") << ", data: " << reply.data.dump()
       << ", error: ";
  if (reply.error) {
    PrintTo(*reply.error, out);
  } else {
    *out << "absent";
  }
  *out << "}";
}

// Prints the picture's size and only the count of base64 characters, not the data itself.
inline void PrintTo(const EnginePicture& picture, std::ostream* out) {
  *out << "{" << picture.mime_type << " " << (picture.width ? std::to_string(*picture.width) : "?")
       << "x" << (picture.height ? std::to_string(*picture.height) : "?") << ", "
       << picture.base64.size() << " base64 characters}";
}

inline void PrintTo(const EngineOutcome& outcome, std::ostream* out) {
  *out << "{text: \"" << outcome.text << "\", image: ";
  if (outcome.image) {
    PrintTo(*outcome.image, out);
  } else {
    *out << "none";
  }
  *out << ", structured: " << (outcome.structured ? outcome.structured->dump() : "absent")
       << ", is_error: " << outcome.is_error << "}";
}

}  // namespace nrv

namespace nrv::desktop_detail {

// PictureFrame belongs to desktop_detail, so its printer must live in that namespace for gtest to
// find it.
inline void PrintTo(const PictureFrame& frame, std::ostream* out) {
  *out << "{origin " << frame.origin_x << ", " << frame.origin_y << "; scale " << frame.scale
       << "}";
}

}  // namespace nrv::desktop_detail
