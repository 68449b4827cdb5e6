#include "gtk/downloads.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "gtk/gobject_ptr.hpp"
#include "gtk/platform_backend.hpp"
#include "gtk/web_window.hpp"
#include "nrv/base/file_names.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/unique_fd.hpp"
#include "nrv/base/xdg.hpp"

namespace nrv::framework::gtk {

std::expected<std::filesystem::path, std::string> reserve_download_file(
    const std::filesystem::path& folder, std::string name) {
  if (name.empty() || name == "." || name == "..") {
    name = "download";
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  for (std::size_t attempt = 0; attempt < nrv::kDownloadNameAttempts; ++attempt) {
    const auto path = folder / nrv::download_name_candidate(name, attempt);
    const nrv::UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (file) {
      return path;
    }
    if (errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return std::unexpected(std::string("no free file name"));
}

namespace {

// Where a download's events go, kept on the download itself from its start until its end is
// reported. It holds what the framework needs to handle the download, not the window, which
// may be closed (and released) while the download runs.
constexpr const char* kObserverKey = "nrv-download-observer";
using HeldObserver = std::shared_ptr<DownloadObserver>;

DownloadObserver* observer_of(WebKitDownload* download) {
  const auto* held =
      static_cast<const HeldObserver*>(g_object_get_data(G_OBJECT(download), kObserverKey));
  return held != nullptr ? held->get() : nullptr;
}

// Takes the observer off the download: its end is reported once.
HeldObserver take_observer(WebKitDownload* download) {
  std::unique_ptr<HeldObserver> held(
      static_cast<HeldObserver*>(g_object_steal_data(G_OBJECT(download), kObserverKey)));
  return held != nullptr ? std::move(*held) : nullptr;
}

// Lets go of an observer on a later turn of the loop: it may hold the last reference on the
// closed window it came from, whose web view must not go inside WebKit's own callback.
void release_later(HeldObserver observer) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
      new HeldObserver(std::move(observer)),
      [](gpointer held) { delete static_cast<HeldObserver*>(held); });
}

std::string request_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  return request != nullptr ? webkit_uri_request_get_uri(request) : "";
}

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer) {
  DownloadObserver* observer = observer_of(d);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  event.url = request_url(d);
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder =
      downloads != nullptr ? downloads : (nrv::home_folder() / "Downloads");
  // Only the base name of what the page proposes; a file already there is kept.
  auto reserved = reserve_download_file(
      folder, std::filesystem::path(suggested != nullptr ? suggested : "").filename().string());
  if (!reserved) {
    nrv::log_warn(kLog, "download {}: {}", event.url, reserved.error());
    webkit_download_cancel(d);
    return TRUE;
  }
  event.destination = *reserved;
  const bool allowed = observer != nullptr && observer->on_download(event);
  // This API takes and gives file URIs.
  const GCharPtr uri(allowed ? g_filename_to_uri(event.destination.c_str(), nullptr, nullptr)
                             : nullptr);
  const bool into_reserved = event.destination == *reserved;
  if (uri == nullptr || !into_reserved) {
    // The reserved name is not used: free it again (it is still empty).
    std::error_code unused;
    std::filesystem::remove(*reserved, unused);
  }
  if (uri == nullptr) {
    webkit_download_cancel(d);
    return TRUE;
  }
  // WebKit writes into the file that reserved the name; a place the handler chose instead is
  // never overwritten.
  webkit_download_set_allow_overwrite(d, into_reserved ? TRUE : FALSE);
  webkit_download_set_destination(d, uri.get());
  return TRUE;
}

void finish(WebKitDownload* d, bool success) {
  HeldObserver observer = take_observer(d);
  if (observer == nullptr) {
    return;
  }
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Finished;
  event.url = request_url(d);
  if (const char* destination = webkit_download_get_destination(d)) {
    if (const GCharPtr path{g_filename_from_uri(destination, nullptr, nullptr)}) {
      event.path = std::filesystem::path(path.get());
    } else {
      event.path = std::filesystem::path(destination);
    }
  }
  event.success = success;
  if (!success && event.path) {
    // The empty file that reserved the name, when WebKit left it behind.
    std::error_code left;
    if (std::filesystem::is_regular_file(*event.path, left) &&
        std::filesystem::file_size(*event.path, left) == 0) {
      std::filesystem::remove(*event.path, left);
    }
  }
  (void)observer->on_download(event);
  release_later(std::move(observer));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* window = view != nullptr
                     ? static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), "nrv-window"))
                     : nullptr;
  HeldObserver observer = window != nullptr && window->observer() != nullptr
                              ? window->observer()->on_download_started()
                              : nullptr;
  if (observer == nullptr) {
    webkit_download_cancel(download);
    return;
  }
  g_object_set_data_full(G_OBJECT(download), kObserverKey, new HeldObserver(std::move(observer)),
                         [](gpointer held) { delete static_cast<HeldObserver*>(held); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), nullptr);
  g_signal_connect(download, "finished",
                   G_CALLBACK(+[](WebKitDownload* d, gpointer) { finish(d, true); }), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     // "finished" follows "failed": report the failure once.
                     finish(d, false);
                   }),
                   nullptr);
}

}  // namespace

void watch_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), nullptr);
}

}  // namespace nrv::framework::gtk
