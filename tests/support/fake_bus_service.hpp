// What the stand-in services on the session bus share: owning their well-known name, exporting
// one object, announcing readiness through a file, and ending when the name is not theirs.
#pragma once

#include <gio/gio.h>

struct FakeBusService {
  const char* program;        // for messages
  const char* bus_name;       // the well-known name to own
  const char* object_path;    // where the one object stands
  const char* introspection;  // its one interface
  GDBusInterfaceMethodCallFunc on_call;
  void* call_data;
  const char* ready_file;  // appears once the name is owned
};

// Serves until the name is lost or the object cannot be exported; returns the exit code (1).
int serve_on_session_bus(const FakeBusService& service);
