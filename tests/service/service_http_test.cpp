// The access checks and the five routes, against a real service over a socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/writers.h"
#include "service/service.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Starts a service from a fake backend and a short tone, sends it requests over a socket and
// compares status, headers and body with tables of expected answers. The order of the tests
// follows a request inward: access checks, routing, content type, body size, JSON shape, then the
// job and its result. Tests that need a job to stay running or queued hold the fake's first part
// and release it at the end; the result test lets the run finish. Expected result bodies come from
// the caption writers, applied to the cues the service itself stored.
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// Fixture with one service per test. TearDown drops the fixture's runtime reference before the
// members here are destroyed, so the temp folder and the fake still exist at that point.
class HttpTest : public ServiceFixture {
 protected:
  // The base SetUp must come first because start() dereferences the runtime it creates. The tone
  // must exist before a job names it, since an unreadable path is refused with 400.
  void SetUp() override {
    ServiceFixture::SetUp();
    tone_ = make_tone(dir_ / "tone.wav");
    fake_ = part_fake();
    service_ = start(provider_for(fake_));
  }

  // auth() puts the valid token in front of the caller's headers. The result is empty when
  // connecting or sending fails, so tests check it before they look at the status.
  std::optional<RawReply> get(const std::string& target, Headers more = {}) {
    return call(service_.port, "GET", target, auth(service_, std::move(more)));
  }
  // A Content-Type header is sent even when `type` is empty. To leave the header out altogether, a
  // test has to use call() directly.
  std::optional<RawReply> post(const std::string& body, std::string type = kJson) {
    return call(service_.port, "POST", "/v1/jobs", auth(service_, {{"Content-Type", std::move(type)}}), body);
  }
  // `extra` goes between the media array and the closing brace, so it must begin with a comma, as
  // in ,"label":"x". The path is pasted in without JSON escaping, which works only while it holds
  // no quotes or backslashes.
  std::string media_body(const std::string& extra = "") const {
    return R"({"media":[{"path":")" + tone_.string() + R"("}])" + extra + "}";
  }
  // Lets the held first run go, so no run outlives the test for long.
  void release_runs() { fake_->release_part(0); }

  // A job id from a 202 answer.
  static std::string id_of(const RawReply& r) {
    // The searched text, "id":" with its quotes, is 6 characters long, so the id starts at at + 6.
    // An answer without an id gives an empty string, not an exception.
    auto at = r.body.find(R"("id":")");
    return at == std::string::npos ? std::string() : r.body.substr(at + 6, 16);
  }

  TempDir dir_;
  fsys::path tone_;
  // Shared with the provider, which wraps it anew for a run. Holds and releases made here
  // therefore act on the calls the service makes.
  std::shared_ptr<testing::FakeBackend> fake_;
  ServiceHandle service_;
};

// The order shows in the case with a web origin and no token: it gets 403, where a token check
// done first would give 401. Origins that are not http or https go on to the token check.
TEST_F(HttpTest, AccessChecksOriginBeforeToken) {
  const std::string token = service_.token;
  std::string last_differs = token;
  // Turns a final '0' into '1' and any other character into '0', so the token keeps its length and
  // differs in exactly its last character.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  // Where a header is sent twice, the first one decides: a wrong Authorization before a right one
  // gives 401, and a null Origin before a web origin gives 200. An https origin with a byte
  // outside ASCII does not count as a web page, so its answer depends on the token alone: 200 with
  // it, 401 without.
  const Case cases[] = {
      {"token alone", {{"Authorization", "Bearer " + token}}, 200},
      {"no token", {}, 401},
      {"bearer in small letters", {{"Authorization", "bearer " + token}}, 401},
      {"two blanks", {{"Authorization", "Bearer  " + token}}, 401},
      {"last character differs", {{"Authorization", "Bearer " + last_differs}}, 401},
      {"one character more", {{"Authorization", "Bearer " + token + "0"}}, 401},
      {"one character less", {{"Authorization", "Bearer " + token.substr(1)}}, 401},
      {"tab instead of the blank", {{"Authorization", "Bearer\t" + token}}, 401},
      {"other scheme", {{"Authorization", "Basic " + token}}, 401},
      {"byte outside ASCII", {{"Authorization", "Bearer " + token + "\xC3\xA9"}}, 401},
      {"only the second header right",
       {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}, 401},
      // The HTTP parser drops trailing blanks of a field value (RFC 9110
      // field values exclude surrounding white space), so this one passes.
      {"trailing blank", {{"Authorization", "Bearer " + token + " "}}, 200},
      {"https origin in capitals", {{"Origin", "HTTPS://Example.COM"}, {"Authorization", "Bearer " + token}}, 403},
      {"http origin", {{"Origin", "http://localhost:3000"}, {"Authorization", "Bearer " + token}}, 403},
      {"web page without token", {{"Origin", "https://example.com"}}, 403},
      {"empty origin", {{"Origin", ""}, {"Authorization", "Bearer " + token}}, 200},
      {"null origin", {{"Origin", "null"}, {"Authorization", "Bearer " + token}}, 200},
      {"file origin", {{"Origin", "file://"}, {"Authorization", "Bearer " + token}}, 200},
      {"extension origin", {{"Origin", "chrome-extension://abc"}, {"Authorization", "Bearer " + token}}, 200},
      {"origin with a byte outside ASCII",
       {{"Origin", "https://ex\xC3\xA4mple.com"}, {"Authorization", "Bearer " + token}}, 200},
      {"non-ASCII origin without token", {{"Origin", "https://\xFF"}}, 401},
      {"second origin ignored",
       {{"Origin", "null"}, {"Origin", "https://example.com"}, {"Authorization", "Bearer " + token}}, 200},
  };
  for (const Case& c : cases) {
    // Uses call() and not get(), because get() would put a valid Authorization header first and
    // hide the header under test.
    auto reply = call(service_.port, "GET", "/v1/status", c.headers);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(reply->body, R"({"error":"missing or wrong token"})") << c.name;
    }
    if (c.status == 403) {
      EXPECT_EQ(reply->body, R"({"error":"requests from web pages are not allowed"})") << c.name;
    }
    if (c.status != 200) {
      ASSERT_TRUE(reply->header("content-type")) << c.name;
      EXPECT_EQ(*reply->header("content-type"), kJson) << c.name;
    }
    // Without this header a browser does not let a page from another origin read the answer, so it
    // must be absent from successes and refusals alike.
    EXPECT_FALSE(reply->header("access-control-allow-origin")) << c.name;
  }
}

// A caller who fails the checks cannot learn which paths exist: /nowhere gives 401 without a token
// and 404 with one.
TEST_F(HttpTest, UnknownPathsAndMethodsAnswerOnlyAfterTheChecks) {
  struct Case {
    const char* method;
    const char* target;
    bool token;
    // Null sends no Origin header at all, which is a different case from an empty one.
    const char* origin;
    int status;
    // Null means the Allow header is not looked at, not that it must be absent.
    const char* allow;
  };
  // A trailing slash makes a different path, hence 404. Methods are compared with case, so "get"
  // on a known path is 405. An OPTIONS request from a web origin stops at 403, so a browser's
  // preflight gets no approval even with a token.
  const Case cases[] = {
      {"GET", "/nowhere", false, nullptr, 401, nullptr},
      {"GET", "/nowhere", true, nullptr, 404, nullptr},
      {"GET", "/v1/status/", true, nullptr, 404, nullptr},
      {"GET", "/v1/jobs/", true, nullptr, 404, nullptr},
      {"GET", "/v1/jobs/x/result/more", true, nullptr, 404, nullptr},
      {"PUT", "/v1/jobs", false, nullptr, 401, nullptr},
      {"PUT", "/v1/jobs", true, nullptr, 405, "POST"},
      {"GET", "/v1/jobs", true, nullptr, 405, "POST"},
      {"POST", "/v1/status", true, nullptr, 405, "GET,HEAD"},
      {"get", "/v1/status", true, nullptr, 405, "GET,HEAD"},
      {"PATCH", "/v1/jobs/abc", true, nullptr, 405, "GET,HEAD,DELETE"},
      {"DELETE", "/v1/jobs/abc/result", true, nullptr, 405, "GET,HEAD"},
      {"OPTIONS", "/v1/jobs", true, "https://example.com", 403, nullptr},
      {"OPTIONS", "/v1/jobs", false, "http://localhost", 403, nullptr},
      {"OPTIONS", "/v1/jobs", true, nullptr, 405, "POST"},
  };
  for (const Case& c : cases) {
    Headers headers;
    if (c.token) headers.push_back({"Authorization", "Bearer " + service_.token});
    if (c.origin) headers.push_back({"Origin", c.origin});
    auto reply = call(service_.port, c.method, c.target, headers);
    ASSERT_TRUE(reply) << c.method << " " << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    // Routing answers have empty bodies. That tells them apart from the 404 for an unknown job id,
    // which carries a JSON error.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(reply->body, "") << c.method << " " << c.target;
    }
    if (c.allow) {
      ASSERT_TRUE(reply->header("allow")) << c.method << " " << c.target;
      EXPECT_EQ(*reply->header("allow"), c.allow);
    }
  }
}

TEST_F(HttpTest, StatusKeepsTheModeGivenAtStart) {
  auto reply = get("/v1/status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"mode":"cloud","version":"0.2.1"})");
  EXPECT_EQ(*reply->header("content-type"), kJson);

  // A second service on the same runtime. start() asks for port 0, so the system picks a free port
  // and both can listen at once.
  const ServiceHandle local = start(provider_for(fake_), {}, "local");
  auto other = call(local.port, "GET", "/v1/status", auth(local));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, R"({"mode":"local","version":"0.2.1"})");
  // Each service keeps its own.
  EXPECT_EQ(get("/v1/status")->body, R"({"mode":"cloud","version":"0.2.1"})");

  // HEAD must announce the length GET would send, here 34 bytes, while call() tells the reader to
  // expect no body.
  auto head = call(service_.port, "HEAD", "/v1/status", auth(service_));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(*head->header("content-length"), std::to_string(reply->body.size()));
}

// The body is the same valid job throughout, so the header alone decides between 202 and 415. Case
// and well-formed parameters do not matter and a +json suffix is accepted, but a name that merely
// starts with application/json is not.
TEST_F(HttpTest, ContentTypeDecidesBeforeTheBodyIsRead) {
  fake_->hold_part(0, testing::PartPoint::Entry);  // keep jobs from filling the log
  struct Case {
    const char* type;
    int status;
  };
  const Case cases[] = {
      {"application/json", 202},
      {"application/json; charset=utf-8", 202},
      {"Application/JSON;charset=\"utf-8\"", 202},
      {"application/vnd.example+json", 202},
      {"text/plain", 415},
      {"application/jsonx", 415},
      {"application/json garbage", 415},
      {"application/x-json-stream", 415},
      {"json", 415},
      {"", 415},
  };
  for (const Case& c : cases) {
    auto reply = post(media_body(), c.type);
    ASSERT_TRUE(reply) << c.type;
    EXPECT_EQ(reply->status, c.status) << c.type;
    if (c.status == 415) {
      EXPECT_EQ(reply->body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(*reply->header("content-type"), kText);
    }
  }
  // No Content-Type header at all, which the table cannot express because post() sends one even
  // for "".
  auto missing = call(service_.port, "POST", "/v1/jobs", auth(service_), media_body());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 415);
  release_runs();
}

TEST_F(HttpTest, BodiesAreReadUpToTheLimitAndNotPast) {
  fake_->hold_part(0, testing::PartPoint::Entry);
  // Cuts off the closing brace and opens a "pad" string; the tail closes the string and the object
  // again. The service ignores unknown keys, so the padded body is still a valid job.
  const std::string head = media_body().substr(0, media_body().size() - 1) + R"(,"pad":")";
  const std::string tail = "\"}";
  // The filler takes what the limit leaves after head and tail, so the total is exactly
  // kMaxRequestBody.
  const std::string exact = head + std::string(kMaxRequestBody - head.size() - tail.size(), 'x') + tail;
  // States the limit as a number, 2 * 1024 * 1024, so that a changed constant fails here and does
  // not just move the test along with it.
  ASSERT_EQ(exact.size(), 2097152u);
  auto fits = post(exact);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 202) << fits->body;

  // One more filler character gives 2097153 bytes of still valid JSON, so size is the only ground
  // for refusal.
  const std::string over = exact.substr(0, exact.size() - tail.size()) + "x" + tail;
  auto refused = post(over);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");

  // The same sizes sent chunked, with no length given up front.
  const auto chunked = [&](const std::string& body) {
    std::string text = request_text("POST", "/v1/jobs",
                                    auth(service_, {{"Content-Type", kJson}, {"Transfer-Encoding", "chunked"}}), "",
                                    false);
    // The exact body makes 32 full pieces, each headed "10000" in hex. The longer body adds a 33rd
    // piece of one byte, headed "1", and only that piece passes the limit.
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      const std::string piece = body.substr(at, 65536);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      text += size + piece + "\r\n";
    }
    // The zero-sized chunk ends the body. Without it the service would go on waiting for more of
    // the body that fits.
    text += "0\r\n\r\n";
    Connection c(service_.port);
    (void)c.send(text);  // the service may stop reading at the limit
    // Read even if the send failed, since the 413 may have been written before the whole body was
    // taken.
    return c.read_reply();
  };
  auto chunked_fits = chunked(exact);
  ASSERT_TRUE(chunked_fits);
  EXPECT_EQ(chunked_fits->status, 202);
  auto chunked_over = chunked(over);
  ASSERT_TRUE(chunked_over);
  EXPECT_EQ(chunked_over->status, 413);
  release_runs();
}

// Three kinds of refusal: text that is not JSON gives 400 in plain text, JSON of the wrong shape
// gives 422 in plain text, and a well-formed job that breaks a rule on its content gives 400 with
// a JSON error.
TEST_F(HttpTest, BodiesThatAreNotANewJob) {
  const std::string tone = tone_.string();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;  // the whole body, or its start when it ends in "..."
  };
  std::string many = R"({"media":[)";
  // One item over the maximum of 500. All name the same readable tone, so the count is the only
  // thing wrong.
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + R"({"path":")" + tone + R"("})";
  many += "]}";
  // The deep nesting sits under an unknown key, which shows that the depth limit also covers
  // values that are otherwise skipped. In the last case both paths are bad and the error names the
  // first.
  const Case cases[] = {
      {"empty object", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `media` at line 1 column 2"},
      {"repeated key", R"({"media":[],"media":[]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `media` at line 1 column 22"},
      {"path of the wrong kind", R"({"media":[{"path":1}]})", 422,
       "Failed to deserialize the JSON body into the target type: media[0].path: invalid type: ..."},
      {"fractional count", R"({"media":[],"options":{"max_lines":1.5}})", 422,
       "Failed to deserialize the JSON body into the target type: options.max_lines: ..."},
      {"array form too short", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct NewJob with 3 "
       "elements at line 1 column 2"},
      {"cut off", R"({"media":[{"path":")", 400, "Failed to parse the request body as JSON: ..."},
      {"not JSON", "media=1", 400, "Failed to parse the request body as JSON: ..."},
      {"empty body", "", 400, "Failed to parse the request body as JSON: ..."},
      {"byte-order mark", "\xEF\xBB\xBF{\"media\":[]}", 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"too deep", R"({"media":[],"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 400,
       "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column ..."},
      {"501 items", many, 400, R"({"error":"media must have 1 to 500 items"})"},
      {"no items", R"({"media":[]})", 400, R"({"error":"media must have 1 to 500 items"})"},
      {"relative path first", R"({"media":[{"path":"a.wav"},{"path":"/nope.wav"}]})", 400,
       R"({"error":"not a readable file: a.wav"})"},
  };
  for (const Case& c : cases) {
    auto reply = post(c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    // Drops the three dots and compares only the start, for messages whose ending is not fixed
    // here. The size test keeps the subtraction from wrapping around on short texts.
    if (c.text.size() > 3 && c.text.substr(c.text.size() - 3) == "...") {
      EXPECT_THAT(reply->body, StartsWith(c.text.substr(0, c.text.size() - 3))) << c.name;
    } else {
      EXPECT_EQ(reply->body, c.text) << c.name;
    }
    // An expected text that starts with a brace is one of the JSON errors; the others are plain
    // text. The expected content type follows from that.
    const bool ours = c.text[0] == '{';
    EXPECT_EQ(*reply->header("content-type"), ours ? kJson : kText) << c.name;
  }
}

TEST_F(HttpTest, AcceptedJobsAndTheirViews) {
  // The hold has to outlast the DELETE of the running job further down, so it ends only with
  // release_part.
  fake_->hold_part(0, testing::PartPoint::Entry, /*until_released=*/true);
  std::string ethiopic;
  // Each of these letters takes 3 bytes in UTF-8, so the label is 90 characters but 270 bytes. A
  // limit counted in bytes would cut at another place than the 80 characters expected below.
  for (int i = 0; i < 90; ++i) ethiopic += "ሰ";
  // Text after the value is not looked at.
  auto reply = post(media_body(R"(,"label":")" + ethiopic + R"(","unknown":[1,{"a":null}])") + " and more");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202) << reply->body;
  const std::string first = id_of(*reply);
  EXPECT_THAT(first, MatchesRegex("[0-9a-f]{16}"));
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += "ሰ";
  EXPECT_THAT(reply->body, HasSubstr(R"("state":"queued","progress":0.0,"message":"Queued")"));
  // The closing quote and brace belong to the match: a label of 81 or more characters would fail
  // it.
  EXPECT_THAT(reply->body, HasSubstr(R"("label":")" + cut + R"("})"));

  // Without this wait the job might still be queued when it is read, and the check for "running"
  // would depend on timing.
  ASSERT_TRUE(fake_->wait_until_held(0, 20s));
  auto running = get("/v1/jobs/" + first);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, 200);
  EXPECT_THAT(running->body, HasSubstr(R"("state":"running")"));

  // The held first job keeps the second one waiting, so the DELETE meets it while it is still
  // queued.
  auto second = post(media_body());
  const std::string queued = id_of(*second);
  EXPECT_NE(queued, first);

  // DELETE: a queued job is cancelled at once, twice the same; a running
  // one goes on until its run ends.
  auto del = call(service_.port, "DELETE", "/v1/jobs/" + queued, auth(service_));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_THAT(del->body, HasSubstr(R"("state":"cancelled","progress":0.0,"message":"Cancelled")"));
  auto again = call(service_.port, "DELETE", "/v1/jobs/" + queued, auth(service_));
  EXPECT_EQ(again->body, del->body);
  // The answer still says running, but the request is remembered: once the part is released the
  // job ends as cancelled and not as done.
  auto del_running = call(service_.port, "DELETE", "/v1/jobs/" + first, auth(service_));
  ASSERT_TRUE(del_running);
  EXPECT_THAT(del_running->body, HasSubstr(R"("state":"running")"));
  fake_->release_part(0);
  ASSERT_TRUE(reaches(service_, first, JobState::Cancelled));

  // An id of the right form that was not handed out, so the 404 comes from the job lookup and not
  // from the route.
  for (const char* method : {"GET", "DELETE"}) {
    auto unknown = call(service_.port, method, "/v1/jobs/0123456789abcdef", auth(service_));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"error":"no such job"})");
  }
  auto unknown_result = get("/v1/jobs/0123456789abcdef/result");
  EXPECT_EQ(unknown_result->status, 404);
  EXPECT_EQ(unknown_result->body, R"({"error":"no such job"})");
}

TEST_F(HttpTest, IdsArePercentDecodedAndComparedExactly) {
  // Submitted directly because ids given out over HTTP are plain hex. This one has a blank, a
  // slash and a letter outside ASCII, which all need escaping in a path.
  auto made = submit_job(service_.state, "Odd id/ä", NewJob{{MediaItem{tone_.string(), 0, 0, std::nullopt}}, {}, {}});
  ASSERT_TRUE(made.ok()) << made.error();
  struct Case {
    const char* target;
    int status;
  };
  // %2F is decoded after the path is split, so the slash stays part of the id. %4F is "O", and hex
  // digits may be in either case, but the decoded id must match exactly: a small "o" or an added
  // blank gives 404. %FF is not valid UTF-8 and gives 400.
  const Case cases[] = {
      {"/v1/jobs/Odd%20id%2F%C3%A4", 200},
      {"/v1/jobs/%4Fdd%20id%2f%c3%a4", 200},
      {"/v1/jobs/odd%20id%2F%C3%A4", 404},
      {"/v1/jobs/Odd%20id%2F%C3%A4%20", 404},
      {"/v1/jobs/%FF", 400},
  };
  for (const Case& c : cases) {
    auto reply = get(c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
  }
}

TEST_F(HttpTest, ResultsInThreeFormatsEqualTheWritersOutput) {
  auto reply = post(media_body());
  ASSERT_EQ(reply->status, 202);
  const std::string id = id_of(*reply);
  // The result exists only once the job is done; asking earlier gives 409.
  ASSERT_TRUE(reaches(service_, id, JobState::Done));
  auto status = job_status(service_.state, id);
  ASSERT_TRUE(status && status->result);
  // A reference into `status`, which must stay alive as long as the cues are used.
  const std::vector<Cue>& cues = status->result->cues;
  // With no cues the comparisons below would prove little about the writers' output.
  ASSERT_FALSE(cues.empty());

  struct Case {
    const char* query;
    int status;
    std::string body;
    const char* type;
  };
  // No format means JSON. Query values are decoded before the comparison, so %73rt is srt and s+rt
  // becomes "s rt", but case counts. A repeated key fails while the query is parsed, hence plain
  // text where unknown formats get a JSON error.
  const Case cases[] = {
      {"", 200, write_json(cues), kJson},
      {"?format=json", 200, write_json(cues), kJson},
      {"?format=srt", 200, write_srt(cues), "application/x-subrip; charset=utf-8"},
      {"?format=%73rt", 200, write_srt(cues), "application/x-subrip; charset=utf-8"},
      {"?format=vtt&lang=am", 200, write_vtt(cues, true), "text/vtt; charset=utf-8"},
      {"?lang=am&format=vtt", 200, write_vtt(cues, true), "text/vtt; charset=utf-8"},
      {"?format=SRT", 400, R"({"error":"unknown format SRT"})", kJson},
      // Caption formats the service does not serve.
      {"?format=txt", 400, R"({"error":"unknown format txt"})", kJson},
      {"?format=ass", 400, R"({"error":"unknown format ass"})", kJson},
      {"?format=", 400, R"({"error":"unknown format "})", kJson},
      {"?format=s+rt", 400, R"({"error":"unknown format s rt"})", kJson},
      {"?format=srt&format=vtt", 400, "Failed to deserialize query string: duplicate field `format`", kText},
  };
  for (const Case& c : cases) {
    auto result = get("/v1/jobs/" + id + "/result" + c.query);
    ASSERT_TRUE(result) << c.query;
    EXPECT_EQ(result->status, c.status) << c.query;
    EXPECT_EQ(result->body, c.body) << c.query;
    EXPECT_EQ(*result->header("content-type"), c.type) << c.query;
  }
  auto head = call(service_.port, "HEAD", "/v1/jobs/" + id + "/result?format=srt", auth(service_));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(*head->header("content-length"), std::to_string(write_srt(cues).size()));
  // The job is done, so its view no longer changes and the lengths from two separate requests can
  // be compared.
  auto head_job = call(service_.port, "HEAD", "/v1/jobs/" + id, auth(service_));
  EXPECT_EQ(head_job->status, 200);
  EXPECT_EQ(*head_job->header("content-length"), std::to_string(get("/v1/jobs/" + id)->body.size()));
}

// The format xyz would give 400 on a finished job. Getting 409 shows that the missing result is
// noticed first.
TEST_F(HttpTest, NoResultComesBeforeTheFormatCheck) {
  fake_->hold_part(0, testing::PartPoint::Entry);
  const std::string running = id_of(*post(media_body()));
  const std::string queued = id_of(*post(media_body()));
  // Makes sure the first job is running and not just queued, so that the loop covers both states.
  ASSERT_TRUE(fake_->wait_until_held(0, 20s));
  for (const std::string& id : {running, queued}) {
    auto reply = get("/v1/jobs/" + id + "/result?format=xyz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 409);
    EXPECT_EQ(reply->body, R"({"error":"job has no result yet"})");
  }
  release_runs();
}

}  // namespace
}  // namespace orvek::service_test
