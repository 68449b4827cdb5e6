#pragma once

#include <filesystem>

namespace nrv {

// The per-user base folders of the XDG base-directory rules. A variable that is unset, empty or
// not an absolute path counts as unset, as the rules say.
std::filesystem::path home_folder();      // HOME, else the password database
std::filesystem::path xdg_config_home();  // settings: ~/.config
std::filesystem::path xdg_state_home();   // logs: ~/.local/state
std::filesystem::path xdg_data_home();    // data: ~/.local/share

// The application's own folders under them.
std::filesystem::path app_config_folder();  // settings.json, .window-state.json
std::filesystem::path app_log_folder();     // Norvessa.log
std::filesystem::path app_data_folder();    // browser data

}  // namespace nrv
