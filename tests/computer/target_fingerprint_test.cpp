#include "nrv/computer/target_fingerprint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nrv {
namespace {

StepDescription notes_click() {
  return StepDescription{.action = "click",
                         .role = "button",
                         .name = "OK",
                         .app = "Notes",
                         .point = "10,20",
                         .surface = StepSurface::desktop,
                         .element_known = true};
}

// Every member set, with texts that need escaping, raw UTF-8 and an empty text.
StepDescription every_member() {
  return StepDescription{.action = "fill",
                         .role = "textbox",
                         .name = "Say \"hi\"\nthere \xC3\xA9/\\ \x01\x7F",
                         .field_type = "",
                         .autocomplete = "email",
                         .url = "https://shop.example/cart",
                         .browser_document = "[\"ws://x\",[]]",
                         .frame = "http://localhost:8080",
                         .app = "A",
                         .app_id = "a.b",
                         .window = "W ",
                         .key = "ctrl+s",
                         .point = "1,2",
                         .surface = StepSurface::browser,
                         .element_known = false,
                         .expected_focus = "never written"};
}

TEST(TargetFingerprint, WritesTheCompactSortedTextAndItsHash) {
  EXPECT_EQ(target_fingerprint_text(notes_click()),
            R"({"action":"click","app":"Notes","elementKnown":true,"name":"OK","point":"10,20",)"
            R"("role":"button","surface":"desktop","v":2})");
  EXPECT_EQ(target_hash(notes_click()),
            "358f22f459cab10cd1cdb2da6ff5e4c4fd048c9f2313f5393c1de7c98990120b");

  // All sixteen members in byte order ("app" before "appId", "elementKnown" before
  // "fieldType" before "frame"), the empty field type kept, expected_focus left out; quotation mark
  // and backslash escaped, the line break as \n, U+0001 as \u0001, U+007F, "é" and "/" raw.
  EXPECT_EQ(target_fingerprint_text(every_member()),
            "{\"action\":\"fill\",\"app\":\"A\",\"appId\":\"a.b\",\"autocomplete\":\"email\","
            "\"browserDocument\":\"[\\\"ws://x\\\",[]]\",\"elementKnown\":false,"
            "\"fieldType\":\"\",\"frame\":\"http://localhost:8080\",\"key\":\"ctrl+s\","
            "\"name\":\"Say \\\"hi\\\"\\nthere \xC3\xA9/\\\\ \\u0001\x7F\",\"point\":\"1,2\","
            "\"role\":\"textbox\",\"surface\":\"browser\",\"url\":\"https://shop.example/cart\","
            "\"v\":2,\"window\":\"W \"}");
  EXPECT_EQ(target_hash(every_member()),
            "eed08a42c1bf3ae4ec85588a458405d61c97cd97387cc23b987afaafb593d701");
}

// A target inside a dialog carries the dialog's question, and a text field from which Enter
// presses a button names that button: both in byte order, and only when present, so that the
// fingerprints above keep their hashes.
TEST(TargetFingerprint, DialogQuestionAndPressedButtonAreMembersOnlyWhenPresent) {
  StepDescription in_dialog = notes_click();
  in_dialog.dialog = "Clear the note?";
  EXPECT_EQ(target_fingerprint_text(in_dialog),
            R"({"action":"click","app":"Notes","dialog":"Clear the note?","elementKnown":true,)"
            R"("name":"OK","point":"10,20","role":"button","surface":"desktop","v":2})");
  StepDescription from_field = every_member();
  from_field.dialog = "";
  from_field.submits = "Replace";
  const std::string text = target_fingerprint_text(from_field);
  EXPECT_NE(text.find(R"("browserDocument":"[\"ws://x\",[]]","dialog":"","elementKnown")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("role":"textbox","submits":"Replace","surface":"browser")"),
            std::string::npos)
      << text;
  EXPECT_EQ(write_json(build_target_fingerprint(from_field)), text);

  // An OK under one question never passes for another, nor for a dialog without one.
  StepDescription other = in_dialog;
  other.dialog = "Clear the list?";
  EXPECT_NE(target_hash(other), target_hash(in_dialog));
  other.dialog = "";
  EXPECT_NE(target_hash(other), target_hash(notes_click()));
  EXPECT_NE(target_hash(from_field), target_hash(every_member()));
}

// What judges a control without a telling name (its visible text, the control a label labels,
// what describes a control named by a sign) is a member only when present, in byte order.
TEST(TargetFingerprint, WhatElseNamesAControlIsAMemberOnlyWhenPresent) {
  StepDescription click = notes_click();
  const std::string before = target_hash(click);
  click.text = "Send";
  click.labels = "Buy now";
  click.described = "Delete";
  const std::string text = target_fingerprint_text(click);
  EXPECT_EQ(text, R"({"action":"click","app":"Notes","described":"Delete","elementKnown":true,)"
                  R"("labels":"Buy now","name":"OK","point":"10,20","role":"button",)"
                  R"("surface":"desktop","text":"Send","v":2})");
  EXPECT_EQ(write_json(build_target_fingerprint(click)), text);
  StepDescription each = notes_click();
  for (auto member :
       {&StepDescription::text, &StepDescription::labels, &StepDescription::described}) {
    StepDescription one = notes_click();
    one.*member = "";
    EXPECT_NE(target_hash(one), before);
  }
  EXPECT_EQ(target_hash(each), before);
  // Nor do the secret-field test's other names of a field or a notice's mark count.
  each.field_label = "Password";
  each.field_placeholder = "Code";
  each.field_identifier = "pin";
  each.field_title = "Secret";
  each.dialog_notice = true;
  EXPECT_EQ(target_hash(each), before);
}

TEST(TargetFingerprint, EscapesControlCharacters) {
  StepDescription step{.action = std::string("\b\t\n\f\r\x1F") + '\0' + "\x0B"};
  EXPECT_EQ(target_fingerprint_text(step),
            R"({"action":"\b\t\n\f\r\u001f\u0000\u000b","elementKnown":false,)"
            R"("surface":"desktop","v":2})");
}

TEST(TargetFingerprint, JsonObjectWritesTheSameText) {
  std::vector<StepDescription> steps{notes_click(), every_member(), StepDescription{}};
  steps.push_back(StepDescription{.action = "press_key", .app = "Ünïcödé ✓", .key = ""});
  for (const auto& step : steps) {
    const Json fingerprint = build_target_fingerprint(step);
    EXPECT_EQ(write_json(fingerprint), target_fingerprint_text(step)) << step.action;
    EXPECT_EQ(target_hash(fingerprint), target_hash(step)) << step.action;
    EXPECT_FALSE(fingerprint.contains("expectedFocus"));
  }
  EXPECT_EQ(build_target_fingerprint(notes_click()),
            Json::parse(R"({"action":"click","app":"Notes","elementKnown":true,"name":"OK",
                            "point":"10,20","role":"button","surface":"desktop","v":2})"));
}

TEST(TargetFingerprint, AnyChangeOfTheTargetChangesTheHash) {
  const std::string base = target_hash(notes_click());
  ASSERT_EQ(base.size(), 64U);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto changed = [&](auto change) {
    StepDescription step = notes_click();
    change(step);
    return target_hash(step);
  };
  EXPECT_NE(changed([](StepDescription& s) { s.window = "Inbox"; }),
            changed([](StepDescription& s) { s.window = "Inbox "; }))
      << "texts are not trimmed";
  EXPECT_NE(changed([](StepDescription& s) { s.name = ""; }),
            changed([](StepDescription& s) { s.name.reset(); }))
      << "an empty name is not a missing one";
  EXPECT_NE(changed([](StepDescription& s) { s.name = "ok"; }), base) << "no case folding";
  EXPECT_NE(changed([](StepDescription& s) { s.element_known = false; }), base);
  EXPECT_NE(changed([](StepDescription& s) { s.surface = StepSurface::browser; }), base);
  EXPECT_EQ(changed([](StepDescription& s) { s.expected_focus = "f1"; }), base)
      << "the expected focus is not part of the target";
}

TEST(TargetFingerprint, WritesMalformedUtf8AsReplacementCharacter) {
  StepDescription step{.action = "click",
                       .name =
                           "a\xFF"
                           "b"};
  EXPECT_NE(target_fingerprint_text(step).find("\"a\xEF\xBF\xBD"
                                               "b\""),
            std::string::npos);
}

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DocumentKey, KeepsOriginAndPathForWebPagesAndTheSchemeOtherwise) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases{
      {"https://Shop.EXAMPLE.com:443/a/b?q=1#top", "https://shop.example.com/a/b"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:80/x/", "http://example.com/x/"},
      {"HTTPS://example.com", "https://example.com/"},
      {"https://[::1]:8443/p", "https://[::1]:8443/p"},
      {"https://user:secret@example.com/p", "https://example.com/p"},
      {"about:blank", "about"},
      {"file:///tmp/a.html", "file"},
      {"ws://example.com/socket", "ws"},
      {"data:text/html,<b>hi</b>", "data"},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_key(c.url), c.key) << c.url;
  }
}

}  // namespace
}  // namespace nrv
