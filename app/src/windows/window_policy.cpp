/*
 * Gives each window built through attach_window_policy the page script for the app origin and its
 * label, plus the navigation, new-window and download handlers, all bound to that origin, label
 * and kind.
 */
#include "windows/window_policy.hpp"

#include "navigation/navigation_handlers.hpp"
#include "shell/shell.hpp"
#include "windows/downloads.hpp"
#include "windows/new_windows.hpp"
#include "windows/page_script.hpp"

namespace nrv::app {

framework::WindowBuilder attach_window_policy(const framework::App& app,
                                              framework::WindowBuilder builder, WindowKind kind,
                                              const std::string& label) {
  // The origin comes from the Shell state, which must already be in place before any window is
  // built.
  const Origin app_origin = app.state<Shell>()->app_url.origin();
  builder.initialization_script(page_script(app_origin.serialize(), label));
  builder.on_navigation(navigation_handler(app, NavigationState{label, app_origin, kind}));
  builder.on_new_window(new_window_handler(app, NewWindowState{label, app_origin, kind}));
  builder.on_download(download_handler(app));
  return builder;
}

}  // namespace nrv::app
