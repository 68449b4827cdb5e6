// Global shortcuts through keybinder (X11 key grabs).

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <map>

#include "gtk/platform_backend.hpp"

namespace nrv::framework::gtk {

// Builds keybinder's key string from the accelerator and binds it. The boxed handler is the
// callback's data, so it must outlive the binding.
std::expected<void, std::string> GtkBackend::register_global_shortcut(
    const Accelerator& accelerator, std::function<void(bool pressed)> handler) {
  // keybinder is set up once per process, on the first registration by any backend.
  static bool initialised = false;
  if (!initialised) {
    keybinder_init();
    initialised = true;
  }
  // Modifiers always go in the order Control, Alt, Shift, Super. For example, Control+Shift with
  // "K" becomes "<Control><Shift>k".
  std::string keystring;
  if (accelerator.modifiers & Accelerator::Control) keystring += "<Control>";
  if (accelerator.modifiers & Accelerator::Alt) keystring += "<Alt>";
  if (accelerator.modifiers & Accelerator::Shift) keystring += "<Shift>";
  if (accelerator.modifiers & Accelerator::Super) keystring += "<Super>";
  std::string key = accelerator.key;
  // Only names that differ from the X keysym names are mapped; others, such as "F5", pass through
  // unchanged.
  static const std::map<std::string, std::string> names = {
      {"Enter", "Return"},   {"Escape", "Escape"},      {"Backspace", "BackSpace"},
      {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}, {"Space", "space"}};
  if (const auto found = names.find(key); found != names.end()) {
    key = found->second;
  } else if (key.size() == 1) {
    // A single character becomes its lowercase keysym name, so "K" gives "k". A character GDK has
    // no name for stays as it is.
    const guint value = gdk_unicode_to_keyval(static_cast<guint32>(key[0]));
    const char* name = gdk_keyval_name(gdk_keyval_to_lower(value));
    if (name != nullptr) {
      key = name;
    }
  }
  keystring += key;
  auto* boxed = new std::function<void(bool)>(std::move(handler));
  // keybinder reports presses only; a release is reported right after, so a handler that acts
  // on either sees one of each.
  if (!keybinder_bind_full(
          keystring.c_str(),
          +[](const char*, void* data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            (*callback)(true);
            (*callback)(false);
          },
          boxed, nullptr)) {
    // The binding failed, so keybinder never took the handler; it is freed here.
    delete boxed;
    return std::unexpected(fmt::format("{} is already registered", accelerator_text(accelerator)));
  }
  // The backend keeps the pointer that keybinder calls into.
  shortcut_handlers_.push_back(boxed);
  return {};
}

}  // namespace nrv::framework::gtk
