/*
 * Runs scripts in a real page and checks what crosses the bridge each way: JSON, raw bytes,
 * errors, native operations and a message from a foreign document. A command called in the page
 * reaches the shared sink, whose script hands it to the fixture, and the fixture picks an answer
 * by command name. Window and sink are shared between tests, so each test starts with an empty
 * list of names and removes its script at the end, before the fixture it points to is gone. The
 * foreign-document test also has to bring the application's page back.
 */
#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

using platform::Reply;

// Text that breaks naive splicing: separators, quotes, backslashes, a
// closing script tag and Ethiopic letters.
const std::string kTricky =
    "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c \"q\" 'q' \\ \\\\ </script> \xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D";

// The bytes depend only on their index, so the copy sent to the page and the one hashed in the
// test are equal. Index 1, for example, gives 2654435761 >> 13 = 324027, whose low byte is 187.
std::string big_bytes() {
  std::string out(4u << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    sink().names.clear();
    sink().script = [this](Call& call) { return answer(call); };
  }
  void TearDown() override { sink().script = nullptr; }
  static ScriptedSink& sink() { return *shared().sink; }

  bool answer(Call& call) {
    if (call.name == "echo") {
      call.reply.value(call.json());
    } else if (call.name == "null") {
      call.reply.value("null");
    } else if (call.name == "fail") {
      auto args = json::parse(call.json());
      call.reply.error(args.ok() ? args->find("text")->as_string() : "bad args");
    } else if (call.name == "big") {
      call.reply.bytes(big_bytes());
    } else if (call.name == "bytes_in") {
      seen_bytes = call.has_bytes() ? call.bytes() : std::string("not bytes");
      call.reply.value(std::to_string(seen_bytes.size()));
    } else if (call.name == "tricky") {
      auto args = json::parse(call.json());
      // The arriving text is checked here and the constant itself is sent back, so damage on the
      // way in cannot be hidden by matching damage on the way out.
      tricky_arrived = args.ok() && args->find("text")->as_string() == kTricky;
      json::Writer w;
      w.string(kTricky);
      call.reply.value(w.take());
    } else if (call.name == "later") {
      // Answered from another thread once the "work" is done.
      std::thread([reply = std::move(call.reply)]() mutable {
        // The reply was moved into the thread, so it outlives this call; the pause makes sure the
        // handler has returned before the answer is given.
        std::this_thread::sleep_for(200ms);
        reply.value("\"late\"");
      }).detach();
    } else if (call.name == "dropped") {
      // Destroys the reply unanswered at the end of this block; the page must then get an error,
      // not a promise that never settles.
      Reply gone = std::move(call.reply);
    } else if (call.name == "twice") {
      // Only the first answer may reach the page, and the later value and error must change
      // nothing.
      call.reply.value("1");
      call.reply.value("2");
      call.reply.error("3");
    } else {
      // Tells the bridge that no such command exists, which the page sees as "Command nope not
      // found". Names are matched by case, so "Echo" ends here too.
      return false;
    }
    return true;
  }

  std::string seen_bytes;
  bool tricky_arrived = false;
};

// A rejected call is caught and returned under `error`, so the script itself succeeds and tables
// can compare refusals as plain text.
JsResult invoke(const std::string& call) {
  return run_js(*shared().app, "try { return {value: await " + call + "}; } catch (e) { return {error: e}; }");
}

TEST_F(Bridge, RepliesAsTable) {
  const struct {
    std::string call;
    std::string result;
  } rows[] = {
      {"orvek.invoke('echo', {a: [1, 2.5, 'x'], b: {c: null}})", "{\"value\":{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null}}}"},
      {"orvek.invoke('echo')", "{\"value\":{}}"},
      {"orvek.invoke('null', {})", "{\"value\":null}"},
      {"orvek.invoke('fail', {text: 'Plain sentence.'})", "{\"error\":\"Plain sentence.\"}"},
      {"orvek.invoke('nope', {})", "{\"error\":\"Command nope not found\"}"},
      {"orvek.invoke('Echo', {})", "{\"error\":\"Command Echo not found\"}"},
      {"orvek.invoke('later', {})", "{\"value\":\"late\"}"},
      {"orvek.invoke('dropped', {})", "{\"error\":\"Command dropped ended without a reply\"}"},
      {"orvek.invoke('twice', {})", "{\"value\":1}"},
      {"orvek.invoke('bytes_in', new Uint8Array([0, 255, 7]))", "{\"value\":3}"},
      {"orvek.dialog.message('Hello')", "{\"error\":\"operation dialog.message is not allowed\"}"},
  };
  for (const auto& row : rows) {
    auto r = invoke(row.call);
    ASSERT_TRUE(r.ok) << row.call << ": " << r.text;
    EXPECT_EQ(r.text, row.result) << row.call;
  }
  // One row alone sends bytes, so its payload is still held after the loop. The explicit length is
  // needed because the text starts with a zero byte.
  EXPECT_EQ(seen_bytes, std::string("\0\xff\x07", 3));
  // An ArrayBuffer (not a view) also travels as bytes.
  auto r = invoke("orvek.invoke('bytes_in', new Uint16Array([1, 2]).buffer)");
  // Two 16-bit elements make four bytes, low byte first: 01 00 02 00.
  EXPECT_EQ(r.text, "{\"value\":4}");
  EXPECT_EQ(seen_bytes, std::string("\x01\0\x02\0", 4));
}

TEST_F(Bridge, FourMebibytesOfBytesArriveWhole) {
  // Hashing in the page means just the 64-digit digest returns through the script result, not the
  // 4 MiB. The page must count as a secure context for crypto.subtle to exist.
  auto r = run_js(*shared().app,
                  "const b = await orvek.invoke('big', {}); const d = new Uint8Array(await "
                  "crypto.subtle.digest('SHA-256', b)); return [b instanceof ArrayBuffer, b.byteLength, "
                  "Array.from(d, (x) => x.toString(16).padStart(2, '0')).join('')];");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "[true,4194304,\"" + sha256_hex(big_bytes()) + "\"]");
}

TEST_F(Bridge, TextArrivesUnchangedBothWays) {
  const std::string literal = platform::script_string_literal(kTricky);
  // The page compares with its own copy of the text, so this also covers the literal's escaping
  // and not just the bridge.
  auto r = run_js(*shared().app, "const t = " + literal +
                                     "; const back = await orvek.invoke('tricky', {text: t}); return back === t;");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "true");
  EXPECT_TRUE(tricky_arrived);
}

TEST_F(Bridge, AnOperationReachesItsHandler) {
  WebApp& app = *shared().app;
  std::string args_seen;
  app.register_operation("opener.open_url", [&](const std::string& args, Reply reply) {
    args_seen = args;
    reply.value("null");
  });
  // The page-side function takes plain arguments and the handler gets them as named JSON fields,
  // which is the form checked here.
  auto r = invoke("orvek.opener.openUrl('https://orvek.example/terms')");
  EXPECT_EQ(r.text, "{\"value\":null}");
  EXPECT_EQ(args_seen, "{\"url\":\"https://orvek.example/terms\"}");
  app.register_operation("dialog.confirm", [&](const std::string& args, Reply reply) {
    args_seen = args;
    reply.value("true");
  });
  r = invoke("orvek.dialog.confirm('Quit anyway?', {kind: 'warning'})");
  EXPECT_EQ(r.text, "{\"value\":true}");
  EXPECT_EQ(args_seen, "{\"message\":\"Quit anyway?\",\"options\":{\"kind\":\"warning\"}}");
  EXPECT_TRUE(sink().names.empty());  // operations never reach the command sink
}

// A document on another scheme can reach the message handler directly; the
// native side refuses it and the sink sees nothing.
TEST_F(Bridge, DocumentOnAnotherSchemeIsRefused) {
  WebApp& app = *shared().app;
  WebKitWebContext* context = webkit_web_view_get_context(view_of(app));
  // The web context outlives this test body and takes a scheme once, so a repeated run in the same
  // process must not register it again.
  static bool registered = false;
  if (!registered) {
    registered = true;
    webkit_web_context_register_uri_scheme(
        context, "orvek-test",
        [](WebKitURISchemeRequest* request, gpointer) {
          static const char page[] =
              "<!doctype html><title>other</title><script>"
              "window.answer = window.webkit.messageHandlers.orvek.postMessage("
              "JSON.stringify({kind: 'command', name: 'echo', args: {}}));"
              "</script>";
          // The stream reads the static array in place, hence no free function; the size leaves
          // out the closing zero byte. The request keeps its own reference to the stream, so ours
          // is dropped afterwards.
          GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
          webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
          g_object_unref(stream);
        },
        nullptr, nullptr);
  }
  // Comes before the load so that the document itself opens and the refusal seen below is that of
  // the message handler.
  platform::test_hooks::allow_navigation(app, "orvek-test://");
  webkit_web_view_load_uri(view_of(app), "orvek-test://other/page.html");
  // The address can change before the document has finished loading, so both are waited for;
  // `window.answer` is set by the document's own script.
  ASSERT_TRUE(wait_until([&] {
    const char* uri = webkit_web_view_get_uri(view_of(app));
    return uri != nullptr && std::string(uri) == "orvek-test://other/page.html" && !webkit_web_view_is_loading(view_of(app));
  }));
  // The foreign document has no `orvek` object, so it posted to the handler directly and gets the
  // raw JSON text, which is parsed here.
  auto r = run_js(app, "return [typeof window.orvek, JSON.parse(await window.answer)];");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "[\"undefined\",{\"ok\":false,\"error\":\"This page may not call the application\"}]");
  EXPECT_TRUE(sink().names.empty());
  EXPECT_FALSE(app.page_live());

  // Later tests use the same window and need the application's page live again.
  webkit_web_view_load_uri(view_of(app), "orvek://localhost/index.html");
  ASSERT_TRUE(wait_until([&] { return app.page_live(); }));
}

}  // namespace
}  // namespace orvek::window_test
