#pragma once

// Owned GLib values: each reference or allocation is given back when its owner goes.

#include <glib-object.h>

#include <memory>

namespace nrv::framework::glib {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct Free {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// A reference to a GObject of ours (not a floating one).
template <class T>
using Owned = std::unique_ptr<T, ObjectUnref>;
using OwnedText = std::unique_ptr<char, Free>;
using OwnedError = std::unique_ptr<GError, ErrorFree>;

}  // namespace nrv::framework::glib
