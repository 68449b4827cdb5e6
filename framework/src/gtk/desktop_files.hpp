#pragma once

// The XDG desktop files through which Linux desktops learn about the program: the link-scheme
// handler entry and the start-at-login entry. No GTK here.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace nrv::framework::gtk {

// One argument quoted for a desktop file's Exec key (the desktop entry rules' quoting).
std::string desktop_exec_argument(const std::string& argument);

// The handler entry for a link scheme, to be saved as <folder>/<name>.desktop.
std::string scheme_handler_entry(const std::string& scheme, const std::filesystem::path& program);
std::string autostart_entry(const std::string& app_name, const std::filesystem::path& program,
                            const std::vector<std::string>& args);

// Writes $XDG_DATA_HOME/applications/<scheme>-handler.desktop and makes it the default handler
// of x-scheme-handler/<scheme> (through xdg-mime when present, else in mimeapps.list).
std::expected<void, std::string> register_scheme_handler(const std::string& scheme,
                                                         const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart/<app_name>.desktop
std::filesystem::path autostart_file(const std::string& app_name);
std::expected<bool, std::string> autostart_enabled(const std::string& app_name);
std::expected<void, std::string> set_autostart(const std::string& app_name, bool on,
                                               const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

}  // namespace nrv::framework::gtk
