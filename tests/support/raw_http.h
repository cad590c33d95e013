/*
 * Lets tests talk to a local server byte for byte and see which ports a process listens on. A
 * Connection gets its socket from connect_loopback and sends raw bytes, such as those request_text
 * builds. To read, it gathers received bytes in one buffer and cuts a single reply off the front;
 * whatever follows stays for the next read, so replies on a kept-open connection come out in
 * order. The wait for a close reads past that buffer and drops what it gets, so it belongs after
 * the last reply. The port lookup reads /proc and so needs Linux.
 */
#pragma once
// A raw HTTP/1.1 client over a blocking socket to 127.0.0.1 (exact bytes on
// the wire), a polling wait, and tones made by sox.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace orvek::testing {

using namespace std::chrono_literals;

// A sine tone, mono 16 kHz WAV, made by sox.
inline std::filesystem::path make_tone(const std::filesystem::path& file, double seconds = 1.0) {
  // The single quotes carry a path with spaces or non-ASCII letters through the shell as one word.
  const std::string command = "sox -n -r 16000 -c 1 -b 16 '" + file.string() + "' synth " +
                              std::to_string(seconds) + " sine 440 2>/dev/null";
  // ADD_FAILURE marks the test failed but does not stop it, so the path is returned even when sox
  // made no file.
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox failed: " << command;
  return file;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the clock, so it runs at least once and one that already holds
  // passes even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Compares exactly, so `name` must be given in lower case. The first of several equal headers
  // wins, and the pointer is good only while this reply and its header list stay as they are.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// A blocking client socket connected to 127.0.0.1:`port`; -1 when the
// connection is refused.
inline int connect_loopback(std::uint16_t port) {
  // The caller owns the descriptor and closes it. SOCK_CLOEXEC keeps it out of programs the test
  // starts, which would otherwise hold the connection open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One client connection to 127.0.0.1 with blocking I/O bounded by poll.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) return;
    // Without TCP_NODELAY a small write could wait for the peer to acknowledge the one before,
    // which would upset tests that send a request in pieces.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(); }
  // The source is left with -1, so just one of the two objects closes the descriptor.
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      pending_ = std::move(o.pending_);
    }
    return *this;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close do nothing, which the destructor relies on after an explicit close.
    fd_ = -1;
  }

  // False once the peer refuses more bytes (closed or reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end
      // the test program. The call may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer; none when the connection ends or the time runs out first.
  // `head_request`: the answer has no body whatever its length says.
  std::optional<RawReply> read_reply(bool head_request = false, std::chrono::milliseconds limit = 15s) {
    // One deadline covers head and body together, however many reads they take.
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t head_end;
    // The head may already be here from an earlier read, and then the socket is not touched.
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(end)) return std::nullopt;
    }
    RawReply reply;
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the three status digits at offset 9.
    if (status_line.size() < 12 || status_line.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    reply.status = std::atoi(status_line.substr(9, 3).c_str());
    std::size_t length = 0;
    // `line_end` sits on the break before the next header. The last header has no break after it,
    // because the head was cut there, so it runs to the end of the string; a head with only a
    // status line skips the loop.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = ascii_lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // This is the only body framing understood: without the header the body comes back empty and
      // its bytes stay in `pending_`.
      if (name == "content-length") length = static_cast<std::size_t>(std::stoull(value));
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
    // An interim 100 is handed out as a reply of its own; the next call reads the final one.
    if (reply.status == 100) return reply;
    if (head_request) length = 0;
    while (pending_.size() < length) {
      if (!fill(end)) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

  // True when the server closes (end of stream or reset) within `limit`;
  // anything it sends before is dropped.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // A server that keeps sending until the deadline counts as not closed.
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) return true;
    }
  }

  const std::string& unread() const { return pending_; }

 private:
  // Waits for one batch of bytes and appends it to `pending_`. False means the deadline passed,
  // the peer closed or the socket failed; the callers do not tell these apart.
  bool fill(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// The TCP ports a process listens on: its socket descriptors matched with
// the listening rows of /proc/net/tcp.
inline std::set<std::uint16_t> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves the inode
    // "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  // This table holds IPv4 sockets only, so a port listened on over IPv6 alone is not found. It
  // covers the whole network namespace, which is why rows are matched by inode.
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0) {
      // State 0A is LISTEN. The port is hexadecimal after the colon: "0100007F:1F90" gives 8080.
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request's bytes; Content-Length is added when there is a body.
inline std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                                std::string_view body = {}, bool with_length = true,
                                std::string_view host = "127.0.0.1") {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // A POST with no body still gets "Content-Length: 0". Passing false for `with_length` lets a
  // test leave the length out or write its own among the headers.
  if (with_length && (!body.empty() || method == "POST")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

}  // namespace orvek::testing
