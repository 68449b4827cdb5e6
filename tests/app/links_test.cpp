#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "links/in_app_path.hpp"
#include "links/link_routing.hpp"
#include "links/open_link.hpp"
#include "log_capture.hpp"
#include "nrv/computer/url.hpp"

namespace nrv::app {
namespace {

using Path = std::optional<std::string>;
// The only scheme link_from_arguments is told to accept.
constexpr std::string_view kSchemes[] = {"norvessa"};
// The single warning every refused link produces. Tests compare the whole log either to this or to
// empty.
const std::string kWarning =
    "[norvessa_desktop_lib][WARN] ignored a link that isn't an norvessa://open link\n";

// The limit counts bytes, not characters. "/" plus 511 'a' is 512 bytes and passes; "/" plus 509
// 'a' plus the two-byte é is also 512 and passes; 510 'a' plus é is 513 and is refused. Refused
// are: empty, no leading slash, a leading "//", any backslash, C0 controls, DEL, C1 controls
// U+0080–U+009F, and broken UTF-8. Percent escapes such as "%2F%2F" are not decoded here, so they
// pass.
TEST(InAppPath, AcceptsOnlyShortSlashPathsWithoutBackslashOrControls) {
  const std::string longest = "/" + std::string(511, 'a');
  const std::string longest_multibyte = "/" + std::string(509, 'a') + "\u00e9";  // 512 bytes
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"/", true},
      {"/dashboard/settings", true},
      {"/a?b=1#c", true},
      {"/%2F%2Fevil.example", true},
      {"/no\u00a0break", true},  // U+00A0 is no control character
      {"/\u00e9t\u00e9/\U0001F600", true},
      {longest, true},
      {longest_multibyte, true},
      {longest + "a", false},  // 513 bytes
      {"/" + std::string(510, 'a') + "\u00e9", false},
      {"", false},
      {"dashboard", false},
      {" /dashboard", false},
      {"//evil.example", false},
      {"/\\evil.example", false},
      {"/a\\b", false},
      {std::string("/a\0b", 4), false},
      {"/a\tb", false},
      {"/a\nb", false},
      {"/a\x1f", false},
      {"/a\x7f", false},
      {"/a\u0080", false},
      {"/a\u0085", false},
      {"/a\u009f", false},
      {"/a\xff", false},  // not UTF-8
      {"/a\xc3", false},  // cut in the middle of a character
  };
  // An accepted path must come back byte for byte unchanged.
  for (const auto& c : cases) {
    const Path checked = check_in_app_path(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (checked) {
      EXPECT_EQ(*checked, c.text);
    }
  }
}

TEST(OpenLink, FormPairsDecodeLikeAForm) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string query;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"p%61th=%2Fx%2By", {{"path", "/x+y"}}},
      {"a=%zz%4", {{"a", "%zz%4"}}},
      {"a=%ff", {{"a", "\ufffd"}}},
      {"a=%e2%82x", {{"a", "\ufffdx"}}},  // one replacement for the cut sequence
      {"a=%C3%A9", {{"a", "\u00e9"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencoded_parse(c.query), c.pairs) << c.query;
  }
}

// The first "path" pair decides even when it is refused, and a later valid one is not tried. A
// missing pair yields "/dashboard", while an empty or bare "path" is refused. The value is checked
// after decoding, so "%5C" (backslash) and "%09" (tab) are refused. "/" plus 511 'a' passes and
// 512 'a' does not. The fragment is never read, so "#path=/x" still opens the default.
TEST(OpenLink, ParseTakesTheFirstPathOfAnOpenLink) {
  struct Case {
    std::string link;
    Path path;
  };
  const Case cases[] = {
      {"norvessa://open", "/dashboard"},
      {"norvessa://open?x=1", "/dashboard"},
      {"norvessa://open/", "/dashboard"},
      {"norvessa://open#path=/x", "/dashboard"},
      {"norvessa://open?path=%2Fdashboard%2Fsettings%2Fcomputer", "/dashboard/settings/computer"},
      {"norvessa://open?path=/a&path=/b", "/a"},
      {"norvessa://open?x=1&path=/a&path=//b", "/a"},
      {"norvessa://open?path=//b&path=/a", std::nullopt},  // the first one counts, refused
      {"norvessa://open?&&path=/x&", "/x"},
      {"norvessa://open?pa%74h=/x", "/x"},
      {"norvessa://open?path=/a+b", "/a b"},
      {"norvessa://open?path=/a%2Bb", "/a+b"},
      {"norvessa://open?path=/caf%C3%A9", "/caf\u00e9"},
      {"norvessa://open?path=/a%C2%A0b", "/a\u00a0b"},
      {"norvessa://open?path=/a%FFb", "/a\ufffdb"},
      {"norvessa://open?path=/" + std::string(511, 'a'), "/" + std::string(511, 'a')},
      {"norvessa://open?path=/" + std::string(512, 'a'), std::nullopt},
      {"norvessa://open?path=", std::nullopt},
      {"norvessa://open?path", std::nullopt},
      {"norvessa://open?path=dashboard", std::nullopt},
      {"norvessa://open?path=//evil.example", std::nullopt},
      {"norvessa://open?path=/a%5Cb", std::nullopt},
      {"norvessa://open?path=/a%09b", std::nullopt},
      {"norvessa://open?path=/a%0Ab", std::nullopt},
      {"norvessa://open?path=/a%C2%85b", std::nullopt},
      // The scheme compares without regard to case, the host exactly.
      {"NORVESSA://open?path=/x", "/x"},
      {"NorVessa://open", "/dashboard"},
      {"norvessa://OPEN?path=/x", std::nullopt},
      {"norvessa://Open", std::nullopt},
      // Port, user, path and fragment are not looked at.
      {"norvessa://user@open:99/ignored?path=/x#frag", "/x"},
      {"norvessa://other?path=/x", std::nullopt},
      {"norvessa:open?path=/x", std::nullopt},
      {"norvessa:///open?path=/x", std::nullopt},
      {"https://open/?path=/x", std::nullopt},
      {"open?path=/x", std::nullopt},
      {"", std::nullopt},
  };
  // Each case is labelled with its link so that a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_open_link(c.link), c.path) << c.link;
  }
}

// Only the first link is looked at. An https link in front of a valid open link gives nothing, and
// a refused path also gives nothing.
TEST(OpenLink, LaunchLinksUseOnlyTheFirst) {
  using Links = std::vector<std::string>;
  EXPECT_EQ(handle_launch_links(Links{}), std::nullopt);
  EXPECT_EQ(handle_launch_links(Links{"norvessa://open?path=/x", "norvessa://open?path=/y"}), "/x");
  EXPECT_EQ(handle_launch_links(Links{"https://example.com", "norvessa://open"}), std::nullopt);
  EXPECT_EQ(handle_launch_links(Links{"norvessa://open?path=dashboard"}), std::nullopt);
}

TEST(SecondLaunch, ArgumentRuleWantsExactlyOneLinkOfAConfiguredScheme) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/usr/bin/norvessa", "norvessa://open?path=/x"}, "norvessa://open?path=/x"},
      {{"/usr/bin/norvessa", "NORVESSA://open"}, "norvessa://open"},
      {{"/usr/bin/norvessa", "norvessa://anything/at/all"}, "norvessa://anything/at/all"},
      {{"/usr/bin/norvessa", "https://example.com"}, std::nullopt},
      {{"/usr/bin/norvessa", "not a url"}, std::nullopt},
      {{"/usr/bin/norvessa", "norvessa://open", "--extra"}, std::nullopt},
      {{"/usr/bin/norvessa"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto link = link_from_arguments(c.args, kSchemes);
    EXPECT_EQ(link.has_value(), c.link.has_value()) << testing::PrintToString(c.args);
    if (link && c.link) {
      EXPECT_EQ(link->href(), *c.link);
    }
  }
}

// A second launch wired as the application wires it: the plugin's rule emits the link event,
// whose listener shows the path; the log says what was ignored.
TEST(SecondLaunch, RoutesLinksAndOtherwiseBringsTheMainWindowForward) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::vector<std::string> shown_paths;
    bool main_window;
    bool warned;
  };
  const std::string prog = "/usr/bin/norvessa";
  const Case cases[] = {
      {{prog}, {}, true, false},
      {{}, {}, true, false},
      {{prog, "norvessa://open?path=/dashboard/settings"}, {"/dashboard/settings"}, false, false},
      {{prog, "norvessa://open"}, {"/dashboard"}, false, false},
      {{prog, "norvessa://open?path=//evil.example"}, {}, false, true},
      {{prog, "norvessa://elsewhere"}, {}, false, true},
      {{prog, "norvessa://open", "--more"}, {}, false, false},
      {{prog, "--flag", "NORVESSA://open"}, {}, false, false},
      {{prog, "https://example.com"}, {}, true, false},
      // A configured scheme without "//": the link is refused and the window comes forward.
      {{prog, "norvessa:open"}, {}, true, true},
      {{prog, "a", "b"}, {}, true, false},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    std::vector<std::string> shown;
    int main_window = 0;
    // Mirrors the application's wiring: the argument rule turns a matched link into the JSON array
    // payload that on_deep_link takes.
    const SecondLaunchActions actions{
        .apply_argument_rule =
            [&](std::span<const std::string> args) {
              if (auto link = link_from_arguments(args, kSchemes)) {
                const std::string payload = "[\"" + std::string(link->href()) + "\"]";
                on_deep_link(payload, [&](const std::string& path) { shown.push_back(path); });
              }
            },
        .show_main_window = [&] { ++main_window; },
    };
    on_second_instance(c.args, "/somewhere", actions);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(shown, c.shown_paths) << label;
    EXPECT_EQ(main_window, c.main_window ? 1 : 0) << label;
    EXPECT_EQ(log.lines(), c.warned ? kWarning : "") << label;
  }
}

// The payload must be a JSON array of URL strings only, with nothing but whitespace around it;
// anything else is dropped without a log. For a well-formed array, only the first link counts.
// That link warns when it is not an open link or its path is refused, even if a later link would
// pass.
TEST(DeepLink, ActsOnTheFirstLinkOfAWellFormedPayload) {
  struct Case {
    std::string payload;
    std::vector<std::string> shown;
    bool warned;
  };
  const Case cases[] = {
      {R"(["norvessa://open?path=/x"])", {"/x"}, false},
      {" \n[ \"norvessa://open?path=/a\" , \"norvessa://open?path=/b\" ]\t", {"/a"}, false},
      {R"(["https://example.com", "norvessa://open"])", {}, true},
      {R"(["norvessa://open?path="])", {}, true},
      {R"(["norvessa://open?path=dashboard"])", {}, true},
      // Not a JSON array of URL strings: nothing at all, not even a log.
      {"[]", {}, false},
      {"{}", {}, false},
      {R"("norvessa://open")", {}, false},
      {R"(["not a url"])", {}, false},
      {R"(["norvessa://open", 5])", {}, false},
      {R"(["norvessa://open"] x)", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    std::vector<std::string> shown;
    on_deep_link(c.payload, [&](const std::string& path) { shown.push_back(path); });
    EXPECT_EQ(shown, c.shown) << c.payload;
    EXPECT_EQ(log.lines(), c.warned ? kWarning : "") << c.payload;
  }
}

// The path replaces the app URL's path and query on the same origin, and the path's own query and
// fragment are kept. A refused path such as "//evil.example/" falls back to the app URL unchanged,
// including its "?x=1".
TEST(DeepLink, ShowMainAtPathStaysOnTheAppOrigin) {
  const Url app = Url::parse("https://app.example/dashboard?x=1").value();
  std::vector<std::string> shown;
  const ShowMainAt record = [&](const Url& target) { shown.emplace_back(target.href()); };
  show_main_at_path(app, "/dashboard/settings/computer", record);
  show_main_at_path(app, "/chat?id=3#end", record);
  show_main_at_path(app, "//evil.example/", record);
  EXPECT_EQ(shown, (std::vector<std::string>{"https://app.example/dashboard/settings/computer",
                                             "https://app.example/chat?id=3#end",
                                             "https://app.example/dashboard?x=1"}));
}

}  // namespace
}  // namespace nrv::app
