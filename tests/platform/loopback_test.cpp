/*
 * Runs the loopback listener and connection against real sockets in one process. A test binds a
 * listener, makes it non-blocking, connects a raw client and takes the server's end through
 * accept_next, then reads or writes on both ends. This covers time limits, a half-closed client, a
 * reset and use after close.
 */
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/raw_http.h"

namespace orvek::platform {
namespace {

using namespace std::chrono_literals;
using ReadEnd = LoopbackConnection::ReadEnd;

int connect_to(std::uint16_t port) { return testing::connect_loopback(port); }

// Tries again until a connection arrives, since a wait can end with none. The listener should
// already be non-blocking, or accept_one could block past the wait. An error is recorded as a test
// failure and gives an empty connection, so the loop does not spin on a broken listener.
LoopbackConnection accept_next(LoopbackListener& listener) {
  for (;;) {
    listener.wait_for_connection(5s);
    auto got = listener.accept_one();
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return {};
    if (got->has_value()) return std::move(**got);
  }
}

TEST(Loopback, BindsLoopbackOnASystemPortAndAcceptsWithoutBlocking) {
  auto listener = LoopbackListener::bind_local();
  ASSERT_TRUE(listener.ok()) << listener.error();
  EXPECT_NE(listener->port(), 0);
  ASSERT_TRUE(listener->set_nonblocking().ok());
  // No waiting client is a success holding an empty optional; an error is kept for real failures,
  // as the closed listener at the end shows.
  auto none = listener->accept_one();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto other = LoopbackListener::bind_local();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->port(), listener->port());

  const int client = connect_to(listener->port());
  ASSERT_GE(client, 0);
  LoopbackConnection connection = accept_next(*listener);
  EXPECT_TRUE(connection.is_open());
  ::close(client);

  // Saved before closing, so the check can connect to the port that was in use.
  const std::uint16_t port = listener->port();
  listener->close();
  EXPECT_EQ(connect_to(port), -1);
  auto closed = listener->accept_one();
  EXPECT_FALSE(closed.ok());  // the OS error text, not "none waiting"
}

TEST(Loopback, ReadsWithATimeLimitAndSeesTheEnd) {
  auto listener = LoopbackListener::bind_local();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener->set_nonblocking().ok());
  const int client = connect_to(listener->port());
  ASSERT_GE(client, 0);
  LoopbackConnection connection = accept_next(*listener);
  ASSERT_TRUE(connection.set_blocking().ok());

  // A limit of 0 still ends: a receive time-out of 0 would wait for ever.
  for (auto limit : {0ms, 1ms, 50ms}) {
    EXPECT_EQ(connection.read_some(1024, limit).end, ReadEnd::TimedOut) << limit.count();
  }
  ASSERT_EQ(::send(client, "hello world", 11, MSG_NOSIGNAL), 11);
  // The limit of 5 splits the 11 bytes sent, and the remaining " world" has to wait for the next
  // read.
  auto first = connection.read_some(5, 5s);
  EXPECT_EQ(first.end, ReadEnd::Data);
  EXPECT_EQ(first.bytes, "hello");
  auto rest = connection.read_some(1024, 5s);
  EXPECT_EQ(rest.bytes, " world");
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(connection.read_some(1024, 5s).end, ReadEnd::Closed);

  // The client shut down its sending side alone, so the server reads the end of the stream and can
  // still answer.
  EXPECT_TRUE(connection.write_all("answer"));
  char buf[16];
  EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 6);
  ::close(client);
}

TEST(Loopback, WritingToAGoneClientFailsWithoutASignal) {
  auto listener = LoopbackListener::bind_local();
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener->set_nonblocking().ok());
  const int client = connect_to(listener->port());
  ASSERT_GE(client, 0);
  LoopbackConnection connection = accept_next(*listener);
  // Linger switched on with a time of zero makes close send a reset in place of the normal ending.
  const linger hard{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(client);  // a reset
  // Without MSG_NOSIGNAL the second send would raise SIGPIPE and end this program.
  const std::string big(1 << 20, 'x');
  bool any_failed = false;
  // The first write may succeed before the reset is noticed, so one failure in three is enough.
  // write_all stands left of the "or" so that an earlier failure does not skip the later writes.
  for (int i = 0; i < 3; ++i) any_failed = !connection.write_all(big) || any_failed;
  EXPECT_TRUE(any_failed);
  connection.close();
  EXPECT_FALSE(connection.write_all("x"));
}

}  // namespace
}  // namespace orvek::platform
