// Events whose payload is already written as JSON text: pages get the text as written, with its
// keys in its own order; text that is not JSON never reaches a page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_app.hpp"

namespace nrv::framework {
namespace {

using testing::FakeApp;

constexpr std::uint64_t kHandler = 77;

class EventText : public ::testing::Test {
 protected:
  void SetUp() override {
    t.build();
    window.emplace(t.window("main"));
    main = t.fake->window("main");
    const auto listen = main->invoke(
        "plugin:event|listen",
        {{"event", "computer://status"}, {"target", {{"kind", "Any"}}}, {"handler", kHandler}});
    ASSERT_TRUE(listen && listen->ok);
    listener_id = listen->value.get<std::uint64_t>();
    app_listener = t.app->listen_any("computer://status", [this](const FrameworkEvent& event) {
      app_payloads.push_back(event.payload);
    });
  }

  // The scripts that delivered an event to the page's listener, in order.
  std::vector<std::string> deliveries() const {
    std::vector<std::string> out;
    for (const auto& script : main->scripts()) {
      if (script.starts_with("window.__NRV_INTERNALS__.runCallback(77, ")) {
        out.push_back(script);
      }
    }
    return out;
  }

  std::string delivery(const std::string& payload_text) const {
    return "window.__NRV_INTERNALS__.runCallback(77, {\"event\":\"computer://status\",\"id\":" +
           std::to_string(listener_id) + ",\"payload\":" + payload_text + "})";
  }

  FakeApp t;
  std::optional<WebviewWindow> window;
  FakeWindow* main = nullptr;
  std::uint64_t listener_id = 0;
  EventId app_listener = 0;
  std::vector<nrv::Json> app_payloads;
};

TEST_F(EventText, PagesGetTheTextWithItsKeyOrderAndOnlyAsciiInTheScript) {
  // Keys deliberately out of sorted order; beyond-ASCII characters, a pair of surrogates among
  // them, become escapes, so the script is ASCII whatever the text holds.
  const std::string text =
      "{\"z\":1,\"a\":{\"y\":true,\"b\":\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\"}}";
  ASSERT_TRUE(window->emit_json_text("computer://status", text));
  ASSERT_TRUE(t.app->emit_json_text("computer://status", "[3,\"x\"]"));
  const std::vector<std::string> expected{
      delivery(R"({"z":1,"a":{"y":true,"b":"\u00e9\ud83d\ude00\u2028"}})"), delivery(R"([3,"x"])")};
  EXPECT_EQ(deliveries(), expected);
  // Application listeners get the value (the window's own emit reaches pages only).
  EXPECT_EQ(app_payloads, std::vector<nrv::Json>{nrv::Json::array({3, "x"})});
  // The escapes stand for the same text: read back, the value is the original one.
  EXPECT_EQ(nrv::Json::parse(R"({"b":"\u00e9\ud83d\ude00\u2028"})")["b"],
            "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8");
}

TEST_F(EventText, TextThatIsNotJsonIsRefusedAndNothingIsSent) {
  const std::string bad[] = {
      "",         "{", "{\"a\":1} trailing", "{\"a\":1});alert(1);({", "{'a':1}",
      "\"\xFF\"",  // not UTF-8
  };
  for (const auto& text : bad) {
    EXPECT_FALSE(window->emit_json_text("computer://status", text).has_value()) << text;
    EXPECT_FALSE(t.app->emit_json_text("computer://status", text).has_value()) << text;
  }
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(app_payloads.empty());
}

TEST_F(EventText, TheValueFormStillWritesSortedKeys) {
  ASSERT_TRUE(window->emit("computer://status", {{"z", 1}, {"a", 2}}));
  EXPECT_EQ(deliveries(), std::vector<std::string>{delivery(R"({"a":2,"z":1})")});
}

TEST_F(EventText, ADestroyedWindowIsAnError) {
  ASSERT_TRUE(window->destroy());
  t.fake->pump();
  EXPECT_FALSE(window->emit_json_text("computer://status", "{}").has_value());
}

}  // namespace
}  // namespace nrv::framework
