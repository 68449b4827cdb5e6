#pragma once

#include <optional>
#include <string_view>

#include "nrv/computer/url.hpp"

namespace nrv::app {

// Where an address may go, judged against the web app's origin.
enum class NavTarget {
  SameOrigin,  // the app's own origin: stays in the window
  InApp,       // an https page of another origin that still loads in the window (payments, sign-in)
  Browser,     // a web page for the system's default browser
  System,      // a mail, phone or text-message link for the system's handler
  Refused,     // anything else
};

// The kind of window a navigation handler serves; only Quick ask changes the rules.
enum class WindowKind { Main, QuickAsk, Child };

// Hosts named by their owners: the payment pages load inside the window, as do the sign-in pages
// of the identity services the web app offers.
inline constexpr std::string_view kStripeDomain = "stripe.com";
inline constexpr std::string_view kClerkDevDomain = "accounts.dev";
inline constexpr std::string_view kClerkDomain = "clerk.com";
inline constexpr std::string_view kSignInHosts[] = {
    "github.com",
    "appleid.apple.com",
    "accounts.google.com",
    "login.microsoftonline.com",
};

// Quick ask keeps only the chat pages; every other page of the app goes to the main window.
inline constexpr std::string_view kQuickAskChatPath = "/dashboard/task-engine/chat";

// Whether a host (as a URL writes it) is a sign-in host for an app on `app_host` (absent when
// the app's origin is opaque). Exact byte comparisons of host texts throughout.
bool is_sign_in_host(std::string_view host, std::optional<std::string_view> app_host);

// The class of `target` for an app on `app_origin`. `current_page` is the page on whose behalf
// the address is asked about (new windows only): a page on the payment host lets any https
// address load in the window. No side effects.
NavTarget classify_navigation(const Url& target, const Origin& app_origin,
                              const Url* current_page = nullptr);

// Whether an address that was refused may still load in place: data, blob and about addresses and
// the built-in pages (by their scheme or their host).
bool refused_but_loads(const Url& target);

// Whether a page that finished loading is the app's sign-in or sign-up page: the path is
// "/sign-in" or "/sign-up", alone or followed by a slash.
bool is_sign_in_path(std::string_view path);

// Whether the path keeps a navigation in the Quick ask window: a plain prefix test.
bool stays_in_quick_ask(std::string_view path);

}  // namespace nrv::app
