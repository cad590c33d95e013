// The client's download mode: a body sink, curl-followed redirects to https
// only, a stall limit instead of the phase time-outs, a cancel predicate.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/http_test_hooks.h"
#include "base/numtext.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/test_certs.h"

namespace orvek::http {
namespace {

using testing::FakeCloud;
using testing::Reply;
using namespace std::chrono_literals;

// Stores what the client hands over and notes whether the order was right, so that a test can
// check it after send has returned.
class RecordingSink : public BodySink {
 public:
  // The call is counted and stored before refuse_head is looked at, so a refused head still shows
  // up in heads and status.
  Status<std::string> head(std::uint16_t s, const std::vector<std::pair<std::string, std::string>>& h) override {
    ++heads;
    status = s;
    headers = h;
    // Bytes already stored mean that they came before this head, or that a second head followed a
    // body; both break the order.
    if (!body.empty()) body_before_head = true;
    if (refuse_head) return fail(std::string("refused by the sink"));
    return Ok{};
  }
  Status<std::string> write(std::string_view bytes) override {
    if (heads == 0) body_before_head = true;
    body.append(bytes);
    return Ok{};
  }

  int heads = 0;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_before_head = false;
  bool refuse_head = false;
};

// Sets up a fake that serves TLS, which download mode needs because it follows redirects to https
// only.
class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs.ok()) << certs.error();
    ASSERT_TRUE(fake.running()) << fake.start_error();
  }
  // Setting options.download is what switches the client to download mode. The time-out is passed
  // as well, so that a test can show that it has no effect there.
  std::shared_ptr<const Client> client(DownloadOptions download, std::chrono::milliseconds timeout = 20s) {
    ClientOptions options;
    options.timeout = timeout;
    options.download = download;
    auto made = make_client_for_tests(options, TestHooks{certs->ca.string(), {fake.connect_all_here()}});
    EXPECT_TRUE(made.ok());
    return made.ok() ? *made : nullptr;
  }
  static std::string url(std::string_view path) { return "https://" + std::string(testing::kTestApiHost) + std::string(path); }

  const Result<testing::TestCertificates, std::string>& certs = testing::test_certificates();
  // Must be declared after certs, because members are initialised in that order and this one reads
  // certs. If the certificates could not be made, the fake is built without one and SetUp then
  // stops the test.
  FakeCloud fake{FakeCloud::Options{certs.ok() ? std::optional(certs->server) : std::nullopt}};
};

TEST_F(HttpDownload, RedirectsReachOnlyHttpsWithinTenHopsAndNeverTheSink) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  fake.on("GET", "/hop/{}", [](const testing::RecordedRequest& r) {
    // Skips the five characters of "/hop/", so "/hop/10" gives 10. Text that is no number counts
    // as 0 and gets the final answer.
    const auto n = parse_u64(std::string_view(r.path).substr(5)).value_or(0);
    if (n == 0) return Reply::text(200, "the file");
    // The redirect has a body of its own, so a client that passed it on would spoil the sink's
    // text.
    return Reply::text(302, "redirect body").with_header("Location", url("/hop/" + std::to_string(n - 1)));
  });
  fake.script("GET", "/to-http", Reply::redirect(302, "http://" + std::string(testing::kTestApiHost) + "/hop/0"));
  auto c = client({});

  RecordingSink three;
  auto followed = c->send(Request("GET", url("/hop/3")), three);
  ASSERT_TRUE(followed.ok()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, url("/hop/0"));
  EXPECT_EQ(three.heads, 1);
  // Only the final 200 reaches the sink; the three 302 heads before it do not.
  EXPECT_EQ(three.status, 200);
  EXPECT_EQ(three.body, "the file");
  EXPECT_FALSE(three.body_before_head);
  // Three redirects make four requests: hops 3, 2, 1 and 0.
  EXPECT_EQ(fake.request_count(), 4u);

  // Ten redirects are exactly the limit and still work; /hop/11 below needs one more.
  RecordingSink ten;
  auto at_limit = c->send(Request("GET", url("/hop/10")), ten);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message;
  EXPECT_EQ(ten.body, "the file");

  for (const std::string path : {"/hop/11", "/to-http"}) {
    SCOPED_TRACE(path);
    RecordingSink sink;
    auto refused = c->send(Request("GET", url(path)), sink);
    // A forbidden redirect is an error and not an answer with status 302, and the sink is never
    // called.
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_EQ(sink.heads, 0);
    EXPECT_EQ(sink.body, "");
  }
}

TEST_F(HttpDownload, SinkOrderStallLimitAndCancel) {
  const std::string file(40000, 'x');
  // A body trickled over about a second outlives the 200 ms phase time-out
  // the client is given: in download mode only the stall limit applies.
  fake.script("GET", "/slow", Reply::text(200, file).trickle(4000, 100ms));
  fake.script("GET", "/empty", Reply::text(204, ""));
  fake.script("GET", "/refused", Reply::text(200, file));
  fake.script("GET", "/stall", Reply::text(200, file).stall_after(100));
  // The second value is the stall limit, long enough here not to end any of these requests first.
  // The 200 ms at the end is the time-out that must not apply.
  auto c = client(DownloadOptions{10, 30s, 30s}, 200ms);

  RecordingSink slow;
  auto trickled = c->send(Request("GET", url("/slow")), slow);
  ASSERT_TRUE(trickled.ok()) << trickled.error().message;
  EXPECT_FALSE(trickled->body_error.has_value()) << *trickled->body_error;
  EXPECT_EQ(slow.body, file);
  // With a sink the bytes go there alone, and the answer's own body stays empty.
  EXPECT_TRUE(trickled->body.empty());

  RecordingSink empty;
  ASSERT_TRUE(c->send(Request("GET", url("/empty")), empty).ok());
  // An answer without a body still delivers its head, once.
  EXPECT_EQ(empty.heads, 1);
  EXPECT_EQ(empty.status, 204);

  RecordingSink refusing;
  refusing.refuse_head = true;
  auto refused = c->send(Request("GET", url("/refused")), refusing);
  // The head had arrived when the sink refused it, so the answer is ok and the sink's own text
  // becomes body_error.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->body_error, "refused by the sink");
  EXPECT_EQ(refusing.body, "");

  // A cancel during a stall ends the request long before the 30 s limit.
  std::atomic<bool> cancel{false};
  // Cancels only after the fake reports the stall. If none comes within 10 s, cancel stays false
  // and the request runs into the stall limit.
  std::thread canceller([&] {
    if (fake.wait_for_stalls(1, 10s)) cancel = true;
  });
  Request request("GET", url("/stall"));
  RecordingSink stalled;
  // Callbacks run on this thread: the predicate may read the sink.
  request.cancelled = [&] { return cancel.load() && !stalled.body.empty(); };
  auto cancelled = c->send(request, stalled);
  // The thread uses the local cancel flag by reference, so it must be joined before the test
  // returns.
  canceller.join();
  fake.release_stalls();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->body_error, "cancelled");
  // Bytes received before the cancel stay in the sink.
  EXPECT_EQ(stalled.body.size(), 100u);
}

TEST_F(HttpDownload, StallLimitEndsTheWaitForTheHeadAndTheBody) {
  fake.script("GET", "/no-head", Reply::text(200, "late").with_delay(5s));
  // Sends the head and then no body byte at all. Unlike /no-head, this must give an ok answer with
  // body_error set, because the head has arrived.
  fake.script("GET", "/body-stall", Reply::text(200, std::string(1000, 'y')).stall_after(0));
  // The stall limit is 1 s here, well under the 5 s for which /no-head holds back its head.
  auto c = client(DownloadOptions{10, 1s, 30s});
  RecordingSink sink;
  auto no_head = c->send(Request("GET", url("/no-head")), sink);
  ASSERT_FALSE(no_head.ok());
  EXPECT_EQ(no_head.error().kind, ErrorKind::Timeout) << no_head.error().message;
  EXPECT_EQ(sink.heads, 0);

  RecordingSink body;
  auto stalled = c->send(Request("GET", url("/body-stall")), body);
  fake.release_stalls();
  ASSERT_TRUE(stalled.ok()) << stalled.error().message;
  ASSERT_TRUE(stalled->body_error.has_value());
  EXPECT_EQ(body.heads, 1);
  EXPECT_EQ(body.body, "");
}

}  // namespace
}  // namespace orvek::http
