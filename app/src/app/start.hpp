#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nrv/framework/app.hpp"
#include "nrv/framework/backend.hpp"
#include "nrv/framework/plugins/single_instance.hpp"

namespace nrv::app {

// What the application hands the framework at start.
struct StartHooks {
  framework::SecondInstanceCallback on_second_instance;  // the single-instance callback
  framework::InvokeHandler dispatch_page_command;        // the page-command handler
  framework::SetupHook setup_app;                        // runs once when the loop is ready
  framework::RunEventHandler on_run_event;               // the exit rules
};

// The single-instance callback, on the main thread: a second launch's arguments go through the
// link-scheme plugin's argument rule; unless one of them is a "norvessa://" link, the main window
// comes forward.
void on_second_launch(const framework::App& app, const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder);

// The hooks the program runs with.
StartHooks application_hooks();

// Only the main window's size and place outlive a run: the label "main", byte for byte.
bool main_window_filter(std::string_view label);

// The ten plugins, in this order: single instance, link scheme, opener, dialog, notification,
// global shortcut, updater, start at login, window state, log.
void register_plugins(framework::AppBuilder& builder,
                      framework::SecondInstanceCallback on_second_instance);

inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;

// Runs the job on a thread of its own named "config" with an 8 MiB stack and waits for it. A
// thread that cannot be made ends the process ("unable to create thread with 8MiB stack").
void run_on_config_thread(const std::function<void()>& job);

// The application context, made on the configuration thread.
framework::AppContext build_context_on_config_thread();

// Assembles the application on the backend and runs it; returns the exit code. A second launch
// returns 0 once it has handed over; a failed build or set-up ends the process.
int run_with(const StartHooks& hooks, std::shared_ptr<framework::Backend> backend);

}  // namespace nrv::app
