/*
 * Plays the visitor's side of an HTTP exchange in two ways. `browse` sends one GET through the
 * project's HTTP client, with a redirect policy that both limits the hops and notes them.
 * `raw_visit` writes bytes straight to a loopback socket, then either resets the connection or
 * reads until a deadline. Both report a failure in the struct they return.
 */
#include "tests/fakes/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <thread>

#include "base/http.h"
#include "tests/support/raw_http.h"

namespace orvek::testing {

BrowserVisit browse(const std::string& url, std::size_t hop_limit) {
  BrowserVisit visit;
  visit.chain.push_back(url);
  // Shared, because the policy moves into the client with the options while this function still
  // reads the list.
  auto chain = std::make_shared<std::vector<std::string>>();
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(20);
  options.redirect_policy = [chain, hop_limit](std::string_view target, std::size_t requested) {
    if (requested > hop_limit) return false;
    chain->emplace_back(target);
    return true;
  };
  auto client = http::Client::make(std::move(options));
  if (!client) {
    visit.error = client.error();
    return visit;
  }
  http::Request request("GET", url);
  auto answer = (*client)->send(request);
  // Copied before the answer is checked, so a failed visit still shows the hops it took.
  visit.chain.insert(visit.chain.end(), chain->begin(), chain->end());
  if (!answer) {
    visit.error = answer.error().message;
    return visit;
  }
  visit.status = answer->status;
  visit.headers = answer->headers;
  visit.body = answer->body;
  return visit;
}

RawVisit raw_visit(std::uint16_t port, const std::vector<RawPiece>& pieces, std::chrono::milliseconds read_limit,
                   bool reset_after_send) {
  RawVisit visit;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return visit;
  visit.connected = true;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const RawPiece& piece : pieces) {
    if (piece.pause_before.count() > 0) std::this_thread::sleep_for(piece.pause_before);
    std::string_view rest(piece.bytes);
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. After a
      // short send the remainder stays in `rest` for the next turn.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (reset_after_send) {
    // Linger on with zero seconds makes close() send a reset instead of an orderly end.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    return visit;
  }
  // One deadline for the whole read: each poll gets only the time left, so a trickle of bytes
  // cannot extend it.
  const auto end = std::chrono::steady_clock::now() + read_limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close, a negative result a broken connection; both count as closed, while
    // a timeout leaves `closed` false.
    if (n <= 0) {
      visit.closed = true;
      break;
    }
    visit.received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return visit;
}

}  // namespace orvek::testing
