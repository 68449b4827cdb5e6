/*
 * Checks the argument decoders for desktop tools. Each test feeds JSON objects to one decoder and
 * compares either the refusal text it returns or the fields it keeps. A DecoderCase row pairs an
 * argument text with the expected refusal, and refusal_of turns any expected-like result into that
 * text, so one EXPECT_EQ covers both acceptance and refusal. Many rows put two faults in one
 * object to pin which check runs first. Further tests cover the forbidden-key scan, the element
 * token form, the shared field readers and the refusal builders for open_app and open_url.
 */
#include "nrv/computer/tool_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace nrv {
namespace {

// Ticket-shaped value: a prefix plus 43 letters. The vault and download decoders accept it. The
// same length under the device-token prefix below is refused by both, so the prefix is what those
// checks tell apart.
const std::string kTicket = "nrvt1_" + std::string(43, 'A');
const std::string kDeviceToken = "nrvd1_" + std::string(43, 'A');

// Parses a JSON text with the library reader. A text that fails to parse fails the current test
// but still yields a default-constructed Json, so the row runs on and reports its own mismatch.
Json parse(const std::string& text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// The refusal text of a decoder, or "" when it accepts.
template <class Result>
std::string refusal_of(const Result& result) {
  // Works for any result type that converts to bool and has error(). An accepted result gives the
  // empty string, which is why the tables write "" for acceptance.
  return result ? std::string() : result.error();
}

// One table row: the arguments as JSON text and the exact refusal the decoder must return.
struct DecoderCase {
  std::string args;
  std::string refusal;  // "" when accepted
};

// The first two objects put an allowed-looking key beside the forbidden one. The third holds two
// keys, and additional_arguments, which sorts first, is the one reported.
TEST(ForbiddenArgKey, ReportsTheFirstForbiddenKeyInSortedOrder) {
  EXPECT_EQ(forbidden_arg_key(parse(R"({"urls": 1, "session": 2})")), "session");
  EXPECT_EQ(forbidden_arg_key(parse(R"({"x": 1, "webkit_inspector_port": 9})")),
            "webkit_inspector_port");
  EXPECT_EQ(forbidden_arg_key(parse(R"({"creates_new_application_instance": false,
                                        "additional_arguments": []})")),
            "additional_arguments");
  // Each key is refused on its own even with a null value, so only the key's presence counts, not
  // what it holds.
  for (const char* key : {"file_path", "image_path", "debug_image_out", "screenshot_out_file"}) {
    Json args = Json::object();
    args[key] = nullptr;
    EXPECT_EQ(forbidden_arg_key(args), key);
  }
  // A different case or a plural of a forbidden name passes, and an empty object has nothing to
  // report.
  EXPECT_EQ(forbidden_arg_key(parse(R"({"Session": 1, "url": "x", "sessions": 2})")),
            std::nullopt);  // keys compare exactly
  EXPECT_EQ(forbidden_arg_key(Json::object()), std::nullopt);
}

// Rows with two faults fix the order of the checks: unknown keys before command (the env row),
// command before cwd (empty command with null cwd), and cwd before timeout_seconds (null cwd with
// timeout 0).
TEST(DecodeRunCommand, ChecksInOrderWithUtf16Lengths) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // outside the BMP: two UTF-16 units
  // One text covers every command fault: missing, not a string, empty, white space only, or over
  // the length limit.
  const std::string limit_text = "run_command needs a command (up to 20000 characters).";
  // An empty cwd is accepted but a null one is not. timeout_seconds must be a whole number from 1
  // to 300: 1.0 passes, while 2.5, the string "5" and null are refused, just like 0, 301 and -5.
  const std::vector<DecoderCase> cases{
      {R"({"command": "ls"})", ""},
      {R"({"command": "ls", "env": {}})", "run_command takes command, cwd and timeout_seconds."},
      {R"({"env": 1})", "run_command takes command, cwd and timeout_seconds."},  // keys first
      {R"({})", limit_text},
      {R"({"command": 5})", limit_text},
      {R"({"command": ""})", limit_text},
      {R"({"command": "  \n \u3000"})", limit_text},  // Unicode white space only
      {R"({"command": "ls", "cwd": null})", "Malformed cwd."},
      {R"({"command": "ls", "cwd": 3})", "Malformed cwd."},
      {R"({"command": "ls", "cwd": ""})", ""},
      {R"({"command": "ls", "timeout_seconds": 300})", ""},
      {R"({"command": "ls", "timeout_seconds": 1.0})", ""},
      {R"({"command": "ls", "timeout_seconds": 0})", "timeout_seconds is 1-300."},
      {R"({"command": "ls", "timeout_seconds": 301})", "timeout_seconds is 1-300."},
      {R"({"command": "ls", "timeout_seconds": -5})", "timeout_seconds is 1-300."},
      {R"({"command": "ls", "timeout_seconds": 2.5})", "timeout_seconds is 1-300."},
      {R"({"command": "ls", "timeout_seconds": null})", "timeout_seconds is 1-300."},
      {R"({"command": "ls", "timeout_seconds": "5"})", "timeout_seconds is 1-300."},
      {R"({"command": "ls", "cwd": null, "timeout_seconds": 0})", "Malformed cwd."},
      {R"({"command": "", "cwd": null})", limit_text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(decode_run_command(parse(c.args))), c.refusal) << c.args;
  }

  // Lengths: 20,000 units pass, 19,999 plus one two-unit character do not.
  Json args = Json::object();
  // Length is counted in UTF-16 units, not bytes. 20,000 ASCII characters sit exactly at the
  // limit. 19,999 plus the four-byte character makes 20,001 units and is refused. 19,998 plus it
  // makes 20,000 units and passes, even though it is 20,002 bytes.
  args["command"] = std::string(20'000, 'a');
  EXPECT_TRUE(decode_run_command(args).has_value());
  args["command"] = std::string(19'999, 'a') + emoji;
  EXPECT_EQ(refusal_of(decode_run_command(args)), limit_text);
  args["command"] = std::string(19'998, 'a') + emoji;
  EXPECT_TRUE(decode_run_command(args).has_value());
  // cwd is counted the same way against a limit of 1,000 units. 999 letters plus a two-unit
  // character make 1,001 units and draw the cwd refusal, not the command one.
  args["command"] = "ls";
  args["cwd"] = std::string(1'000, 'd');
  EXPECT_TRUE(decode_run_command(args).has_value());
  args["cwd"] = std::string(999, 'd') + emoji;
  EXPECT_EQ(refusal_of(decode_run_command(args)), "Malformed cwd.");

  // Kept as sent.
  const auto decoded = decode_run_command(
      parse(R"({"command": "  echo hi  ", "cwd": "/tmp", "timeout_seconds": 1.0})"));
  ASSERT_TRUE(decoded.has_value());
  // The white-space check does not trim what is stored; the command keeps its outer spaces.
  EXPECT_EQ(decoded->command, "  echo hi  ");
  EXPECT_EQ(decoded->cwd, "/tmp");
  // A float timeout that is a whole number decodes to the integer 1.
  EXPECT_EQ(decoded->timeout_seconds, 1);
  const auto bare = decode_run_command(parse(R"({"command": "ls"})"));
  // Optional fields that are absent decode to nullopt, not to a default timeout or directory.
  EXPECT_EQ(bare->cwd, std::nullopt);
  EXPECT_EQ(bare->timeout_seconds, std::nullopt);
}

// The rows show the order: unknown keys first (the text row), then ticket (an empty object reports
// the ticket), then element_token, then pid before window_id (both null reports pid), with
// delivery_mode checked as a case-sensitive choice of background or foreground.
TEST(DecodeVaultFill, ChecksInOrder) {
  const std::string t = kTicket;
  // Builds a valid base object from the test ticket and an element token, then splices `rest` in
  // before the closing brace, so `rest` must start with a comma.
  auto args = [&](const std::string& rest) {
    return R"({"ticket": ")" + t + R"(", "element_token": "s0000abcd:1")" + rest + "}";
  };
  // pid and window_id must be whole numbers and not null. window_id 9007199254740992, which is 2
  // to the 53rd, is refused as malformed. A device token in the ticket slot is refused just like a
  // missing ticket.
  const std::vector<DecoderCase> cases{
      {args(""), ""},
      {args(R"(, "pid": 4, "window_id": 7.0, "delivery_mode": "background")"), ""},
      {args(R"(, "delivery_mode": "foreground")"), ""},
      {args(R"(, "text": "x")"), "vault_fill takes a ticket and where to type only."},
      {R"({})", "Malformed vault ticket."},  // ticket before element token
      {R"({"ticket": ")" + kDeviceToken + R"(", "element_token": "s0000abcd:1"})",
       "Malformed vault ticket."},
      {R"({"ticket": ")" + t + R"("})", "vault_fill needs an element_token."},
      {args(R"(, "pid": null)"), "Malformed pid."},
      {args(R"(, "pid": 1.5)"), "Malformed pid."},
      {args(R"(, "pid": "4")"), "Malformed pid."},
      {args(R"(, "window_id": 9007199254740992)"), "Malformed window_id."},
      {args(R"(, "pid": null, "window_id": null)"), "Malformed pid."},
      {args(R"(, "delivery_mode": "Foreground")"), "Malformed delivery_mode."},
      {args(R"(, "delivery_mode": null)"), "Malformed delivery_mode."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(decode_vault_fill(parse(c.args))), c.refusal) << c.args;
  }

  // A negative pid is kept as sent, window_id 7.0 becomes the integer 7, and with no delivery_mode
  // the field takes DeliveryMode::default_mode.
  const auto decoded = decode_vault_fill(parse(args(R"(, "pid": -4, "window_id": 7.0)")));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->pid, -4);
  EXPECT_EQ(decoded->window_id, 7);
  EXPECT_EQ(decoded->ticket, kTicket);
  EXPECT_EQ(decoded->element_token, "s0000abcd:1");
  EXPECT_EQ(decoded->delivery_mode, DeliveryMode::default_mode);
}

// The accepted form is a lowercase s, exactly eight lowercase hexadecimal digits, a colon and a
// decimal index of at least one digit. The bad list breaks each part in turn: case, digit count,
// hex range, a missing or signed index, trailing text and an extra colon.
TEST(ElementToken, HasTheExactForm) {
  for (const char* good : {"s0000abcd:0", "s0000abcd:123", "s0a1b2c3d:17"}) {
    EXPECT_TRUE(is_element_token(good)) << good;
  }
  for (const char* bad :
       {"S0000abcd:1", "s0000ABCD:1", "s000abcd:1", "s0000abcd:", "s0000abcd:1x", "s0000abcd",
        "s00000abcd:1", "s0000abcd:1:2", "s0000abcg:1", "", ":1", "s0000abcd:-1"}) {
    EXPECT_FALSE(is_element_token(bad)) << bad;
  }
}

// The file name is checked before the link: the "not a url" row with the name ".x" draws the name
// refusal.
TEST(DecodeDownloadFile, AcceptsOnlyPlainNamesAndTicketedLinks) {
  const std::string name_refusal = "download_file needs a plain file name.";
  const std::string link_refusal = "download_file only fetches a ticketed Norvessa file link.";
  // Builds the arguments from a link and a name. The name defaults to a valid one, so link rows
  // vary only the link.
  auto args = [&](const std::string& url, const std::string& name = "report.pdf") {
    Json a = Json::object();
    a["url"] = url;
    a["file_name"] = name;
    return a;
  };
  // An accepted link: https, exactly the path /api/computer/file, and a t parameter holding a
  // ticket.
  const std::string good = "https://files.example.com/api/computer/file?t=" + kTicket;

  struct Case {
    Json args;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {args(good), ""},
      {args("https://any.host:8443/api/computer/file?t=" + kTicket + "#frag"), ""},
      {args("http://localhost:3000/api/computer/file?t=" + kTicket), ""},
      {args("HTTPS://Files.Example.com/api/computer/file?t=" + kTicket), ""},
      {args("http://127.0.0.1:3000/api/computer/file?t=" + kTicket), link_refusal},
      {args("http://example.com/api/computer/file?t=" + kTicket), link_refusal},
      {args("ftp://localhost/api/computer/file?t=" + kTicket), link_refusal},
      {args("https://x.com/api/computer/file/?t=" + kTicket), link_refusal},
      {args("https://x.com/api/computer/files?t=" + kTicket), link_refusal},
      {args("https://x.com/api/computer/file?t=" + kDeviceToken), link_refusal},
      {args("https://x.com/api/computer/file?x=1&t=" + kTicket + "&t=bad"), ""},
      {args("https://x.com/api/computer/file?t=bad&t=" + kTicket), link_refusal},
      {args("https://x.com/api/computer/file?T=" + kTicket), link_refusal},
      {args("https://x.com/api/computer/file?%74=" + kTicket), ""},  // form-decoded name
      {args("https://x.com/api/computer/file"), link_refusal},
      {args("/api/computer/file?t=" + kTicket), link_refusal},  // not absolute
      {args(good, ".hidden"), name_refusal},
      {args(good, ""), name_refusal},
      {args(good, "a/b"), name_refusal},
      {args(good, "a|b"), name_refusal},
      {args(good, std::string("a\0b", 3)), name_refusal},
      {args(good, "a:b"), name_refusal},
      {args(good, "a\\b"), name_refusal},
      {args(good, "what?.txt"), name_refusal},
      {args(good, "tab\tname.txt"), ""},  // other control characters are not refused here
      {args(good, std::string(200, 'n')), ""},
      {args(good, std::string(201, 'n')), name_refusal},
      {args("not a url", ".x"), name_refusal},  // the name is checked first
      {Json{{"url", good}, {"file_name", "a"}, {"extra", 1}},
       "download_file takes url and file_name."},
      {Json{{"file_name", "a"}}, link_refusal},  // "undefined" is no URL
      {Json{{"url", 5}, {"file_name", "a"}}, link_refusal},
      {Json{{"url", good}, {"file_name", 5}}, name_refusal},
  };
  // Each row's arguments are dumped on failure so the row can be found.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(decode_download_file(c.args)), c.refusal) << c.args.dump();
  }

  // Query parameters after the ticket and a fragment do not stop acceptance.
  const auto decoded = decode_download_file(args(good + "&x=1#top", "report.pdf"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->url.href(), good + "&x=1#top");  // kept whole
  EXPECT_EQ(decoded->file_name, "report.pdf");
}

// request_id must be a string of 8 to 64 characters with no spaces, and no other key is allowed. A
// missing id, a number and an extra key all draw the same single refusal text.
TEST(DecodeVoiceAttest, TakesRequestIdOnly) {
  const std::string refusal = "voice_attest_for_phone takes request_id only.";
  const std::vector<DecoderCase> cases{
      {R"({"request_id": "req_1234"})", ""},
      {R"({"request_id": ")" + std::string(64, 'a') + R"("})", ""},
      {R"({"request_id": ")" + std::string(65, 'a') + R"("})", refusal},
      {R"({"request_id": "req_123"})", refusal},
      {R"({"request_id": "req 1234"})", refusal},
      {R"({"request_id": 12345678})", refusal},
      {R"({"request_id": "req_1234", "x": 1})", refusal},
      {R"({})", refusal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(decode_voice_attest(parse(c.args))), c.refusal) << c.args;
  }
  EXPECT_EQ(decode_voice_attest(parse(R"({"request_id": "req_1234"})"))->request_id, "req_1234");
}

// At least one usable name is needed. A blank name decodes to nullopt and the bundle id carries
// the request. A non-string bundle_id beside a good name does not refuse the object, while an
// unknown key such as path does.
TEST(DecodeOpenApp, NeedsOneUsableName) {
  const auto both = decode_open_app(parse(R"({"name": " Notes ", "bundle_id": "com.x"})"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->name, " Notes ");  // used as sent
  EXPECT_EQ(both->bundle_id, "com.x");

  const auto bundle_only = decode_open_app(parse(R"({"name": "  ", "bundle_id": "com.x"})"));
  ASSERT_TRUE(bundle_only.has_value());
  EXPECT_EQ(bundle_only->name, std::nullopt);
  EXPECT_EQ(bundle_only->bundle_id, "com.x");

  EXPECT_TRUE(decode_open_app(parse(R"({"name": "Notes", "bundle_id": 5})")).has_value());
  EXPECT_FALSE(decode_open_app(parse(R"({"name": "Notes", "path": "x"})")).has_value());
  EXPECT_FALSE(decode_open_app(parse(R"({"name": "", "bundle_id": null})")).has_value());
  EXPECT_FALSE(decode_open_app(parse(R"({})")).has_value());

  // The refusal builders pair a fixed text with the command id they are given, and that id may be
  // absent.
  const CommandRefusal refusal = open_app_refusal("cmd-00001");
  EXPECT_EQ(refusal.text, "open_app takes an app name or bundle id.");
  EXPECT_EQ(refusal.id, "cmd-00001");
  EXPECT_EQ(open_url_refusal(std::nullopt).text, "Only http and https links can be opened.");
  EXPECT_EQ(open_url_refusal(std::nullopt).id, std::nullopt);
}

// Accepted links come back normalised, with scheme and host lowercased and an empty path given
// "/". Other keys beside url are ignored. Non-web schemes, relative links, non-strings and a
// missing url are refused.
TEST(DecodeOpenUrl, AcceptsAbsoluteWebLinks) {
  struct Case {
    std::string args;
    std::string href;  // "" when refused
  };
  const std::vector<Case> cases{
      {R"({"url": "https://example.com/a?b#c"})", "https://example.com/a?b#c"},
      {R"({"url": "HTTP://Example.com"})", "http://example.com/"},
      {R"({"url": "https://example.com", "other": 1})", "https://example.com/"},
      {R"({"url": "mailto:a@example.com"})", ""},
      {R"({"url": "file:///etc/passwd"})", ""},
      {R"({"url": "/relative"})", ""},
      {R"({"url": 5})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_open_url(parse(c.args));
    EXPECT_EQ(decoded ? std::string(decoded->url.href()) : std::string(), c.href) << c.args;
  }
}

// op must be exactly read or act, and action is checked even when op is read. Two-fault rows show
// target is checked before tab and amount before url. amount must be a whole number from 1 to
// 10000 given as an integer: 5.0 is refused here, unlike timeout_seconds. url accepts only
// absolute http or https links.
TEST(DecodeBrowserPage, ChecksInOrder) {
  const std::vector<DecoderCase> cases{
      {R"({"op": "read"})", ""},
      {R"({"op": "read", "view": "tabs"})", ""},
      {R"({"op": "act", "action": "scroll", "direction": "down", "amount": 10000})", ""},
      {R"({"op": "act", "action": "navigate", "url": "https://example.com"})", ""},
      {R"({"op": "act", "action": "click", "target": "@e5", "tab": "t1", "text": ""})", ""},
      {R"({"op": "read", "frame": 1})",
       "browser_page takes op, view, action, target, text, url, direction, amount and tab."},
      {R"({"view": "tabs"})", "browser_page needs op read or act."},
      {R"({"op": "Read"})", "browser_page needs op read or act."},
      {R"({"op": "read", "view": "html"})",
       "browser_page reads a snapshot, a screenshot or the tabs."},
      {R"({"op": "act", "view": 1})", "browser_page reads a snapshot, a screenshot or the tabs."},
      {R"({"op": "act", "action": "hover"})", "Unknown page action."},
      {R"({"op": "read", "action": null})", "Unknown page action."},
      {R"({"op": "act", "target": 1})", "Malformed target."},
      {R"({"op": "act", "text": null})", "Malformed text."},
      {R"({"op": "act", "direction": 1})", "Malformed direction."},
      {R"({"op": "act", "tab": 2})", "Malformed tab."},
      {R"({"op": "act", "tab": 2, "target": 1})", "Malformed target."},
      {R"({"op": "act", "amount": 5.0})", "Malformed amount."},
      {R"({"op": "act", "amount": 0})", "Malformed amount."},
      {R"({"op": "act", "amount": 10001})", "Malformed amount."},
      {R"({"op": "act", "amount": -1})", "Malformed amount."},
      {R"({"op": "act", "amount": "5"})", "Malformed amount."},
      {R"j({"op": "act", "url": "javascript:alert(1)"})j",
       "Only http and https links can be opened."},
      {R"({"op": "act", "url": 5})", "Only http and https links can be opened."},
      {R"({"op": "act", "url": "example.com"})", "Only http and https links can be opened."},
      {R"({"op": "act", "amount": 5.0, "url": 5})", "Malformed amount."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(decode_browser_page(parse(c.args))), c.refusal) << c.args;
  }
  const Json args = parse(R"({"op": "act", "action": "fill", "target": "Email", "text": "a"})");
  // The decoder returns the argument object itself, so target and text reach the page action
  // exactly as sent.
  EXPECT_EQ(decode_browser_page(args)->args, args);  // the object itself
}

// nonblank_string_field returns the stored string with its spaces, and nullopt for blank,
// non-string or missing fields. optional_integer_field tells absent apart from bad: a missing
// field gives a value holding nullopt, 5.0 reads as 5, and 2.5 or null give the caller's error
// text.
TEST(SharedFieldReaders, FollowTheCommonRules) {
  const Json object = parse(R"({"blank": " \t", "word": " a ", "n": 5.0, "f": 2.5, "z": null})");
  EXPECT_EQ(nonblank_string_field(object, "word"), " a ");
  EXPECT_EQ(nonblank_string_field(object, "blank"), std::nullopt);
  EXPECT_EQ(nonblank_string_field(object, "n"), std::nullopt);
  EXPECT_EQ(nonblank_string_field(object, "missing"), std::nullopt);

  EXPECT_EQ(optional_integer_field(object, "missing", "bad").value(), std::nullopt);
  EXPECT_EQ(optional_integer_field(object, "n", "bad").value(), 5);
  EXPECT_EQ(optional_integer_field(object, "f", "bad").error(), "bad");
  EXPECT_EQ(optional_integer_field(object, "z", "bad").error(), "bad");

  // clone_args treats a null pointer as an empty object; otherwise it returns an object equal to
  // the one pointed to.
  EXPECT_EQ(clone_args(nullptr), Json::object());
  EXPECT_EQ(clone_args(&object), object);
}

}  // namespace
}  // namespace nrv
