/*
 * Declares at run time which framework commands pages may call. It builds three capabilities, each
 * limited to windows by label or label pattern and granted to the app URL's origin and to local
 * pages, then hands them one at a time to the app's permission authority.
 */
#include "app/runtime_capabilities.hpp"

namespace nrv::app {

std::string app_origin_pattern(const Url& app_url) { return app_url.origin().serialize() + "/*"; }

std::vector<framework::RuntimeCapability> runtime_capabilities(const Url& app_url) {
  const std::string pattern = app_origin_pattern(app_url);
  // Every capability made here gets the same single remote pattern and is marked local; only the
  // identifier, the window labels and the permissions differ between the three.
  auto capability = [&](std::string identifier, std::vector<std::string> windows,
                        std::vector<std::string> permissions) {
    framework::RuntimeCapability made;
    made.identifier = std::move(identifier);
    made.remote_urls = {pattern};
    made.local = true;
    made.windows = std::move(windows);
    made.permissions = std::move(permissions);
    return made;
  };
  return {
      capability("app-origin", {"main", "quick-ask", "child-*", "popup-*"},
                 {"core:event:allow-listen", "core:event:allow-unlisten", "allow-computer-status",
                  "allow-computer-set-enabled", "allow-computer-set-allow-phone-calls",
                  "allow-computer-request-permission", "allow-computer-relaunch",
                  "allow-computer-session", "allow-voice-request", "allow-voice-state",
                  "allow-wake-word-status", "allow-wake-word-set-enabled"}),
      capability("app-origin-quick-ask", {"quick-ask"}, {"allow-quick-ask-hide"}),
      capability("app-origin-voice", {"voice"},
                 {"allow-voice-overlay-ready", "allow-voice-overlay-publish",
                  "allow-voice-overlay-navigate", "allow-voice-overlay-attest",
                  "allow-voice-overlay-layout", "core:event:allow-listen",
                  "core:event:allow-unlisten", "core:window:allow-start-dragging"}),
  };
}

std::expected<void, std::string> add_runtime_capabilities(const framework::App& app,
                                                          const Url& app_url) {
  // The capabilities are rebuilt from the URL on each call, so the pattern always matches the URL
  // passed in.
  for (const auto& capability : runtime_capabilities(app_url)) {
    auto added = app.permissions().resolve_capability(capability);
    // Returning at the first failure leaves the capabilities after it unresolved; the error
    // reaches the caller unchanged.
    if (!added) {
      return added;
    }
  }
  return {};
}

}  // namespace nrv::app
