#pragma once

// One name for an app wherever the helper gives one (list-apps, list-windows, snapshot and the
// --app filter): its desktop entry's name when the entry is known, else the WM_CLASS class, else
// the process name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nrv::desktop {

struct AppIdentity {
  std::string name;
  std::string desktop_id;  // empty when no desktop entry is known
};

// Reads the installed desktop entries at most once per command.
class AppNamer {
 public:
  AppNamer();
  ~AppNamer();
  AppNamer(const AppNamer&) = delete;
  AppNamer& operator=(const AppNamer&) = delete;

  AppIdentity identify(std::optional<std::int64_t> pid, const std::string& wm_instance,
                       const std::string& wm_class);

 private:
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

// The process's name as the kernel keeps it, or empty.
std::string process_name(std::int64_t pid);

}  // namespace nrv::desktop
