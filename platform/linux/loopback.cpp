/*
 * Wraps IPv4 loopback TCP sockets in movable owners of one descriptor each, where -1 means closed.
 * A listener binds to a port the kernel picks, waits for connections and hands each one over as an
 * object of its own, which then reads with a time limit and writes whole buffers. Listener errors
 * come back as text, those of reads and writes as an outcome or false.
 */
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fs.h"

namespace orvek::platform {
namespace {

Status<std::string> set_nonblocking_flag(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_error_text(errno));
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // F_SETFL replaces the whole set of status flags, so the others are read first and kept; the
  // call is skipped when nothing would change.
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return fail(os_error_text(errno));
  return Ok{};
}

}  // namespace

LoopbackConnection::~LoopbackConnection() { close(); }

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is about to take.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LoopbackConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status<std::string> LoopbackConnection::set_blocking() { return set_nonblocking_flag(fd_, false); }

LoopbackConnection::ReadOutcome LoopbackConnection::read_some(std::size_t max_bytes,
                                                              std::chrono::milliseconds limit) {
  ReadOutcome out;
  if (fd_ < 0) return out;
  // A zero SO_RCVTIMEO means no time-out at all, so at least 1 ms is set. A limit of 1500 ms
  // becomes 1 s and 500000 µs.
  const long ms = std::max<long>(1, static_cast<long>(limit.count()));
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return out;
  out.bytes.resize(max_bytes);
  for (;;) {
    const ssize_t n = ::recv(fd_, out.bytes.data(), max_bytes, 0);
    if (n > 0) {
      out.bytes.resize(static_cast<std::size_t>(n));
      out.end = ReadEnd::Data;
      return out;
    }
    out.bytes.clear();
    if (n == 0) {
      out.end = ReadEnd::Closed;
      return out;
    }
    if (errno == EINTR) continue;  // the time-out starts again; the caller's deadline bounds it
    // An expired SO_RCVTIMEO shows up as EAGAIN, even on a blocking socket.
    out.end = (errno == EAGAIN || errno == EWOULDBLOCK) ? ReadEnd::TimedOut : ReadEnd::Failed;
    return out;
  }
}

bool LoopbackConnection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL turns a write to a gone peer into an error instead of SIGPIPE, which by default
    // ends the program. send may take only a part: if 4 of 10 bytes go, the loop carries on with
    // the last 6.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<LoopbackListener, std::string> LoopbackListener::bind_local() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below reads it back.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    // errno is saved first, since close may overwrite it.
    const int code = errno;
    ::close(fd);
    return fail(os_error_text(code));
  }
  return LoopbackListener(fd, ntohs(addr.sin_port));
}

LoopbackListener::~LoopbackListener() { close(); }

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status<std::string> LoopbackListener::set_nonblocking() {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  return set_nonblocking_flag(fd_, true);
}

// An empty optional means there is no connection to take now, an error that the listener itself
// failed. The call blocks unless set_nonblocking came first.
Result<std::optional<LoopbackConnection>, std::string> LoopbackListener::accept_one() {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<LoopbackConnection>(LoopbackConnection(fd));
    const int code = errno;
    if (code == EINTR) continue;
    // A connection that went away before it was taken, or a network error
    // Linux passes on from a pending connection, is no failure of the
    // listener: the wait goes on.
    if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EPROTO || code == ENETDOWN ||
        code == ENOPROTOOPT || code == EHOSTDOWN || code == ENONET || code == EHOSTUNREACH ||
        code == EOPNOTSUPP || code == ENETUNREACH) {
      return std::optional<LoopbackConnection>();
    }
    return fail(os_error_text(code));
  }
}

// Returns when a connection is pending, the limit has passed or a signal breaks in, without saying
// which: accept_one tells. A negative limit counts as 0, since poll would read it as no limit.
void LoopbackListener::wait_for_connection(std::chrono::milliseconds limit) {
  if (fd_ < 0) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(std::max<long>(0, static_cast<long>(limit.count()))));
}

}  // namespace orvek::platform
