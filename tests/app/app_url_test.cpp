/*
 * Tests the app address configuration. parse_app_url trims surrounding whitespace, Unicode spaces
 * included, lowercases the scheme and host and drops a default port. It refuses text that is not
 * http or https, or does not parse, with an error carrying the untrimmed text. resolve_app_url
 * reads NORVESSA_URL and falls back to DEFAULT_APP_URL, logging only refusals. app_url_for
 * resolves a path against the app address but never leaves its origin, and same_origin compares
 * scheme, host and port.
 */
#include "config/app_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log_capture.hpp"
#include "navigation/origin.hpp"
#include "nrv/test/temp_dir.hpp"

namespace nrv::app {
namespace {

// Assumes the text parses; only well-formed addresses are given to it.
Url url(std::string_view text) { return Url::parse(text).value(); }

TEST(AppUrl, ParseAcceptsHttpAndHttpsAddressesInNormalisedForm) {
  struct Case {
    std::string text;
    std::string href;
  };
  // A no-break space and an ideographic space are trimmed like ASCII whitespace. A bare host gains
  // the root path "/", and an explicit 443 on https is dropped.
  const Case cases[] = {
      {"https://example.com/dashboard", "https://example.com/dashboard"},
      {"  https://example.com/x \n", "https://example.com/x"},
      {"\u00a0https://example.com\u3000", "https://example.com/"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://127.0.0.1:8765/dash?x=1#top", "http://127.0.0.1:8765/dash?x=1#top"},
      {"https://example.com:443/a", "https://example.com/a"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_app_url(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->href(), c.href) << c.text;
  }
}

TEST(AppUrl, ParseRefusesWithTheUntrimmedTextAndItsDisplayText) {
  struct Case {
    std::string text;
    AppUrlError::Kind kind;
    std::string display;
    std::string debug;
  };
  using K = AppUrlError::Kind;
  // display() is the raw text followed by " must be http or https" or " is not a URL". debug() is
  // the kind name with the text quoted, and a tab is escaped as \t. Empty text therefore gives "
  // is not a URL", and leading or trailing whitespace stays in both forms.
  const Case cases[] = {
      {"ftp://files.example", K::Scheme, "ftp://files.example must be http or https",
       "Scheme(\"ftp://files.example\")"},
      {" word", K::Malformed, " word is not a URL", "Malformed(\" word\")"},
      {"", K::Malformed, " is not a URL", "Malformed(\"\")"},
      {"/dashboard", K::Malformed, "/dashboard is not a URL", "Malformed(\"/dashboard\")"},
      {"https://", K::Malformed, "https:// is not a URL", "Malformed(\"https://\")"},
      {"mailto:a@example.com", K::Scheme, "mailto:a@example.com must be http or https",
       "Scheme(\"mailto:a@example.com\")"},
      {"file:///tmp/x", K::Scheme, "file:///tmp/x must be http or https",
       "Scheme(\"file:///tmp/x\")"},
      {" javascript:alert(1)\t", K::Scheme, " javascript:alert(1)\t must be http or https",
       "Scheme(\" javascript:alert(1)\\t\")"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_app_url(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text;
    EXPECT_EQ(parsed.error().text, c.text);
    EXPECT_EQ(parsed.error().display(), c.display);
    EXPECT_EQ(parsed.error().debug(), c.debug);
  }
}

TEST(AppUrl, DefaultIsHttpsWithoutPortAtTheDashboard) {
  const auto parsed = parse_app_url(DEFAULT_APP_URL);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->href(), DEFAULT_APP_URL);
  EXPECT_EQ(parsed->scheme(), "https");
  EXPECT_EQ(parsed->port(), "");
  EXPECT_EQ(parsed->pathname(), "/dashboard");
}

TEST(AppUrl, ResolveReadsTheVariableOnceAndLogsOnlyARefusal) {
  const std::string fallback = std::string(DEFAULT_APP_URL);
  struct Case {
    const char* value;  // nullptr: unset
    std::string href;
    std::string log;
  };
  // Unset, empty, whitespace-only and invalid-Unicode values fall back silently. A refused value
  // logs one ERROR line naming the variable, its display text and the address used instead.
  const Case cases[] = {
      {nullptr, fallback, ""},
      {"", fallback, ""},
      {"   \t\n", fallback, ""},
      {"\xff\xfe", fallback, ""},  // not valid Unicode: as if unset
      {" https://staging.example/app ", "https://staging.example/app", ""},
      {"HTTP://Localhost:3000/dashboard", "http://localhost:3000/dashboard", ""},
      {"ftp://files.example", fallback,
       "[norvessa_desktop_lib][ERROR] NORVESSA_URL: ftp://files.example must be http or https; "
       "using " +
           fallback + "\n"},
      {" word", fallback,
       "[norvessa_desktop_lib][ERROR] NORVESSA_URL:  word is not a URL; using " + fallback + "\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    // A null value unsets the variable for this case; the previous state comes back when env
    // leaves scope.
    nrv::test::ScopedEnv env("NORVESSA_URL", c.value);
    EXPECT_EQ(resolve_app_url().href(), c.href) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(log.lines(), c.log) << (c.value ? c.value : "(unset)");
  }
}

TEST(AppUrl, ForResolvesInAppPathsAndNeverLeavesTheOrigin) {
  struct Case {
    std::string app;
    std::string path;
    std::string href;
  };
  const std::string app = "https://app.example/dashboard?tab=1#top";
  // Paths with or without a leading slash resolve from the root, and dot segments are collapsed. A
  // full address given as a path becomes a path segment. Scheme-relative or backslash forms that
  // would change host, port or userinfo, and forms that do not parse, give the app address
  // unchanged. An explicit 443 on https is the same origin, so that path is kept.
  const Case cases[] = {
      {app, "/dashboard/settings", "https://app.example/dashboard/settings"},
      {app, "dashboard/settings", "https://app.example/dashboard/settings"},
      {app, "", "https://app.example/"},
      {app, "/", "https://app.example/"},
      {app, "/chat?id=7#end", "https://app.example/chat?id=7#end"},
      {app, "?q=1", "https://app.example/?q=1"},
      {app, "/a/../b/./c", "https://app.example/b/c"},
      {app, "https://evil.example/x", "https://app.example/https://evil.example/x"},
      // Whatever would land on another origin gives the app URL itself.
      {app, "//evil.example/x", app},
      {app, "/\\evil.example/x", app},
      {app, "\\\\evil.example/x", app},
      {app, "/\t/evil.example/x", app},
      {app, "//user@evil.example", app},
      {app, "//[::1]/x", app},
      {app, "//app.example:8443/x", app},
      {app, "//app.example:443/x", "https://app.example/x"},  // the same origin after all
      {app, "//bad host/", app},                              // does not parse
      // A development server keeps its scheme, host and port.
      {"http://localhost:3000/base/", "x/y", "http://localhost:3000/x/y"},
      {"http://localhost:3000/base/", "//localhost:3001/", "http://localhost:3000/base/"},
  };
  for (const auto& c : cases) {
    const Url base = url(c.app);
    const Url result = app_url_for(base, c.path);
    EXPECT_EQ(result.href(), c.href) << c.app << " + " << c.path;
    // Every result, including the fallbacks, keeps the base's origin.
    EXPECT_TRUE(same_origin(result, base)) << c.path;
  }
}

TEST(AppUrl, SameOriginComparesSchemeHostAndPortWithDefaults) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Scheme, host and port must all match, with the default port filled in and the host compared
  // case-insensitively. Userinfo, path, query and fragment are ignored.
  const Case cases[] = {
      {"https://app.example/a", "https://app.example:443/b?c#d", true},
      {"http://app.example/", "http://APP.example:80/", true},
      {"http://app.example/", "https://app.example/", false},
      {"https://app.example/", "https://app.example:8443/", false},
      {"https://app.example/", "https://www.app.example/", false},
      {"https://user:pw@app.example/", "https://app.example/", true},
      // Opaque origins equal nothing, not even themselves.
      {"data:text/plain,x", "data:text/plain,x", false},
      {"norvessa://open", "norvessa://open", false},
      {"file:///tmp/a", "file:///tmp/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " vs " << c.b;
    // Checked both ways, so the comparison is shown to be symmetric.
    EXPECT_EQ(same_origin(url(c.b), url(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace nrv::app
