// The backend's process, loop, window making and single-instance claim; see platform_backend.hpp
// for where each other concern lives.

#include "gtk/platform_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "gtk/web_window.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/open_files.hpp"
#include "nrv/framework/platform.hpp"

namespace nrv::framework {
namespace gtk {

namespace {

std::filesystem::path self_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::vector<std::string> self_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) {
    out.push_back(item);
  }
  return out;
}

}  // namespace

GtkBackend::GtkBackend() : main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() = default;

// --- process ---

std::vector<std::string> GtkBackend::process_arguments() { return self_arguments(); }

std::filesystem::path GtkBackend::working_folder() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : path;
}

std::filesystem::path GtkBackend::executable_path() { return self_executable(); }

void GtkBackend::restart_process() { restart_program(executable_path()); }

void GtkBackend::restart_program(const std::filesystem::path& executable) {
  // The new process must find the lock and the socket free.
  instance_.release();
  auto arguments = process_arguments();
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  // The new program finds the limit this one was started with, and raises it itself.
  restore_open_file_limit();
  ::execv(executable.c_str(), argv.data());
  nrv::log_error(kLog, "cannot start the program again: {}", std::strerror(errno));
  std::_Exit(1);
}

// --- the event loop ---

bool GtkBackend::post(std::function<void()> task) {
  if (ended_) {
    return false;
  }
  auto* boxed = new std::function<void()>(std::move(task));
  // Always queued, never run in place (g_main_context_invoke would run it at once on the
  // main thread, inside whatever callback is posting).
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

int GtkBackend::run_loop(std::function<void()> on_ready) {
  main_thread_ = std::this_thread::get_id();
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  // A session's logout sends SIGTERM, a terminal's Ctrl+C SIGINT and its closing SIGHUP: each
  // is taken on the loop, so the application ends in order instead of where it stands. GLib
  // puts the default action back once the last source of a signal goes.
  std::vector<guint> signal_sources;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        number,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkBackend*>(data);
          if (self->observer_ != nullptr) {
            self->observer_->on_end_requested();
          }
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  on_ready();
  if (!quit_code_) {
    g_main_loop_run(loop_.get());
  }
  for (const guint source : signal_sources) {
    g_source_remove(source);
  }
  ended_ = true;
  loop_.reset();
  return quit_code_.value_or(0);
}

void GtkBackend::quit_loop(int code) {
  if (!quit_code_) {
    quit_code_ = code;
  }
  if (loop_ != nullptr) {
    g_main_loop_quit(loop_.get());
  }
}

// --- windows and the application menu ---

std::expected<std::unique_ptr<NativeWindow>, std::string> GtkBackend::create_window(
    const WindowSpec& spec, NativeWindow* owner, WindowObserver& observer) {
  auto* owner_window = dynamic_cast<GtkWebWindow*>(owner);
  GtkWindow* owner_gtk = nullptr;
  if (owner_window != nullptr && !owner_window->destroyed()) {
    owner_gtk = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(owner_window->view())));
  }
  return std::make_unique<GtkWebWindow>(*this, spec, owner_gtk, observer);
}

std::expected<void, std::string> GtkBackend::set_app_menu(const Menu& menu) {
  // Linux keeps menus in the windows: every window built to carry the application menu shows
  // it as its menu bar, those built later included.
  app_menu_ = menu;
  for (auto* window : menu_windows_) {
    window->set_menu_bar(&*app_menu_);
  }
  return {};
}

// --- single instance ---

InstanceRole GtkBackend::claim_single_instance(
    const std::string& identifier, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder,
    std::function<void(std::vector<std::string>, std::filesystem::path)> on_second_launch) {
  auto folders = gtk::instance_folders(identifier);
  if (!folders) {
    // Better two instances than none.
    nrv::log_error(kLog, "single instance: {}", folders.error());
    return InstanceRole::Primary;
  }
  auto claimed = instance_.claim(*folders, identifier);
  if (!claimed) {
    // Without its socket it holds no lock either: a later launch runs as well rather than hand
    // its link to nobody.
    nrv::log_error(kLog,
                   "single instance: {}; running without the lock, so a later launch starts "
                   "another instance",
                   claimed.error());
    return InstanceRole::Primary;
  }
  if (!*claimed) {
    auto sent = gtk::send_hand_over(*folders, identifier, {arguments, working_folder});
    if (!sent) {
      nrv::log_warn(kLog, "single instance: {}", sent.error());
      return InstanceRole::Unreached;
    }
    return InstanceRole::Secondary;
  }
  second_launch_ = std::move(on_second_launch);
  g_unix_fd_add(
      instance_.ready_fd(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<GtkBackend*>(data);
        if (auto hand_over = self->instance_.take_hand_over(); hand_over && self->second_launch_) {
          self->second_launch_(std::move(hand_over->arguments),
                               std::move(hand_over->working_folder));
        }
        return G_SOURCE_CONTINUE;
      },
      this);
  return InstanceRole::Primary;
}

}  // namespace gtk

std::expected<std::shared_ptr<Backend>, std::string> make_platform_backend() {
  // Global shortcuts and window placement need X11; under Wayland run through XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  return std::shared_ptr<Backend>(std::make_shared<gtk::GtkBackend>());
}

}  // namespace nrv::framework
