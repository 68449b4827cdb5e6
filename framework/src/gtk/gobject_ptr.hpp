#pragma once

// Owning handles for what GLib, GObject and cairo hand out: each releases its object once, when
// it goes, so no path through the backend (an early return included) forgets a reference or
// releases one twice.
//
//   GObjectPtr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_new(...)));
//   GErrorPtr error;
//   if (!g_app_info_launch_default_for_uri(uri, nullptr, out_ptr(error))) { ... error->message ...
//   }

#include <cairo.h>
#include <glib-object.h>

#include <memory>
#include <string>

namespace nrv::framework::gtk {

// A deleter that calls one C release function.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* object) const noexcept {
    Release(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, Releaser<&g_object_unref>>;
// A string (or any block) the caller must g_free.
using GCharPtr = std::unique_ptr<gchar, Releaser<&g_free>>;
using GErrorPtr = std::unique_ptr<GError, Releaser<&g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, Releaser<&g_bytes_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, Releaser<&g_variant_unref>>;
using GUriPtr = std::unique_ptr<GUri, Releaser<&g_uri_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Releaser<&g_main_loop_unref>>;
using CairoRegionPtr = std::unique_ptr<cairo_region_t, Releaser<&cairo_region_destroy>>;

// Takes a new object whose reference is floating (a fresh widget): the handle owns a full one.
template <class T>
GObjectPtr<T> adopt_floating(T* object) {
  g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> add_ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// Hands a C function's `T**` out-parameter to an owning handle: the handle takes what the
// function stored when the full expression ends.
template <class T, class Deleter>
class OutParam {
 public:
  explicit OutParam(std::unique_ptr<T, Deleter>& owner) noexcept : owner_(owner) {}
  ~OutParam() { owner_.reset(raw_); }
  OutParam(const OutParam&) = delete;
  OutParam& operator=(const OutParam&) = delete;
  operator T**() noexcept { return &raw_; }

 private:
  std::unique_ptr<T, Deleter>& owner_;
  T* raw_ = nullptr;
};

template <class T, class Deleter>
OutParam<T, Deleter> out_ptr(std::unique_ptr<T, Deleter>& owner) noexcept {
  return OutParam<T, Deleter>(owner);
}

// The text of a GError, or a stand-in when the call failed without one.
inline std::string error_text(const GErrorPtr& error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

}  // namespace nrv::framework::gtk
