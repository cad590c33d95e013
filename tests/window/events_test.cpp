/*
 * Sends events from native code to the shared page and checks that none is lost, repeated or out
 * of order, even from several threads or across a reload. The page gathers tick payloads in
 * window.got, which the cases read back through run_js. Other cases check that flush_page calls
 * back once with the right end, and that a mixed batch reaches its handlers in order. The page
 * outlives each case, so cases reset or filter what they read and remove the handlers they add.
 */
#include <atomic>
#include <thread>

#include "base/json.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

TEST(Events, FourThreadsKeepTheirOrderAndEveryPayload) {
  WebApp& app = *shared().app;
  ASSERT_TRUE(run_js(app, "window.got = []; return 0;").ok);
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, t] {
      for (int i = 0; i < kEach; ++i) {
        // The text holds what is risky to carry inside a script: the line separator U+2028, a
        // closing script tag, an escaped quote and a letter outside ASCII. The page compares it
        // with the same string written in JavaScript.
        const std::string payload = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                    ",\"s\":\"\xE2\x80\xA8</script>\\\"\xE1\x88\xB0\"}";
        EXPECT_TRUE(app.emit("tick", payload).ok());
      }
    });
  }
  // This thread does nothing but join here, so emit has to return without needing it to run the
  // main loop. Delivery can catch up in the wait below.
  for (auto& th : threads) th.join();
  int count = 0;
  ASSERT_TRUE(wait_until([&] {
    auto r = run_js(app, "return window.got.length;");
    count = r.ok ? std::stoi(r.text) : -1;
    // The wait accepts more than the total so that duplicates end it too; the exact comparison
    // after it then fails on, say, 10001.
    return count >= kThreads * kEach;
  })) << count;
  EXPECT_EQ(count, kThreads * kEach);
  // Threads may interleave freely, but each one's own numbers must run 0, 1, 2 and on. next holds
  // the number due per thread and moves on with each event, so if 5 were missing, 6 would meet 5
  // and it and the later ones would count as bad.
  auto check = run_js(app,
                      "const next = [0, 0, 0, 0]; let bad = 0; for (const p of window.got) { if (p.i !== next[p.t]++ "
                      "|| p.s !== '\\u2028</script>\"\\u1230') bad++; } return [bad, next];");
  ASSERT_TRUE(check.ok) << check.text;
  EXPECT_EQ(check.text, "[0,[2500,2500,2500,2500]]");
  // Malformed JSON is refused at the call itself, where the sender can see it.
  EXPECT_FALSE(app.emit("tick", "{not json").ok());
}

TEST(Events, EmittingDuringAReloadNeitherCrashesNorBlocks) {
  WebApp& app = *shared().app;
  // Paced and bounded: a loaded page keeps up with an emitter that pauses,
  // where an unbounded tight loop only measures the machine.
  constexpr int kMost = 50000;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread emitter([&] {
    while (!stop && sent < kMost) {
      (void)app.emit("tick", "{\"t\":9,\"i\":0}");
      if (++sent % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  int finished = 0;
  const gulong handler = g_signal_connect(view_of(app), "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                                            if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(p);
                                          }),
                                          &finished);
  webkit_web_view_reload(view_of(app));
  // Passing 1000 events takes at least 20 of the emitter's pauses. This is an EXPECT so that a
  // failure still reaches the join below: destroying a joinable thread ends the program.
  EXPECT_TRUE(wait_until([&] { return finished == 1 && app.page_live() && sent > 1000; }));
  // The handler writes to a local of this case, so it must be gone before the case returns.
  g_signal_handler_disconnect(view_of(app), handler);
  stop = true;
  emitter.join();
  auto r = run_js(app, "return typeof window.orvek;");
  EXPECT_EQ(r.text, "\"object\"");

  // What is emitted after the reload reaches the new page, all of it in order.
  constexpr int kAfter = 200;
  // The tag 7 sets these apart from the emitter's events, tagged 9, which may also be in
  // window.got.
  for (int i = 0; i < kAfter; ++i) ASSERT_TRUE(app.emit("tick", "{\"t\":7,\"i\":" + std::to_string(i) + "}").ok());
  ASSERT_TRUE(page_has(app, "window.got.filter((p) => p.t === 7).length >= " + std::to_string(kAfter)));
  auto order = run_js(app, "return window.got.filter((p) => p.t === 7).map((p) => p.i).every((v, k) => v === k);");
  EXPECT_EQ(order.text, "true");
}

TEST(Events, FlushPageAnswersOnceInEveryCase) {
  WebApp& app = *shared().app;
  using platform::FlushEnd;
  const struct {
    const char* handler;  // body of the before-close handler; empty for none
    std::chrono::milliseconds timeout;
    FlushEnd end;
  } rows[] = {
      {"", 2000ms, FlushEnd::Settled},
      {"window.flushed = (window.flushed || 0) + 1;", 2000ms, FlushEnd::Settled},
      {"return new Promise((r) => setTimeout(() => { window.flushed = (window.flushed || 0) + 1; r(); }, 100));", 2000ms,
       FlushEnd::Settled},
      {"window.flushed = (window.flushed || 0) + 1; return 'keep-open';", 2000ms, FlushEnd::KeepOpen},
      {"return new Promise(() => {});", 50ms, FlushEnd::NotAnswered},
  };
  for (const auto& row : rows) {
    // The previous row's handler is removed first, so only the handler under test takes part in
    // the flush.
    std::string setup = "if (window.unflush) window.unflush(); window.unflush = null; window.flushed = 0;";
    if (*row.handler) setup += std::string("window.unflush = orvek.onBeforeClose(() => { ") + row.handler + " });";
    ASSERT_TRUE(run_js(app, setup + " return 0;").ok);
    int done = 0;
    app.flush_page(row.timeout, [&](FlushEnd end) {
      ++done;
      EXPECT_EQ(end, row.end) << row.handler;
    });
    ASSERT_TRUE(wait_until([&] { return done > 0; })) << row.handler;
    // Give a late second answer every chance to show.
    auto after = run_js(app, "await new Promise((r) => setTimeout(r, 150)); return window.flushed;");
    EXPECT_EQ(done, 1) << row.handler;
    // Handlers that mention flushed add one to it, so they must have run exactly once. The empty
    // row and the promise that never settles leave it at 0.
    const bool resolves = *row.handler && std::string(row.handler).find("flushed") != std::string::npos;
    EXPECT_EQ(after.text, resolves ? "1" : "0") << row.handler;
  }
  ASSERT_TRUE(run_js(app, "if (window.unflush) window.unflush(); return 0;").ok);
}

}  // namespace
}  // namespace orvek::window_test

namespace orvek::window_test {
namespace {

TEST(Events, DropItemsReachDragDropHandlersInOrder) {
  WebApp& app = *shared().app;
  // The batch goes straight to the page's _deliver, with no native side involved. Handlers run
  // before _deliver returns, so seen is complete when they are removed, and the later leave must
  // not appear in it.
  auto r = run_js(app,
                  "const seen = []; const off = orvek.onDragDrop((e) => seen.push(e));"
                  "const offEvents = orvek.listen('tick', (e) => seen.push(e.payload));"
                  "orvek._deliver(JSON.stringify([{drop: {type: 'enter', paths: []}}, {event: 'tick', payload: 1},"
                  "{drop: {type: 'drop', paths: ['/a b/\\u1230.mp4', '/c.wav']}}]));"
                  "off(); offEvents(); orvek._deliver(JSON.stringify([{drop: {type: 'leave', paths: []}}]));"
                  "return seen;");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "[{\"type\":\"enter\",\"paths\":[]},1,{\"type\":\"drop\",\"paths\":[\"/a b/\xE1\x88\xB0.mp4\",\"/c.wav\"]}]");
}

}  // namespace
}  // namespace orvek::window_test
