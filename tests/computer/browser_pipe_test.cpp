// The text rules of the private browser's pipe and endpoint: the top level of a DevTools
// message read without building it, the WebSocket handshake's answer, and the key comparison.

#include <gtest/gtest.h>

#include "browser/devtools_message.hpp"
#include "browser/websocket.hpp"

namespace nrv {
namespace {

TEST(BrowserPipe, TopLevelMembersAreFoundWithoutReadingTheirValues) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> keys;
  };
  // Two thousand nested brackets as the result value, so its depth must not matter: only the two
  // top-level keys are expected back.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::vector<Case> cases = {
      {R"({"id":7,"result":{"a":[1,"}"]},"sessionId":"S1"})",
       std::vector<std::string>{"id", "result", "sessionId"}},
      {R"( { "method" : "Page.x" , "params" : {"q":"a\"b"} } )",
       std::vector<std::string>{"method", "params"}},
      {"{\"id\":1,\"result\":" + deep + "}", std::vector<std::string>{"id", "result"}},
      {"{}", std::vector<std::string>{}},
      {"[1]", std::nullopt},
      {R"({"id":1,)", std::nullopt},
      {R"({"id":1} x)", std::nullopt},
      {R"({"id":"unterminated})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto members = top_level_members(c.text);
    // Text that is not one whole object (an array, a cut-off member, trailing words, an unclosed
    // string) gives no members at all. A list of keys is compared only once members are found.
    ASSERT_EQ(members.has_value(), c.keys.has_value());
    if (!members) {
      continue;
    }
    std::vector<std::string> keys;
    for (const auto& item : *members) {
      keys.push_back(item.key);
    }
    EXPECT_EQ(keys, *c.keys);
  }
  const std::string text = R"({"id":42,"result":{}})";
  auto members = top_level_members(text);
  ASSERT_TRUE(members.has_value());
  // begin and end are offsets into the text. In {"id":42,"result":{}}, the first member's value is
  // exactly the two characters "42".
  EXPECT_EQ(text.substr((*members)[0].begin, (*members)[0].end - (*members)[0].begin), "42");
}

TEST(BrowserPipe, HandshakeAnswerAndKeyComparison) {
  // The example of RFC 6455.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Equal strings match. A differing last byte, one extra byte, or an empty string against a
  // non-empty one each fail.
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("", "a"));
}

}  // namespace
}  // namespace nrv
