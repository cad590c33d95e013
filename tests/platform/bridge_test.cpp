/*
 * Checks both directions of the page bridge, then the helpers around it. Incoming text goes
 * through read_bridge_message, which gives either a Call or an error string; the answer leaves
 * through a Reply, which sends one JSON envelope to its callback. The Reply tests therefore count
 * envelopes as well as comparing them, since a second answer is as wrong as a missing one. Later
 * tests cover script literals, policy editing, Brotli errors, a start without a display and
 * dropped file URIs, with tables listing an input beside its expected result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.h"
#include "platform/bridge.h"
#include "platform/page_files.h"
#include "platform/page_text.h"
#include "platform/web_app.h"

namespace orvek::platform {
namespace {

// Records what a Reply sends. The callback keeps a pointer to this object, so a Sent has to
// outlive the replies made from it; the tests declare it outside the block that holds the Reply.
// There is no lock, so it suits sends from one thread at a time.
struct Sent {
  std::vector<std::string> envelopes;
  Reply::Send send() {
    return [this](std::string e) { envelopes.push_back(std::move(e)); };
  }
};

TEST(Reply, AnswersOnceAndAnErrorWhenDropped) {
  Sent a;
  {
    // The block ends the reply's life before the envelopes are counted, so an extra one sent by
    // the destructor would show up in the size check.
    Reply r("app_info", a.send());
    EXPECT_TRUE(r.pending());
    r.value("{\"x\":1}");
    r.error("late");  // ignored
    EXPECT_FALSE(r.pending());
  }
  ASSERT_EQ(a.envelopes.size(), 1u);
  EXPECT_EQ(a.envelopes[0], "{\"ok\":true,\"value\":{\"x\":1}}");

  Sent b;
  { Reply r("regroup", b.send()); }
  // The unanswered reply went out of scope on the line above, and its destructor sent an error
  // naming the command, so the page's call still gets an answer.
  ASSERT_EQ(b.envelopes.size(), 1u);
  EXPECT_EQ(b.envelopes[0], "{\"ok\":false,\"error\":\"Command regroup ended without a reply\"}");

  // Moving hands the duty over; the moved-from reply owes nothing.
  Sent c;
  {
    Reply r("font_file", c.send());
    Reply moved = std::move(r);
    EXPECT_FALSE(r.pending());  // NOLINT(bugprone-use-after-move)
    // The explicit length 2 keeps the leading zero byte, which would otherwise end the string.
    // Bytes 00 FF split into the six-bit groups 0, 15 and 60, giving "AP8" plus one "=" of
    // padding. Joining here makes the envelope visible to the checks below.
    std::thread([m = std::move(moved)]() mutable { m.bytes(std::string("\0\xff", 2)); }).join();
  }
  ASSERT_EQ(c.envelopes.size(), 1u);
  EXPECT_EQ(c.envelopes[0], "{\"ok\":true,\"bytes\":\"AP8=\"}");

  // Many threads race to answer: exactly one wins.
  Sent d;
  // Guards the vector if the reply lets two sends through, so that such a mistake shows as a wrong
  // count and not as a data race. The mutex and the vector are declared before the reply and so
  // are destroyed after it.
  std::mutex m;
  Reply raced("x", [&](std::string e) {
    std::lock_guard lock(m);
    d.envelopes.push_back(std::move(e));
  });
  std::vector<std::thread> threads;
  // The threads share one reply by reference, while i is copied because the loop goes on changing
  // it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&raced, i] { raced.value(std::to_string(i)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(d.envelopes.size(), 1u);
}

TEST(Reply, ErrorEnvelopeKeepsTheTextExactly) {
  // Holds characters that JSON must escape, the separators U+2028 and U+2029, a closing script tag
  // and a three-byte UTF-8 letter. The envelope is parsed before comparing, so the test fixes the
  // text that arrives and not the style of escaping.
  const std::string text = "quote \" backslash \\ line\nsep \xE2\x80\xA8 \xE2\x80\xA9 </script> \xE1\x88\xB0";
  auto parsed = json::parse(Reply::error_envelope(text));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->find("error")->as_string(), text);
  // Empty value text becomes null; pasted in as it is, it would leave "value": with nothing after
  // it, which is not JSON.
  EXPECT_EQ(Reply::value_envelope(""), "{\"ok\":true,\"value\":null}");
}

// The page's message read once: what reaches the sink, or the error the
// page's call fails with.
TEST(BridgeMessage, ReadAsTable) {
  // The message object is itself one level, so 127 arrays in its arguments make 128 levels, which
  // are accepted, and 128 arrays make 129, which are refused.
  const std::string deepest(127, '[');
  const std::string too_deep(128, '[');
  // The rows fix the defaults too. A kind other than "op" reads as a command if it is a string,
  // absent args become {} while an explicit null stays null, and a bytes string wins over args,
  // whereas a bytes value of another type is ignored.
  const struct {
    // A std::string and not a C string, because one row ends in a zero byte that has to reach the
    // parser.
    std::string text;
    std::string got;  // "op name: args", "command name: bytes <size>", or the error
  } rows[] = {
      {R"({"kind":"command","name":"echo","args":{"a":[1,2.5,"x"],"b":{"c":null}}})",
       R"(command echo: {"a":[1,2.5,"x"],"b":{"c":null}})"},
      {R"({"name":"dialog.open","kind":"op","args":{"title":"ቃ"}})", R"(op dialog.open: {"title":"ቃ"})"},
      {R"({"kind":"event","name":"x"})", "command x: {}"},
      {R"({"kind":"command","name":"x","args":null})", "command x: null"},
      {R"({"kind":"command","name":"x","args":[1]})", "command x: [1]"},
      // The first of two equal keys counts; inside the arguments both stay
      // for the record readers to refuse.
      {R"({"kind":"command","name":"x","args":{"a":1},"args":{"b":2}})", R"(command x: {"a":1})"},
      {R"({"kind":"command","name":"x","args":{"k":1,"k":2}})", R"(command x: {"k":1,"k":2})"},
      {R"({"kind":"command","name":"x","args":{"list":[-1e308,2.0,-0.0,18446744073709551615,-9223372036854775808]}})",
       R"(command x: {"list":[-1e308,2.0,-0.0,18446744073709551615,-9223372036854775808]})"},
      {R"({"kind":"command","name":"x","args":{"big":1e400}})", "invalid bridge message"},
      {R"({"kind":"command","name":"x","bytes":"AP8H"})", "command x: bytes 3"},
      {R"({"kind":"command","name":"x","bytes":"AA==","args":{"a":1}})", "command x: bytes 1"},
      {R"({"kind":"command","name":"x","bytes":5,"args":{"a":1}})", R"(command x: {"a":1})"},
      {R"({"kind":"command","name":"x","bytes":"!!"})", "invalid bytes in the call of x"},
      {R"({"kind":"command","name":"x","args":)" + deepest + std::string(127, ']') + "}",
       "command x: " + deepest + std::string(127, ']')},
      {R"({"kind":"command","name":"x","args":)" + too_deep + std::string(128, ']') + "}", "invalid bridge message"},
      {R"({"name":"x"})", "invalid bridge message"},
      {R"({"kind":1,"name":"x"})", "invalid bridge message"},
      {R"({"kind":"command","name":null})", "invalid bridge message"},
      {R"({"kind":"command","name":"x"} {})", "invalid bridge message"},
      {"\xEF\xBB\xBF{\"kind\":\"command\",\"name\":\"x\"}", "invalid bridge message"},
      {R"({"kind":"command","name":"x"})" + std::string(1, '\0'), "invalid bridge message"},
      {"[]", "invalid bridge message"},
      {"", "invalid bridge message"},
      {"not json", "invalid bridge message"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_bridge_message(row.text);
    std::string got;
    if (!read.ok()) {
      got = read.error();
    } else {
      const Call& call = read->call;
      got = std::string(read->operation ? "op " : "command ") + call.name + ": ";
      if (call.has_bytes()) {
        // The size alone is compared: "AP8H" is four base64 characters without padding, so 3
        // bytes, and "AA==" decodes to 1.
        got += "bytes " + std::to_string(call.bytes().size());
      } else {
        EXPECT_NE(call.tree(), nullptr);  // handed on as parsed, not as text
        got += call.json();
      }
      EXPECT_FALSE(call.reply.pending());  // the reply is the caller's to make
    }
    EXPECT_EQ(got, row.got);
  }
}

TEST(BridgeMessage, TextPayloadsStayText) {
  // A payload given as text has no parsed tree, and json() returns it with its spacing intact.
  // With Bytes in the variant there is no JSON to return, so json() throws.
  Call call;
  call.payload = std::string("{\"a\": 1}");
  EXPECT_EQ(call.tree(), nullptr);
  EXPECT_EQ(call.json(), "{\"a\": 1}");
  call.payload = Bytes{"x"};
  EXPECT_THROW((void)call.json(), std::bad_variant_access);
}

TEST(ScriptLiteral, EscapesTheTwoSeparatorsAndRoundTrips) {
  // The literal is split after the separators because b and c are hex digits and would be taken
  // into the escape before them.
  const std::string text = "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"\\</script>\xE1\x8A\xA0";
  const std::string literal = script_string_literal(text);
  // JavaScript engines older than ES2019 end a line at a raw U+2028 or U+2029, even inside a
  // string literal, so both must appear as escapes.
  EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(literal.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_NE(literal.find("\\u2028"), std::string::npos);
  auto parsed = json::parse(literal);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->as_string(), text);
}

TEST(Policy, AssetOriginJoinsImageAndMediaSources) {
  const std::string policy =
      "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
      "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";
  // The source is added at the end of the named directives, before their semicolon; the other
  // directives keep their text and order.
  EXPECT_EQ(add_policy_source(policy, "http://127.0.0.1:5", {"img-src", "media-src"}),
            "default-src 'self'; img-src 'self' asset: http://asset.localhost data: http://127.0.0.1:5; media-src "
            "'self' asset: http://asset.localhost http://127.0.0.1:5; style-src 'self' 'unsafe-inline'; connect-src "
            "ipc: http://ipc.localhost");
  // A directive missing from the policy is not created, so the text comes back unchanged.
  EXPECT_EQ(add_policy_source("default-src 'self'", "x", {"img-src"}), "default-src 'self'");
  // A directive name is matched whole, not as a prefix.
  EXPECT_EQ(add_policy_source("img-src-x a; img-src b", "x", {"img-src"}), "img-src-x a; img-src b x");
}

TEST(Brotli, CorruptInputIsAnError) {
  // Empty input counts as corrupt as well and does not decode to an empty result.
  EXPECT_FALSE(brotli_decompress("not brotli at all").ok());
  EXPECT_FALSE(brotli_decompress("").ok());
}

TEST(WebAppBuild, FailsWithADescriptionWithoutADisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  // The smallest sink that build accepts; the test expects the build to fail for want of a
  // display, so it has no calls to serve.
  struct NoSink : CommandSink {
    bool handle(Call&) override { return false; }
  };
  auto app = WebApp::build(AppContext{}, std::make_shared<NoSink>());
  ASSERT_FALSE(app.ok());
  EXPECT_NE(app.error().find("display"), std::string::npos) << app.error();
}

}  // namespace
}  // namespace orvek::platform

namespace orvek::platform {
namespace {

TEST(DroppedUris, FileUrisBecomePathsAndOthersAreSkipped) {
  // An accepted URI has the file scheme, an absolute path and either no host or localhost. Escapes
  // are decoded once, so %25b gives %b, while a malformed escape or an escaped slash drops the
  // whole URI.
  const struct {
    const char* uri;
    const char* path;  // null: skipped
  } rows[] = {
      {"file:///media/two%20words/%E1%88%B0.mp4", "/media/two words/\xE1\x88\xB0.mp4"},
      {"file:///media/b.wav", "/media/b.wav"},
      {"file:///a%25b%23c", "/a%b#c"},
      {"file://localhost/media/c.mov", "/media/c.mov"},
      {"file://other-machine/media/c.mov", nullptr},
      {"https://example.com/a.mp4", nullptr},
      {"smb://server/share/a.mp4", nullptr},
      {"file:relative/a.mp4", nullptr},
      {"file:///bad%zzescape", nullptr},
      {"file:///a/%2F/b", nullptr},
      {"", nullptr},
  };
  // The URIs are tried singly and then as one list, which shows that a skipped entry neither stops
  // the rest nor leaves a gap.
  std::vector<std::string> all;
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    all.push_back(row.uri);
    auto one = file_paths_of_uris({row.uri});
    if (row.path != nullptr) {
      expected.push_back(row.path);
      EXPECT_EQ(one, std::vector<std::string>{row.path}) << row.uri;
    } else {
      EXPECT_TRUE(one.empty()) << row.uri;
    }
  }
  EXPECT_EQ(file_paths_of_uris(all), expected);  // in order
}

}  // namespace
}  // namespace orvek::platform
