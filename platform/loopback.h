#pragma once
// A one-shot TCP listener on 127.0.0.1 for a browser's return to the
// program (the Google sign-in), and its accepted connections.
//
// Sends never raise SIGPIPE (a browser that closed first would otherwise end
// the program); accepted sockets are put into blocking mode explicitly, as
// not every system keeps the listener's mode off them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek::platform {

class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  ~LoopbackConnection();
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&& other) noexcept;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  bool is_open() const { return fd_ >= 0; }
  Status<std::string> set_blocking();

  enum class ReadEnd : std::uint8_t { Data, Closed, TimedOut, Failed };
  struct ReadOutcome {
    ReadEnd end = ReadEnd::Failed;
    std::string bytes;  // with Data
  };
  // One read of at most `max_bytes`, waiting at most `limit` (at least 1 ms:
  // a receive time-out of 0 would wait for ever).
  ReadOutcome read_some(std::size_t max_bytes, std::chrono::milliseconds limit);
  // All of `bytes`; false when the peer is gone or the send fails.
  bool write_all(std::string_view bytes);
  void close();

 private:
  int fd_ = -1;
};

class LoopbackListener {
 public:
  // Bound to 127.0.0.1 on a port the system chooses, listening; the
  // system's error text when that fails.
  static Result<LoopbackListener, std::string> bind_local();

  LoopbackListener() = default;
  ~LoopbackListener();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

  Status<std::string> set_nonblocking();
  // With the listener non-blocking: a connection, nothing (none waiting), or
  // the system's error text.
  Result<std::optional<LoopbackConnection>, std::string> accept_one();
  // Waits up to `limit` for a connection to arrive (or the listener to fail);
  // used as the pause between accepts, so a browser is not kept waiting.
  void wait_for_connection(std::chrono::milliseconds limit);
  void close();

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvek::platform
