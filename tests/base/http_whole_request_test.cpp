/*
 * Measures how long a request takes when the server is slow, to tell a limit on the whole request
 * from one that starts anew for each phase. The first test runs the same late and stalled reply
 * under both settings and compares the elapsed time. The second holds back the head, which must
 * give a Timeout error and not an answer.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/http.h"
#include "base/http_test_hooks.h"
#include "tests/fakes/fake_cloud.h"

namespace orvek::http {
namespace {

using testing::FakeCloud;
using testing::Reply;
using namespace std::chrono_literals;

// A late head followed by a stalled body: the phase limit restarts at the
// head, a whole-request limit does not.
TEST(HttpWholeRequest, OneLimitCoversHeadAndBody) {
  FakeCloud fake;
  ASSERT_TRUE(fake.running()) << fake.start_error();
  struct Row {
    bool whole_request;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  // The head comes at 700 ms and the time-out is 1 s. A whole-request limit ends at about 1000 ms,
  // a phase limit at about 700 + 1000 = 1700 ms. The two windows do not overlap, so neither
  // setting can pass for the other.
  const Row rows[] = {{true, 900ms, 1400ms}, {false, 1500ms, 3000ms}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.whole_request ? "whole request" : "per phase");
    fake.script("GET", "/late", Reply::json(200, R"({"x":1})").with_delay(700ms).stall_after(2));
    ClientOptions options;
    options.timeout = 1s;
    options.whole_request = row.whole_request;
    auto client = make_client_for_tests(options, TestHooks{{}, {fake.connect_all_here()}});
    ASSERT_TRUE(client.ok()) << client.error();
    const auto start = std::chrono::steady_clock::now();
    auto answer = (*client)->send(Request("GET", "http://api.orvek.invalid/late"));
    const auto took = std::chrono::steady_clock::now() - start;
    fake.release_stalls();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    // The head came in time under both settings, so the time-out is reported with the body.
    ASSERT_TRUE(answer->body_error);
    EXPECT_NE(answer->body_error->find("timed out"), std::string::npos) << *answer->body_error;
    EXPECT_GE(took, row.at_least);
    EXPECT_LT(took, row.below);
  }
}

TEST(HttpWholeRequest, NoHeadInTimeIsATimeout) {
  FakeCloud fake;
  ASSERT_TRUE(fake.running()) << fake.start_error();
  fake.script("GET", "/slow", Reply::json(200, "{}").with_delay(3s));
  ClientOptions options;
  options.timeout = 500ms;
  options.whole_request = true;
  auto client = make_client_for_tests(options, TestHooks{{}, {fake.connect_all_here()}});
  ASSERT_TRUE(client.ok()) << client.error();
  const auto start = std::chrono::steady_clock::now();
  auto answer = (*client)->send(Request("GET", "http://api.orvek.invalid/slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ErrorKind::Timeout) << answer.error().message;
  // Lies between the 500 ms limit and the 3 s delay, so waiting for the reply would fail here.
  EXPECT_LT(took, 1500ms);
}

}  // namespace
}  // namespace orvek::http
