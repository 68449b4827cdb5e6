#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>
#include <set>

#include "config/builtin_config.hpp"
#include "config/builtin_files.hpp"

namespace nrv::app {
namespace {

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64] = {};
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" +
         std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

class BuiltinFiles : public ::testing::Test {
 protected:
  framework::EmbeddedAssets assets = embedded_assets();

  framework::LocalResponse serve(std::string_view path) {
    auto response = framework::serve_builtin_file(assets, kContentSecurityPolicy, path);
    EXPECT_TRUE(response.has_value()) << path;
    return std::move(*response);
  }
  std::string body(std::string_view path) {
    const auto response = serve(path);
    return {response.body.begin(), response.body.end()};
  }
  std::string directive(const std::string& policy, const std::string& name) {
    const auto at = policy.find(name + " ");
    return policy.substr(at, policy.find(';', at) - at);
  }
};

TEST_F(BuiltinFiles, SevenFilesInStoredOrderWithTheirMediaTypes) {
  const std::pair<const char*, const char*> expected[] = {
      {"/mark.png", "image/png"},       {"/offline.js", "text/javascript"},
      {"/voice.css", "text/css"},       {"/index.html", "text/html"},
      {"/voice.js", "text/javascript"}, {"/voice.html", "text/html"},
      {"/offline.html", "text/html"},
  };
  ASSERT_EQ(assets.files.size(), std::size(expected));
  for (std::size_t i = 0; i < assets.files.size(); ++i) {
    EXPECT_EQ(assets.files[i].path, expected[i].first);
    EXPECT_EQ(serve(expected[i].first).media_type, expected[i].second);
  }
  const std::string mark = text_of(assets.find("/mark.png")->bytes);
  EXPECT_TRUE(mark.starts_with("\x89PNG\r\n\x1a\n"));
  // IHDR: 128 x 128, 8 bits, colour type 6 (RGBA), not interlaced
  EXPECT_EQ(mark.substr(16, 13), std::string("\0\0\0\x80\0\0\0\x80\x08\x06\0\0\0", 13));
}

TEST_F(BuiltinFiles, PathsNamingNoFileGetTheEmptyPage) {
  const std::pair<const char*, const char*> cases[] = {
      {"/voice", "/voice.html"},
      {"/offline", "/offline.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/dashboard", "/index.html"},
      {"/VOICE.html", "/index.html"},
      {"/offline.html?retry=https%3A%2F%2Fapp.norvessa.ai%2Fdashboard", "/offline.html"},
  };
  for (const auto& [request, served] : cases) {
    EXPECT_EQ(serve(request).path, served) << request;
  }
}

TEST_F(BuiltinFiles, OfflinePageGetsAFreshNonceInItsStyleBlockAndPolicy) {
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    const auto response = serve("/offline.html");
    const std::string page(response.body.begin(), response.body.end());
    std::smatch found;
    ASSERT_TRUE(std::regex_search(page, found, std::regex("<style nonce=\"([0-9]+)\">")));
    const std::string nonce = found[1];
    EXPECT_EQ(page.find("__NRV_STYLE_NONCE__"), std::string::npos);
    EXPECT_EQ(directive(*response.content_security_policy, "style-src"),
              "style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'");
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(BuiltinFiles, ScriptSourcesNameTheDigestsOfOfflineThenVoiceScripts) {
  const std::string offline = hash_source(text_of(assets.find("/offline.js")->bytes));
  const std::string voice = hash_source(text_of(assets.find("/voice.js")->bytes));
  EXPECT_EQ(assets.script_digests, (std::vector<std::string>{offline, voice}));
  for (const char* page : {"/index.html", "/offline.html", "/voice.html"}) {
    const auto policy = *serve(page).content_security_policy;
    EXPECT_EQ(directive(policy, "script-src"),
              "script-src 'self' 'unsafe-inline' " + offline + " " + voice)
        << page;
    EXPECT_TRUE(policy.starts_with("default-src 'self'; ")) << page;
    EXPECT_TRUE(policy.ends_with("img-src 'self' data:; connect-src 'none'")) << page;
  }
  // The voice page has no inline style block: its style-src stays as built.
  EXPECT_EQ(directive(*serve("/voice.html").content_security_policy, "style-src"),
            "style-src 'self' 'unsafe-inline'");
  for (const auto& [page, digests] : assets.page_digests) {
    EXPECT_TRUE(digests.empty()) << page;
  }
  EXPECT_EQ(assets.page_digests.size(), 3u);
}

TEST_F(BuiltinFiles, PagesHoldNoInlineScriptOrStyleAttribute) {
  for (const char* page : {"/index.html", "/offline.html", "/voice.html"}) {
    const std::string html = body(page);
    EXPECT_FALSE(std::regex_search(html, std::regex("<script(?![^>]*\\bsrc=)"))) << page;
    EXPECT_EQ(html.find(" style="), std::string::npos) << page;
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << page;
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos) << page;
  }
}

TEST_F(BuiltinFiles, PageTexts) {
  const std::string offline = body("/offline.html");
  for (const char* text :
       {"<title>Norvessa</title>", "Can't reach Norvessa",
        "Check your internet connection. Your Norvessa will be right here once it's back.",
        "<button id=\"retry\" type=\"button\">Try again</button>",
        "Trying again automatically\xE2\x80\xA6", "data-nrv-drag-region", "src=\"mark.png\"",
        "<script src=\"offline.js\"></script>"}) {
    EXPECT_NE(offline.find(text), std::string::npos) << text;
  }
  const std::string voice = body("/voice.html");
  for (const char* text :
       {"<title>Norvessa voice</title>", "href=\"voice.css\"",
        "id=\"card\" role=\"dialog\" aria-label=\"Voice call with your Norvessa\" hidden",
        "id=\"bubble\" aria-live=\"polite\" hidden", "aria-label=\"Mute microphone\" disabled",
        "aria-label=\"End voice call\"", "<script src=\"voice.js\"></script>"}) {
    EXPECT_NE(voice.find(text), std::string::npos) << text;
  }
  EXPECT_NE(body("/voice.js")
                .find("Voice calls arrive with the next web update. Nothing is listening yet."),
            std::string::npos);
}

}  // namespace
}  // namespace nrv::app
