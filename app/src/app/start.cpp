/*
 * Assembles and runs the application. run_with takes a backend, registers the plugins in a fixed
 * order, installs the page-command handler and set-up hook, builds the app context on a dedicated
 * large-stack thread, then builds the app and runs its event loop. The hooks it installs come from
 * application_hooks. Build and run failures end the process through fatal, except a build error
 * that carries its own exit code, which is returned.
 */
#include "app/start.hpp"

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

#include "bridge/page_commands.hpp"
#include "config/builtin_config.hpp"
#include "config/builtin_files.hpp"
#include "links/link_routing.hpp"
#include "nrv/framework/plugins/autostart.hpp"
#include "nrv/framework/plugins/deep_link.hpp"
#include "nrv/framework/plugins/dialog.hpp"
#include "nrv/framework/plugins/global_shortcut.hpp"
#include "nrv/framework/plugins/log.hpp"
#include "nrv/framework/plugins/notification.hpp"
#include "nrv/framework/plugins/opener.hpp"
#include "nrv/framework/plugins/updater.hpp"
#include "nrv/framework/plugins/window_state.hpp"
#include "setup/run_event.hpp"
#include "setup/setup_app.hpp"
#include "shell/fatal.hpp"
#include "windows/main_window.hpp"

namespace nrv::app {

void on_second_launch(const framework::App& app, const std::vector<std::string>& arguments,
                      const std::filesystem::path& working_folder) {
  // Both actions capture app by reference, so they must not be kept past this call; the deep-link
  // action copies the span into the vector the plugin takes.
  const SecondLaunchActions actions{
      .apply_argument_rule =
          [&app](std::span<const std::string> args) {
            // A matching link is emitted as the link event, whose listener (registered during
            // set-up) shows its path.
            app.state<framework::DeepLinkPlugin>()->handle_arguments(
                std::vector<std::string>(args.begin(), args.end()));
          },
      .show_main_window = [&app] { show_main_window(app); },
  };
  on_second_instance(arguments, working_folder, actions);
}

StartHooks application_hooks() {
  StartHooks hooks;
  hooks.on_second_instance = on_second_launch;
  hooks.dispatch_page_command = dispatch_page_command;
  hooks.setup_app = [](framework::App& app) { return setup_app(app); };
  hooks.on_run_event = on_run_event;
  return hooks;
}

bool main_window_filter(std::string_view label) { return label == "main"; }

void register_plugins(framework::AppBuilder& builder,
                      framework::SecondInstanceCallback on_second_instance) {
  using namespace framework;
  // Plugins are added in the order written. Start at login gets no extra arguments and no option
  // value; window state saves every state kind to ".window-state.json" for windows passing
  // main_window_filter.
  builder.plugin(std::make_shared<SingleInstancePlugin>(std::move(on_second_instance)))
      .plugin(std::make_shared<DeepLinkPlugin>())
      .plugin(std::make_shared<OpenerPlugin>())
      .plugin(std::make_shared<DialogPlugin>())
      .plugin(std::make_shared<NotificationPlugin>())
      .plugin(std::make_shared<GlobalShortcutPlugin>())
      .plugin(std::make_shared<UpdaterPlugin>())
      .plugin(std::make_shared<AutostartPlugin>(std::vector<std::string>{}, std::nullopt))
      .plugin(std::make_shared<WindowStatePlugin>(
          WindowStateSettings{".window-state.json", kStateAll, main_window_filter}))
      .plugin(std::make_shared<LogPlugin>(LogPluginSettings{
          nrv::LogLevel::Info, {LogTarget::stdout_target(), LogTarget::log_dir()}}));
}

void run_on_config_thread(const std::function<void()>& job) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStackBytes);
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        pthread_setname_np(pthread_self(), "config");
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&job));
  // A thread keeps no tie to its attribute object, so it can be destroyed right after creation,
  // whether or not creation failed.
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(failed)));
  }
  pthread_join(thread, nullptr);
}

framework::AppContext build_context_on_config_thread() {
  std::optional<framework::AppContext> context;
  // The join inside run_on_config_thread orders the job's write of context before the read below.
  run_on_config_thread([&] { context = generated_context(embedded_assets()); });
  return std::move(*context);
}

int run_with(const StartHooks& hooks, std::shared_ptr<framework::Backend> backend) {
  framework::AppBuilder builder(std::move(backend));
  register_plugins(builder, hooks.on_second_instance);
  builder.invoke_handler(hooks.dispatch_page_command).setup(hooks.setup_app);
  auto context = build_context_on_config_thread();
  auto application = std::move(builder).build(std::move(context));
  if (!application) {
    // An error with an exit code, such as a second launch that handed over, returns that code
    // instead of ending the process.
    if (application.error().exit_code) {
      return *application.error().exit_code;
    }
    fatal(fmt::format("error while building Norvessa: {}", application.error().message));
  }
  auto code = std::move(*application).run(hooks.on_run_event);
  if (!code) {
    fatal(code.error());
  }
  return *code;
}

}  // namespace nrv::app
