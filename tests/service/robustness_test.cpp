// The service against clients that misbehave: many idle connections, slow
// senders, bodies left unread, malformed requests, and running out of file
// descriptors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/fs.h"
#include "service/service.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kStatusBody = R"({"mode":"cloud","version":"0.2.1"})";

class RobustnessTest : public ServiceFixture {
 protected:
  ServiceHandle start_limited(std::chrono::milliseconds request, std::chrono::milliseconds idle) {
    ServiceOptions options;
    options.limits.request_timeout = request;
    options.limits.idle_timeout = idle;
    options.limits.linger_timeout = 500ms;
    return start(provider_for(part_fake()), options);
  }

  // A plain status request answers as it should.
  static bool serves(const ServiceHandle& s) {
    auto reply = call(s.port, "GET", "/v1/status", auth(s));
    return reply && reply->status == 200 && reply->body == kStatusBody;
  }

  static std::string status_request(const ServiceHandle& s) {
    return request_text("GET", "/v1/status", auth(s));
  }
};

// A local process without the token holds 1,000 silent connections. The
// cap bounds the descriptors; each connection past it is served in place of
// the one that has waited longest, so a panel still gets through. The time
// limits are far away: only making room can let the panel in.
TEST_F(RobustnessTest, ASilentFloodMakesRoomForAPanel) {
  if (!raise_open_file_limit(4096)) GTEST_SKIP() << "the open-file limit cannot be raised to 4096";
  ServiceOptions options;
  options.limits.first_request_timeout = 120s;
  options.limits.request_timeout = 120s;
  options.limits.idle_timeout = 120s;
  const ServiceHandle s = start(provider_for(part_fake()), options);
  const std::size_t cap = options.limits.max_connections;
  std::vector<Connection> flood;
  flood.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    flood.emplace_back(s.port);
    ASSERT_TRUE(flood.back().ok()) << "connection " << i;
  }

  Connection panel(s.port);
  ASSERT_TRUE(panel.send(status_request(s)));
  auto reply = panel.read_reply(false, 2s);
  ASSERT_TRUE(reply) << "no answer within 2 s";
  EXPECT_EQ(reply->body, kStatusBody);

  // Room was made from the oldest, one for each connection past the cap and
  // one for the panel; the newest are held and served.
  const std::size_t closed = flood.size() - cap + 1;
  for (std::size_t i = 0; i < closed; ++i) {
    ASSERT_TRUE(flood[i].closed_within(20s)) << "connection " << i;
  }
  for (std::size_t i = closed; i < flood.size(); ++i) {
    ASSERT_FALSE(flood[i].closed_within(1ms)) << "connection " << i;
  }
  for (const std::size_t i : {closed, flood.size() - 1}) {
    ASSERT_TRUE(flood[i].send(status_request(s)));
    auto held = flood[i].read_reply();
    ASSERT_TRUE(held) << "connection " << i;
    EXPECT_EQ(held->body, kStatusBody);
  }
  flood.clear();
  EXPECT_TRUE(eventually([&] { return serves(s); }));
}

// Half a request line is no request: such connections are cut at the
// first-request limit, long before the request limit, and make room for a
// panel while they last.
TEST_F(RobustnessTest, HalfRequestLinesAreCutAtTheFirstRequestLimit) {
  if (!raise_open_file_limit(4096)) GTEST_SKIP() << "the open-file limit cannot be raised to 4096";
  ServiceOptions options;
  options.limits.first_request_timeout = 1s;
  options.limits.request_timeout = 60s;
  options.limits.idle_timeout = 60s;
  const ServiceHandle s = start(provider_for(part_fake()), options);
  const auto begun = std::chrono::steady_clock::now();
  std::vector<Connection> half;
  half.reserve(300);
  for (int i = 0; i < 300; ++i) {
    half.emplace_back(s.port);
    ASSERT_TRUE(half.back().ok()) << "connection " << i;
    ASSERT_TRUE(half.back().send("GET /v1/sta")) << "connection " << i;
  }

  Connection panel(s.port);
  ASSERT_TRUE(panel.send(status_request(s)));
  auto reply = panel.read_reply(false, 2s);
  ASSERT_TRUE(reply) << "no answer within 2 s";
  EXPECT_EQ(reply->body, kStatusBody);

  // 1 s and the sweep's tick after its accept; the request limit would be 60 s.
  const auto cut_by = begun + 20s;
  for (std::size_t i = 0; i < half.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cut_by - std::chrono::steady_clock::now());
    ASSERT_TRUE(half[i].closed_within(std::max(left, 1ms))) << "connection " << i;
  }
}

// A client that sends its head at once and its body one byte per 100 ms,
// past the first-request limit but within the request limit, arriving while
// silent connections fill the cap and keep coming: it is let in, never
// closed to make room, and answered.
TEST_F(RobustnessTest, ASlowUploadIsServedThroughAFlood) {
  if (!raise_open_file_limit(4096)) GTEST_SKIP() << "the open-file limit cannot be raised to 4096";
  ServiceOptions options;
  options.limits.first_request_timeout = 1s;
  options.limits.request_timeout = 10s;
  options.limits.idle_timeout = 60s;
  const ServiceHandle s = start(provider_for(part_fake()), options);
  std::deque<Connection> flood;
  const auto more_flood = [&](int n) {
    for (int i = 0; i < n; ++i) {
      flood.emplace_back(s.port);
      ASSERT_TRUE(flood.back().ok());
    }
    while (flood.size() > 600) flood.pop_front();
  };
  ASSERT_NO_FATAL_FAILURE(more_flood(300));

  // 40 bytes: 4 s of trickling. The answer is the route's, about the media.
  const std::string body = R"({"media":[]})" + std::string(28, ' ');
  Connection slow(s.port);
  ASSERT_TRUE(slow.send(request_text("POST", "/v1/jobs",
                                     auth(s, {{"Content-Type", "application/json"},
                                              {"Content-Length", std::to_string(body.size())}}),
                                     "", false)));
  for (const char byte : body) {
    ASSERT_TRUE(slow.send(std::string_view(&byte, 1)));
    ASSERT_NO_FATAL_FAILURE(more_flood(30));
    std::this_thread::sleep_for(100ms);
  }
  auto reply = slow.read_reply(false, 5s);
  ASSERT_TRUE(reply) << "the slow upload was cut";
  EXPECT_EQ(reply->status, 400);
  EXPECT_THAT(reply->body, HasSubstr("media must have"));
}

// The real limits: a silent connection is cut at the first-request limit,
// while a kept-alive client that waits 30 s between two requests, well
// within its idle time, is still served.
TEST_F(RobustnessTest, AKeptAliveClientKeepsItsIdleTime) {
  const ServiceLimits limits;
  ASSERT_GT(limits.idle_timeout, 35s);
  const ServiceHandle s = start(provider_for(part_fake()));
  Connection kept(s.port);
  ASSERT_TRUE(kept.send(status_request(s)));
  auto first = kept.read_reply();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->header("connection"));  // kept alive
  const auto answered = std::chrono::steady_clock::now();

  Connection silent(s.port);
  EXPECT_TRUE(silent.closed_within(limits.first_request_timeout + 10s));

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered + 30s - std::chrono::steady_clock::now());
  EXPECT_FALSE(kept.closed_within(std::max(left, 1ms)));
  ASSERT_TRUE(kept.send(status_request(s)));
  auto second = kept.read_reply();
  ASSERT_TRUE(second) << "the kept-alive connection was closed";
  EXPECT_EQ(second->body, kStatusBody);
}

TEST_F(RobustnessTest, SlowRequestsAreCutOffByTheRequestDeadline) {
  const ServiceHandle s = start_limited(1500ms, 60s);

  // One byte every quarter second: within the idle time-out at every step,
  // but the whole request takes longer than its deadline.
  Connection trickle(s.port);
  const std::string head = request_text("POST", "/v1/jobs", auth(s, {{"Content-Type", "application/json"},
                                                                     {"Content-Length", "400"}}),
                                        "", false);
  ASSERT_TRUE(trickle.send(head));
  bool cut_off = false;
  int served_meanwhile = 0;
  for (int i = 0; i < 80 && !cut_off; ++i) {
    if (!trickle.send(" ") || trickle.closed_within(250ms)) cut_off = true;
    if (i % 4 == 0 && serves(s)) ++served_meanwhile;
  }
  EXPECT_TRUE(cut_off);
  EXPECT_GT(served_meanwhile, 0);

  // A partial head, then silence.
  Connection quiet(s.port);
  ASSERT_TRUE(quiet.send("GET /v1/status HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(quiet.closed_within(20s));
  EXPECT_TRUE(serves(s));
}

TEST_F(RobustnessTest, IdleConnectionsEndAfterTheIdleTimeOut) {
  const ServiceHandle s = start_limited(5s, 600ms);
  Connection silent(s.port);
  EXPECT_TRUE(silent.closed_within(20s));

  Connection kept(s.port);
  ASSERT_TRUE(kept.send(status_request(s)));
  auto reply = kept.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->header("connection"));  // kept alive
  EXPECT_TRUE(kept.closed_within(20s));
}

// An answer given before the body was read must not leave the body to be
// read as the next request.
TEST_F(RobustnessTest, UnreadBodiesAreNeverTakenForTheNextRequest) {
  const ServiceHandle s = start_limited(5s, 60s);
  // What a body would make the service answer if it were parsed as a request.
  const std::string smuggled = request_text("GET", "/v1/jobs/0123456789abcdef", auth(s));
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"text/plain POST", request_text("POST", "/v1/jobs", auth(s, {{"Content-Type", "text/plain"}}), smuggled), 415},
      {"POST without token", request_text("POST", "/v1/jobs", {{"Content-Type", "application/json"}}, smuggled), 401},
      {"POST from a page",
       request_text("POST", "/v1/jobs", auth(s, {{"Origin", "https://a.example"}, {"Content-Type", "application/json"}}),
                    smuggled),
       403},
      {"GET with a body", request_text("GET", "/v1/status", auth(s), smuggled), 200},
      {"announced body too long",
       request_text("POST", "/v1/jobs", auth(s, {{"Content-Type", "application/json"}, {"Content-Length", "2097153"}}),
                    "", false) +
           smuggled,
       413},
      {"chunked body on an unknown path",
       request_text("POST", "/elsewhere", auth(s, {{"Transfer-Encoding", "chunked"}}), "", false) +
           "5\r\nhello\r\n0\r\n\r\n" + smuggled,
       404},
  };
  for (const Case& c : cases) {
    Connection conn(s.port);
    ASSERT_TRUE(conn.send(c.request)) << c.name;
    auto first = conn.read_reply();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->status, c.status) << c.name;
    ASSERT_TRUE(first->header("connection")) << c.name;
    EXPECT_EQ(*first->header("connection"), "close") << c.name;
    (void)conn.send(status_request(s));
    // Either the connection is closed or the answer is the GET's.
    if (auto second = conn.read_reply(false, 3s)) {
      EXPECT_EQ(second->status, 200) << c.name;
      EXPECT_EQ(second->body, kStatusBody) << c.name;
    }
  }
}

TEST_F(RobustnessTest, ContinueIsSentOnlyWhenTheBodyWillBeRead) {
  const ServiceHandle s = start_limited(5s, 60s);
  TempDir dir;
  const std::string tone = make_tone(dir / "t.wav").string();
  const std::string body = R"({"media":[{"path":")" + tone + R"("}]})";
  const Headers expect = {{"Content-Type", "application/json"}, {"Expect", "100-continue"},
                          {"Content-Length", std::to_string(body.size())}};

  Connection refused(s.port);
  ASSERT_TRUE(refused.send(request_text("POST", "/v1/jobs", expect, "", false)));
  auto answer = refused.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);

  Connection too_long(s.port);
  Headers big = auth(s, {{"Content-Type", "application/json"}, {"Expect", "100-continue"},
                         {"Content-Length", "3000000"}});
  ASSERT_TRUE(too_long.send(request_text("POST", "/v1/jobs", big, "", false)));
  auto answer413 = too_long.read_reply();
  ASSERT_TRUE(answer413);
  EXPECT_EQ(answer413->status, 413);

  Connection accepted(s.port);
  ASSERT_TRUE(accepted.send(request_text("POST", "/v1/jobs", auth(s, expect), "", false)));
  auto go_on = accepted.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(accepted.send(body));
  auto created = accepted.read_reply();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 202);
  // Still kept alive after a body that was read.
  ASSERT_TRUE(accepted.send(status_request(s)));
  auto next = accepted.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, kStatusBody);
}

TEST_F(RobustnessTest, MalformedRequestsGetAnErrorOrAClose) {
  const ServiceHandle s = start_limited(3s, 60s);
  struct Case {
    const char* name;
    std::string bytes;
    bool end_writing;  // the client stops sending after the bytes
  };
  std::string many_headers = "GET /v1/status HTTP/1.1\r\nHost: x\r\n";
  while (many_headers.size() < (1u << 20)) many_headers += "X-Filler: " + std::string(100, 'f') + "\r\n";
  many_headers += "\r\n";
  const Case cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", 23), false},
      {"binary zeros", std::string(4096, '\0'), false},
      {"megabyte request line", "GET /" + std::string(1u << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"megabyte of headers", many_headers, false},
      {"truncated chunked body",
       request_text("POST", "/v1/jobs",
                    auth(s, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}), "", false) +
           "10\r\n{\"media\":",
       true},
      {"bad chunk size",
       request_text("POST", "/v1/jobs",
                    auth(s, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}), "", false) +
           "zz\r\n{}\r\n0\r\n\r\n",
       false},
      {"truncated fixed body",
       request_text("POST", "/v1/jobs", auth(s, {{"Content-Type", "application/json"}, {"Content-Length", "50"}}), "",
                    false) +
           "{\"media\"",
       true},
      {"length and chunked together",
       request_text("POST", "/v1/jobs",
                    auth(s, {{"Content-Type", "application/json"}, {"Content-Length", "4"},
                             {"Transfer-Encoding", "chunked"}}),
                    "", false) +
           "0\r\n\r\n",
       false},
      {"unknown version", "GET /v1/status HTTP/9.9\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Connection conn(s.port);
    ASSERT_TRUE(conn.ok()) << c.name;
    const bool sent = conn.send(c.bytes);
    if (sent && c.end_writing) ::shutdown(conn.fd(), SHUT_WR);
    if (auto reply = conn.read_reply(false, 10s)) {
      EXPECT_GE(reply->status, 400) << c.name;
      EXPECT_TRUE(conn.closed_within(10s)) << c.name;
    }
    EXPECT_TRUE(serves(s)) << c.name;
  }
}

TEST_F(RobustnessTest, EndlessChunkLinesAndTrailersAreCutOffAtTheRequestSize) {
  // A deadline far away: only the size bound can end these requests in time.
  const ServiceHandle s = start_limited(60s, 60s);
  const std::string head = request_text(
      "POST", "/v1/jobs", auth(s, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}), "", false);
  struct Case {
    const char* name;
    std::string start;
  };
  const Case cases[] = {
      {"chunk extension without a line end", "1;x="},
      {"trailer field without a line end", "2\r\n{}\r\n0\r\nX-Trailer: "},
  };
  const std::string filler(64 * 1024, 'a');
  for (const Case& c : cases) {
    Connection conn(s.port);
    ASSERT_TRUE(conn.ok()) << c.name;
    ASSERT_TRUE(conn.send(head + c.start)) << c.name;
    // More than the headers and the largest body together.
    for (std::size_t sent = 0; sent < (5u << 19) && conn.send(filler); sent += filler.size()) {
    }
    auto reply = conn.read_reply(false, 10s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 400) << c.name;
    EXPECT_TRUE(conn.closed_within(10s)) << c.name;
  }
  EXPECT_TRUE(serves(s));
}

TEST_F(RobustnessTest, PipelinedAndOldStyleRequests) {
  const ServiceHandle s = start(provider_for(part_fake()));
  Connection pipelined(s.port);
  ASSERT_TRUE(pipelined.send(status_request(s) + request_text("GET", "/v1/jobs/none", auth(s)) +
                             request_text("GET", "/v1/status", {})));
  auto a = pipelined.read_reply();
  auto b = pipelined.read_reply();
  auto c = pipelined.read_reply();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(c->status, 401);

  Connection old(s.port);
  ASSERT_TRUE(old.send("GET /v1/status HTTP/1.0\r\nAuthorization: Bearer " + s.token + "\r\n\r\n"));
  auto reply = old.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kStatusBody);
  EXPECT_TRUE(old.closed_within(10s));

  Connection absolute(s.port);
  ASSERT_TRUE(absolute.send(request_text("GET", "http://127.0.0.1/v1/status?x=1", auth(s))));
  auto abs_reply = absolute.read_reply();
  ASSERT_TRUE(abs_reply);
  EXPECT_EQ(abs_reply->status, 200);
}

// Stopping the listener while clients connect as fast as they can: once
// stop_listening returns the port refuses, a connection taken before goes on
// being served, and nothing touches the listener after its release (the
// runtime ends under the sanitizers). Several rounds widen the window.
TEST_F(RobustnessTest, StopListeningUnderAFloodOfConnects) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceHandle s = start(provider_for(part_fake()));
    ASSERT_NE(s.port, 0);
    const std::uint16_t port = s.port;
    const std::string request = status_request(s);
    Connection kept(port);
    ASSERT_TRUE(kept.send(request));
    ASSERT_TRUE(kept.read_reply());

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!done.load()) {
          Connection c(port);
          if (c.ok() && c.send(request) && c.read_reply(false, 5s)) answered.fetch_add(1);
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return answered.load() >= 20; }));
    stop_listening(s);
    EXPECT_EQ(s.listener, nullptr);
    EXPECT_FALSE(Connection(port).ok());
    done.store(true);
    for (std::thread& t : clients) t.join();

    ASSERT_TRUE(kept.send(request));
    auto reply = kept.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, kStatusBody);
    stop_listening(s);  // a second stop finds nothing to stop
  }
}

// A small cap keeps the service making room on both loops while clients
// connect, ask and stay silent; the runtime is then torn down under them.
// Nothing of a loop may outlive it (checked under the sanitizers).
TEST_F(RobustnessTest, TearingDownWhileMakingRoom) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (!runtime_) {
      auto runtime = ServiceRuntime::start(2);
      ASSERT_TRUE(runtime.ok()) << runtime.error();
      runtime_ = std::move(runtime).value();
    }
    ServiceOptions options;
    options.limits.max_connections = 8;
    const ServiceHandle s = start(provider_for(part_fake()), options);
    const std::string request = status_request(s);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        std::vector<Connection> silent;
        while (!done.load()) {
          Connection c(s.port);
          if (i % 2 == 0) {
            if (c.ok() && c.send(request) && c.read_reply(false, 2s)) answered.fetch_add(1);
          } else if (c.ok()) {
            silent.push_back(std::move(c));
            if (silent.size() > 32) silent.erase(silent.begin());
          }
        }
      });
    }
    EXPECT_TRUE(eventually([&] { return answered.load() >= 50; }));
    runtime_.reset();
    done.store(true);
    for (std::thread& t : clients) t.join();
  }
}

// A kept-alive client sends a job request at the moment another connection
// arrives at the cap, so making room may pick the first while its request is
// already read. Either the request runs and is answered, or the connection
// is closed and the request never runs: the jobs entered are exactly the
// jobs answered. The first run is held, so every job stays in the table.
TEST_F(RobustnessTest, AConnectionClosedToMakeRoomRunsNoRequest) {
  struct Case {
    std::size_t loops;
    std::size_t cap;
  };
  std::size_t closed_in_all = 0;
  for (const Case c : {Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE("loops " + std::to_string(c.loops) + ", cap " + std::to_string(c.cap));
    auto runtime = ServiceRuntime::start(c.loops);
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    runtime_ = std::move(runtime).value();
    auto fake = part_fake();
    fake->hold_part(0, testing::PartPoint::Entry, true);
    ServiceOptions options;
    options.limits.max_connections = c.cap;
    const ServiceHandle s = start(provider_for(fake), options);
    TempDir dir;
    const std::string body = R"({"media":[{"path":")" + make_tone(dir / "t.wav").string() + R"("}]})";
    const std::string post = request_text("POST", "/v1/jobs", auth(s, {{"Content-Type", "application/json"}}), body);
    const std::string status = status_request(s);

    std::size_t answered = 0;
    std::size_t closed = 0;
    // Rounds go on until one was closed to make room (which the scheduling
    // of one loop makes rare), within a bound.
    for (int round = 0; round < 2000 && (round < 200 || closed == 0); ++round) {
      // Kept alive and waiting for its next request; earlier rounds' sessions
      // may still hold the cap for a moment.
      std::vector<Connection> kept;
      for (int attempt = 0; attempt < 100 && kept.size() < c.cap; ++attempt) {
        Connection k(s.port);
        if (k.ok() && k.send(status) && k.read_reply(false, 5s)) kept.push_back(std::move(k));
      }
      ASSERT_EQ(kept.size(), c.cap) << "round " << round;
      for (Connection& k : kept) ASSERT_TRUE(k.send(post));
      Connection newcomer(s.port);
      for (Connection& k : kept) {
        if (auto reply = k.read_reply(false, 10s)) {
          EXPECT_EQ(reply->status, 202) << "round " << round;
          ++answered;
        } else {
          ++closed;
        }
      }
    }
    // A request of the last round may still be on its way to a route; later
    // answers on each loop come after it.
    for (std::size_t i = 0; i < c.loops; ++i) EXPECT_TRUE(eventually([&] { return serves(s); }));
    EXPECT_EQ(s.state.job_table->size(), answered) << closed << " closed without an answer";
    closed_in_all += closed;
    fake->release_part(0);
    runtime_.reset();
  }
  // Without a close the rounds never made room, and the counts show nothing.
  // One loop makes a close rare (at times one in 700 rounds); two make it
  // common.
  EXPECT_GT(closed_in_all, 0u) << "no connection was closed to make room";
}

TEST_F(RobustnessTest, ChildProcessesInheritNoServiceSocket) {
  const ServiceHandle s = start(provider_for(part_fake()));
  Connection open_one(s.port);
  ASSERT_TRUE(open_one.send(status_request(s)));
  ASSERT_TRUE(open_one.read_reply());
  FILE* listing = ::popen("ls -l /proc/self/fd 2>/dev/null", "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, listing)) text.append(buf, n);
  ::pclose(listing);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("socket:"))) << text;
}

// The process-level case: the harness runs with only 64 descriptors.
TEST(ServiceProcess, RunningOutOfDescriptorsNeitherStopsNorSpins) {
  if (!raise_open_file_limit(1024)) GTEST_SKIP() << "the open-file limit cannot be raised to 1024";
  TempDir dir;
  Harness harness(dir / "data", {}, 64);
  ASSERT_NE(harness.port(), 0) << "the harness did not start";
  auto file = read_file(dir / "data" / "service.json");
  ASSERT_TRUE(file.ok()) << file.error();
  auto parsed = json::parse(*file);
  ASSERT_TRUE(parsed.ok());
  const std::string token = parsed->find("token")->as_string();
  const Headers headers = {{"Authorization", "Bearer " + token}};

  const auto cpu_ticks = [&] {
    std::ifstream stat("/proc/" + std::to_string(harness.pid()) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t paren = all.rfind(')');
    std::istringstream rest(all.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
  };

  // One request and a close first. Besides checking the start, it lets
  // UBSan (asan builds) validate the error types of the close path while it
  // can still open the pipe its check needs.
  {
    Connection first(harness.port());
    ASSERT_TRUE(first.send(request_text("GET", "/v1/status", headers)));
    auto reply = first.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  std::this_thread::sleep_for(100ms);

  std::vector<Connection> flood;
  for (int i = 0; i < 200; ++i) flood.emplace_back(harness.port());
  // Held past the limit for a second: a retry at once would burn a core.
  const long long before = cpu_ticks();
  std::this_thread::sleep_for(1s);
  const long long used = cpu_ticks() - before;
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2) << "the accept loop spins while out of descriptors";
  flood.clear();

  bool served = false;
  for (int attempt = 0; attempt < 20 && !served; ++attempt) {
    Connection c(harness.port());
    if (c.ok() && c.send(request_text("GET", "/v1/status", headers))) {
      auto reply = c.read_reply(false, 2s);
      served = reply && reply->status == 200;
    }
    if (!served) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace orvek::service_test
