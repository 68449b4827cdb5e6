#pragma once

// Owning wrappers of the GLib values the helper receives: object references, strings, errors
// and arrays are released by their holder, never by hand.

#include <memory>

#include <glib-object.h>

namespace nrv::desktop {

struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectRelease>;

struct GFreeRelease {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeRelease>;

struct GErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorRelease>;

struct GArrayRelease {
  void operator()(GArray* array) const { g_array_free(array, TRUE); }
};
using GArrayPtr = std::unique_ptr<GArray, GArrayRelease>;

struct GListRelease {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using GObjectListPtr = std::unique_ptr<GList, GListRelease>;

// Receives a GError out-parameter and owns what was put there.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  ~ErrorSlot() {
    if (raw_ != nullptr) {
      g_error_free(raw_);
    }
  }
  explicit operator bool() const { return raw_ != nullptr; }
  const char* message() const { return raw_ != nullptr ? raw_->message : ""; }
  void clear() {
    if (raw_ != nullptr) {
      g_error_free(raw_);
      raw_ = nullptr;
    }
  }

 private:
  GError* raw_ = nullptr;
};

}  // namespace nrv::desktop
