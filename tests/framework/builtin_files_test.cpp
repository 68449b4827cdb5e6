/*
 * Tests how serve_builtin_file serves a small set of embedded files and how is_local_url
 * recognises the local origin. A request path is mapped to a stored file through a chain of
 * fallbacks, and the response's media type comes from the extension. In HTML pages, nonce
 * placeholders in inline style and script tags are replaced with fresh nonces, and those nonces
 * plus the script digests are written into the content security policy. The fixture's counting
 * nonce source starts from fixture state, so the expected nonces are predictable; the test that
 * omits it checks that default nonces differ between serves.
 */
#include <gtest/gtest.h>

#include "nrv/framework/builtin_files.hpp"

namespace nrv::framework {
namespace {

// Views the text's bytes without copying; the fixture's constants are static, so the spans stay
// valid.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string body(const LocalResponse& response) {
  return {response.body.begin(), response.body.end()};
}

class BuiltinFiles : public ::testing::Test {
 protected:
  static constexpr std::string_view kIndex = "<style nonce=\"__NRV_STYLE_NONCE__\">a{}</style>";
  static constexpr std::string_view kPage =
      "<style nonce=\"__NRV_STYLE_NONCE__\"></style><style nonce=\"__NRV_STYLE_NONCE__\"></style>"
      "<script nonce=\"__NRV_SCRIPT_NONCE__\"></script>";
  static constexpr std::string_view kPlain = "<p>no inline blocks</p>";
  static constexpr std::string_view kScript = "void 0;";

  EmbeddedAssets assets() const {
    EmbeddedAssets made;
    made.files = {{"/index.html", bytes(kIndex)},
                  {"/page.html", bytes(kPage)},
                  {"/plain.html", bytes(kPlain)},
                  {"/docs/index.html", bytes(kPlain)},
                  {"/app.js", bytes(kScript)}};
    made.script_digests = {"'sha256-A'", "'sha256-B'"};
    // Only /page.html has a digest of its own; the two script digests apply to every page.
    made.page_digests["/page.html"] = {"'sha256-P'"};
    return made;
  }

  // Each call returns the next number, so the first nonce of a fresh fixture is 101.
  NonceSource counting() {
    return [this] { return ++next_; };
  }

  std::uint64_t next_ = 100;
};

// The order is: exact path, then the path plus .html, then index.html below it, then the root
// index. Query and fragment are stripped, matching is case-sensitive, and a missing leading slash
// is tolerated. With no files at all there is no response.
TEST_F(BuiltinFiles, LooksUpThePathThenHtmlThenIndexThenRoot) {
  const auto files = assets();
  const std::pair<const char*, const char*> cases[] = {
      {"/app.js", "/app.js"},
      {"/page", "/page.html"},
      {"/page.html?x=1#y", "/page.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/missing", "/index.html"},
      {"/Page.html", "/index.html"},
      {"page.html", "/page.html"},
  };
  for (const auto& [request, served] : cases) {
    const auto response = serve_builtin_file(files, "default-src 'self'", request, counting());
    ASSERT_TRUE(response.has_value()) << request;
    EXPECT_EQ(response->path, served) << request;
  }
  EXPECT_FALSE(serve_builtin_file(EmbeddedAssets{}, "", "/", counting()).has_value());
}

TEST_F(BuiltinFiles, MediaTypesByExtension) {
  EXPECT_EQ(media_type_for("/a.html"), "text/html");
  EXPECT_EQ(media_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(media_type_for("/a.css"), "text/css");
  EXPECT_EQ(media_type_for("/a.png"), "image/png");
  EXPECT_EQ(media_type_for("/a"), "application/octet-stream");
  const auto script = serve_builtin_file(assets(), "default-src 'self'", "/app.js", counting());
  EXPECT_EQ(script->media_type, "text/javascript");
  // Only pages get a policy; a script is served unchanged with none.
  EXPECT_FALSE(script->content_security_policy.has_value());
  EXPECT_EQ(body(*script), kScript);
}

// Placeholders get nonces in document order: 101 and 102 for the styles, 103 for the script.
// script-src lists the nonces, then the page's digest, then the shared digests.
TEST_F(BuiltinFiles, EachInlineBlockGetsAFreshNonceNamedInThePolicy) {
  const auto page = serve_builtin_file(
      assets(), "default-src 'self'; style-src 'unsafe-inline'; script-src 'self' 'unsafe-inline'",
      "/page.html", counting());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(body(*page),
            "<style nonce=\"101\"></style><style nonce=\"102\"></style>"
            "<script nonce=\"103\"></script>");
  EXPECT_EQ(*page->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-101' 'nonce-102'; "
            "script-src 'self' 'unsafe-inline' 'nonce-103' 'sha256-P' 'sha256-A' 'sha256-B'");
}

// Without nonces style-src stays as given, and the missing script-src is added as 'self' plus the
// shared digests.
TEST_F(BuiltinFiles, PageWithoutInlineBlocksGetsTheScriptDigestsOnly) {
  const auto page = serve_builtin_file(assets(), "default-src 'self'; style-src 'self'",
                                       "/plain.html", counting());
  EXPECT_EQ(*page->content_security_policy,
            "default-src 'self'; style-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'");
  EXPECT_EQ(body(*page), kPlain);
}

// With the default nonce source, two serves of one page differ in both body and policy.
TEST_F(BuiltinFiles, RandomNoncesDiffer) {
  const auto first = serve_builtin_file(assets(), "style-src 'self'", "/index.html");
  const auto second = serve_builtin_file(assets(), "style-src 'self'", "/index.html");
  EXPECT_NE(body(*first), body(*second));
  EXPECT_NE(*first->content_security_policy, *second->content_security_policy);
}

// Scheme and host are compared without case; an explicit port, another scheme or another host is
// not local.
TEST(LocalOrigin, RecognisedBySchemeAndHost) {
  EXPECT_TRUE(is_local_url("nrv://files.invalid/offline.html?retry=x"));
  EXPECT_TRUE(is_local_url("NRV://FILES.INVALID/"));
  EXPECT_FALSE(is_local_url("nrv://files.invalid:8080/"));
  EXPECT_FALSE(is_local_url("https://files.invalid/"));
  EXPECT_FALSE(is_local_url("nrv://localhost/"));
  EXPECT_FALSE(is_local_url("about:blank"));
  EXPECT_EQ(std::string(kLocalOrigin), std::string(kLocalScheme) + "://" + std::string(kLocalHost));
}

}  // namespace
}  // namespace nrv::framework
