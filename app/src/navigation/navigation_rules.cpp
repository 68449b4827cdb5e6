/*
 * Decides where an address may go by comparing its scheme and host with the app's origin.
 * classify_navigation applies the rules in a fixed order: same origin, then local host, system
 * schemes, plain http, non-https, the payment domain, a payment current page, and finally sign-in
 * hosts. Anything left over goes to the browser. The remaining helpers judge refused addresses,
 * sign-in paths and Quick ask paths with plain text tests.
 */
#include "navigation/navigation_rules.hpp"

#include "nrv/framework/builtin_files.hpp"

namespace nrv::app {

namespace {

// Only true subdomains match: "a.example.com" against "example.com" is true, while
// "badexample.com" and "example.com" itself are false.
bool ends_with_dot_domain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  return host == domain || ends_with_dot_domain(host, domain);
}

// The text after the second-to-last dot: the last two labels (the whole host with one dot).
std::string_view last_two_labels(std::string_view host) {
  // For "a.b.example.com" this yields "example.com"; "example.com" and ".com" come back whole.
  const auto last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) {
    return host;
  }
  const auto before = host.rfind('.', last - 1);
  return before == std::string_view::npos ? host : host.substr(before + 1);
}

bool is_local_host(const Url& url) { return url.hostname() == framework::kLocalHost; }

}  // namespace

bool is_sign_in_host(std::string_view host, std::optional<std::string_view> app_host) {
  // A sibling of the app's host counts as a sign-in host: "auth.example.com" for an app on
  // "app.example.com" (both give "example.com"). Both hosts need a dot, so a bare "localhost"
  // never matches this way.
  if (app_host && app_host->find('.') != std::string_view::npos &&
      host.find('.') != std::string_view::npos &&
      last_two_labels(host) == last_two_labels(*app_host)) {
    return true;
  }
  // Only subdomains of these identity domains match here, never the bare domains.
  if (ends_with_dot_domain(host, kClerkDevDomain) || ends_with_dot_domain(host, kClerkDomain)) {
    return true;
  }
  for (const auto known : kSignInHosts) {
    if (host == known) {
      return true;
    }
  }
  return false;
}

NavTarget classify_navigation(const Url& target, const Origin& app_origin,
                              const Url* current_page) {
  if (same_origin(target.origin(), app_origin)) {
    return NavTarget::SameOrigin;
  }
  // An app served from the local host is already caught above; any other address on it is refused,
  // whatever its scheme.
  if (!target.hostname().empty() && is_local_host(target)) {
    return NavTarget::Refused;
  }
  const auto scheme = target.scheme();
  if (scheme == "mailto" || scheme == "tel" || scheme == "sms") {
    return NavTarget::System;
  }
  // Plain http of another origin always goes to the browser and is never kept in the window.
  if (scheme == "http") {
    return NavTarget::Browser;
  }
  // Data, blob and about addresses land here; refused_but_loads then decides whether they still
  // load.
  if (scheme != "https") {
    return NavTarget::Refused;
  }
  const auto host = target.hostname();
  if (is_domain_or_subdomain(host, kStripeDomain)) {
    return NavTarget::InApp;
  }
  // A target reached from a page on the payment domain stays in the window whatever its https
  // host.
  if (current_page != nullptr && current_page->scheme() == "https" &&
      !current_page->hostname().empty() &&
      is_domain_or_subdomain(current_page->hostname(), kStripeDomain)) {
    return NavTarget::InApp;
  }
  std::optional<std::string_view> app_host;
  // An opaque origin has no host, so only the fixed identity lists apply.
  if (!app_origin.is_opaque()) {
    app_host = app_origin.host();
  }
  if (is_sign_in_host(host, app_host)) {
    return NavTarget::InApp;
  }
  return NavTarget::Browser;
}

bool refused_but_loads(const Url& target) {
  const auto scheme = target.scheme();
  if (scheme == "data" || scheme == "blob" || scheme == "about" ||
      scheme == framework::kLocalScheme) {
    return true;
  }
  return !target.hostname().empty() && is_local_host(target);
}

bool is_sign_in_path(std::string_view path) {
  // "/sign-in" and "/sign-in/x" match; "/sign-inx" does not.
  for (const std::string_view page : {"/sign-in", "/sign-up"}) {
    if (path == page ||
        (path.starts_with(page) && path.size() > page.size() && path[page.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool stays_in_quick_ask(std::string_view path) { return path.starts_with(kQuickAskChatPath); }

}  // namespace nrv::app
