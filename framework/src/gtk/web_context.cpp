// The one web context of every window (with its persistent website-data store and the page
// bridge extension) and the built-in files' scheme it serves.

#include <webkit2/webkit2.h>

#include "gtk/downloads.hpp"
#include "gtk/platform_backend.hpp"
#include "gtk/web_extension_folder.hpp"
#include "nrv/base/log.hpp"
#include "nrv/base/xdg.hpp"

namespace nrv::framework::gtk {

// Builds the shared web context on the first call and caches it in context_ for later ones: a
// website-data manager under the application's data folder, cookies kept in SQLite, the page
// bridge extension folder, and the local scheme registered as secure and CORS-enabled, with
// serve_local as its handler. serve_local asks the observer for a built-in file only when the host
// is kLocalHost, then finishes the request with that body, or with an empty 404.
WebKitWebContext* GtkBackend::context() {
  if (context_ != nullptr) {
    return context_.get();
  }
  const auto data = nrv::app_data_folder();
  const auto cache = nrv::app_data_folder() / "cache";
  std::error_code ignored;
  std::filesystem::create_directories(data, ignored);
  // Replacing the mode with owner_all leaves the folder holding cookies and site data to its owner
  // alone; errors are ignored, so a failure leaves the folder as it was.
  std::filesystem::permissions(data, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ignored);
  const GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                   (data / "webkit").c_str(), "base-cache-directory", cache.c_str(), nullptr)));
  context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
  webkit_cookie_manager_set_persistent_storage(cookies, (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  const auto extensions = web_extension_folder(executable_path());
  // A missing extension is only logged: the context is still built and pointed at that folder.
  if (extensions.empty() || !std::filesystem::exists(extensions / "libnrv_page_bridge.so")) {
    nrv::log_error(kLog, "the page bridge extension is missing from {}", extensions.string());
  }
  webkit_web_context_set_web_extensions_directory(context_.get(), extensions.c_str());

  const std::string scheme(kLocalScheme);
  // The handler's data is this backend with no destroy function; serve_local casts it back.
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkBackend::serve_local,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  watch_downloads(context_.get());
  return context_.get();
}

void GtkBackend::serve_local(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackend*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<LocalResponse> answer;
  // An address that does not parse leaves answer empty and so gets a 404.
  if (const GUriPtr parsed{g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)}) {
    const char* host = g_uri_get_host(parsed.get());
    if (host != nullptr && std::string_view(host) == kLocalHost && backend->observer_ != nullptr) {
      const std::string_view asked = g_uri_get_path(parsed.get());
      // An empty path becomes "/", and any query goes back on after '?', so path /index.html with
      // query a=1 asks for "/index.html?a=1".
      std::string path(asked.empty() ? std::string_view("/") : asked);
      if (const char* query = g_uri_get_query(parsed.get())) {
        path.push_back('?');
        path.append(query);
      }
      answer = backend->observer_->serve_builtin_file(path);
    }
  }
  std::vector<std::uint8_t> body;
  std::string media_type = "text/plain";
  if (answer) {
    body = std::move(answer->body);
    media_type = answer->media_type;
  }
  // The body moves to the heap so the bytes point at its data without a copy; the free function
  // deletes the vector when the bytes are released.
  auto* kept = new std::vector<std::uint8_t>(std::move(body));
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      kept->data(), kept->size(),
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, kept));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  // With no answer the response is a 404 with an empty text/plain body.
  webkit_uri_scheme_response_set_status(response.get(), answer ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer && answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                answer->content_security_policy->c_str());
  }
  // Every response of the scheme, found or not, carries no-store.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace nrv::framework::gtk
