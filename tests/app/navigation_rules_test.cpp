/*
 * Table tests for the navigation rules: each row gives the app's address, a target address and
 * sometimes the page the navigation starts from, and checks the NavTarget that classify_navigation
 * picks. Smaller tests cover the sign-in host and path checks, the Quick ask path prefix, and
 * which refused addresses refused_but_loads still reports as loading.
 */
#include <gtest/gtest.h>

#include "navigation/navigation_rules.hpp"

namespace nrv::app {
namespace {

// Parses a test address and records a failure that names the text when it does not parse, so every
// literal in the tables below is expected to be a valid Url.
Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

// Turns a verdict into its name, so EXPECT_STREQ prints readable verdicts on a mismatch instead of
// enum integers; "?" covers any value outside the five cases.
const char* name(NavTarget target) {
  switch (target) {
    case NavTarget::SameOrigin:
      return "SameOrigin";
    case NavTarget::InApp:
      return "InApp";
    case NavTarget::Browser:
      return "Browser";
    case NavTarget::System:
      return "System";
    case NavTarget::Refused:
      return "Refused";
  }
  return "?";
}

// One table row: the app's address, the requested target, the expected verdict and, when non-null,
// the page the navigation leaves; rows that leave out current get nullptr from the default member
// initializer.
struct Case {
  const char* app;
  const char* target;
  NavTarget expected;
  const char* current = nullptr;
};

TEST(ClassifyNavigation, Table) {
  using enum NavTarget;
  // Two app addresses: an https origin on a dotted host, and an http origin on a host without a
  // dot that uses a non-default port.
  const char* app = "https://app.norvessa.ai/dashboard";
  const char* dev = "http://devbox:3000/dashboard";
  // Rows with a fourth address test the from-page rule: leaving an https payment page lets an
  // https target stay in the app, while an http payment page or an http target goes to the
  // browser.
  const Case cases[] = {
      // the app's own origin, the default port written out or not
      {app, "https://app.norvessa.ai/dashboard/settings?x=1#y", SameOrigin},
      {app, "https://app.norvessa.ai:443/other", SameOrigin},
      {app, "https://APP.norvessa.ai/", SameOrigin},
      {app, "blob:https://app.norvessa.ai/0d1c6a2e-1", SameOrigin},
      // same host, other port: the same parent domain over https, the browser over http
      {app, "https://app.norvessa.ai:8443/", InApp},
      {app, "http://app.norvessa.ai/", Browser},
      {dev, "https://devbox:3001/", Browser},
      {dev, "http://devbox:3000/x", SameOrigin},
      // the same parent domain (the last two labels)
      {app, "https://auth.norvessa.ai/sign-in", InApp},
      {app, "https://norvessa.ai/", InApp},
      {app, "http://auth.norvessa.ai/", Browser},
      {app, "https://auth.norvessa.ai./", Browser},  // a trailing dot is another text
      // payments
      {app, "https://stripe.com/", InApp},
      {app, "https://checkout.stripe.com/c/pay", InApp},
      {app, "http://checkout.stripe.com/", Browser},
      {app, "https://notstripe.com/", Browser},
      {app, "https://example.org/", InApp, "https://checkout.stripe.com/pay"},
      {app, "https://example.org/", Browser, "http://checkout.stripe.com/pay"},
      {app, "http://example.org/", Browser, "https://checkout.stripe.com/pay"},
      // sign-in services
      {app, "https://sweet-fox-1.clerk.accounts.dev/sign-in", InApp},
      {app, "https://accounts.dev/", Browser},
      {app, "https://clerk.clerk.com/", InApp},
      {app, "https://clerk.com/", Browser},
      {app, "https://github.com/login/oauth", InApp},
      {app, "https://gist.github.com/", Browser},
      {app, "https://appleid.apple.com/auth", InApp},
      {app, "https://accounts.google.com/o/oauth2", InApp},
      {app, "https://login.microsoftonline.com/common", InApp},
      {dev, "https://github.com/", InApp},
      {dev, "https://devbox.example.com/", Browser},
      // the system's handlers
      {app, "mailto:help@norvessa.ai", System},
      {app, "tel:+15551234", System},
      {app, "sms:+15551234", System},
      // everything else
      {app, "https://example.com/", Browser},
      {app, "http://example.com/", Browser},
      {app, "file:///etc/passwd", Refused},
      {app, "ftp://example.com/", Refused},
      {app, "ws://app.norvessa.ai/", Refused},
      {app, "data:text/html,hi", Refused},
      {app, "about:blank", Refused},
      {app, "javascript:alert(1)", Refused},
      // the built-in files' host, whatever the scheme
      {app, "nrv://files.invalid/offline.html", Refused},
      {app, "https://files.invalid/offline.html", Refused},
      {app, "http://files.invalid/", Refused},
      // an app on an address without a dot: IPv6
      {"http://[::1]:8080/", "https://[::2]/", Browser},
      {"http://[::1]:8080/", "http://[::1]:8080/a", SameOrigin},
  };
  // Each row parses its addresses again; classify_navigation gets only the app's origin, and
  // current as a pointer that is null when the row has none.
  for (const auto& c : cases) {
    const Url app_url = url(c.app);
    std::optional<Url> current;
    if (c.current != nullptr) {
      current = url(c.current);
    }
    // Names are compared instead of enum values so a failure prints both verdicts, then the
    // target, the app and, when present, the page left.
    EXPECT_STREQ(
        name(classify_navigation(url(c.target), app_url.origin(), current ? &*current : nullptr)),
        name(c.expected))
        << c.target << " for " << c.app << (c.current ? " from " : "")
        << (c.current ? c.current : "");
  }
}

// Each tuple is a host, the app's host or none, and whether is_sign_in_host accepts it; the rows
// show a parent-domain match needs a dotted app host (localhost never matches), and fixed hosts
// must match as written, so uppercase, a www prefix or a trailing dot all fail.
TEST(SignInHost, Rules) {
  const std::tuple<const char*, std::optional<std::string_view>, bool> cases[] = {
      {"auth.norvessa.ai", "app.norvessa.ai", true}, {"norvessa.ai", "app.norvessa.ai", true},
      {"norvessa.ai", "norvessa.ai", true},          {"auth.norvessa.ai", "localhost", false},
      {"auth.norvessa.ai", std::nullopt, false},     {"localhost", "localhost", false},
      {"x.accounts.dev", std::nullopt, true},        {"accounts.dev", std::nullopt, false},
      {"a.clerk.com", std::nullopt, true},           {"github.com", std::nullopt, true},
      {"GITHUB.com", std::nullopt, false},           {"www.github.com", std::nullopt, false},
      {"github.com.", std::nullopt, false},
  };
  for (const auto& [host, app_host, expected] : cases) {
    EXPECT_EQ(is_sign_in_host(host, app_host), expected) << host;
  }
}

// is_sign_in_path accepts /sign-in or /sign-up only as a whole first segment, whether or not more
// follows a slash; stays_in_quick_ask tests /dashboard/task-engine/chat as a prefix from the start
// of the path, so /chats passes but /cha does not.
TEST(NavigationPaths, SignInAndQuickAskChat) {
  for (const char* path : {"/sign-in", "/sign-up", "/sign-in/", "/sign-up/sso-callback"}) {
    EXPECT_TRUE(is_sign_in_path(path)) << path;
  }
  for (const char* path : {"/sign-inx", "/sign", "/dashboard/sign-in", "/"}) {
    EXPECT_FALSE(is_sign_in_path(path)) << path;
  }
  for (const char* path : {"/dashboard/task-engine/chat", "/dashboard/task-engine/chat/42",
                           "/dashboard/task-engine/chats"}) {
    EXPECT_TRUE(stays_in_quick_ask(path)) << path;
  }
  for (const char* path :
       {"/dashboard", "/dashboard/task-engine/cha", "/x/dashboard/task-engine/chat"}) {
    EXPECT_FALSE(stays_in_quick_ask(path)) << path;
  }
}

// Data, blob and about pages and anything on the built-in files' host count as refused but
// loading; file, ws, ftp and javascript addresses do not.
TEST(RefusedButLoads, DataBlobAboutAndBuiltInPages) {
  for (const char* text : {"data:text/plain,x", "blob:null/abc", "about:blank",
                           "nrv://files.invalid/offline.html", "https://files.invalid/x"}) {
    EXPECT_TRUE(refused_but_loads(url(text))) << text;
  }
  for (const char* text :
       {"file:///tmp/x", "ws://example.com/", "ftp://example.com/", "javascript:void(0)"}) {
    EXPECT_FALSE(refused_but_loads(url(text))) << text;
  }
}

}  // namespace
}  // namespace nrv::app
