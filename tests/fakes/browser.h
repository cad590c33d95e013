#pragma once
// A browser stand-in for the sign-in tests.
//   Follow: GET a URL and follow every redirect, across hosts, up to a hop
//           limit, recording each address (test-only policy: the program's
//           own clients follow nothing like this).
//   Raw:    connect to a port on 127.0.0.1, send scripted pieces (with a
//           pause before each), read until the other side closes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvek::testing {

struct BrowserVisit {
  std::optional<std::string> error;  // no answer at all
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  std::vector<std::string> chain;  // the first URL, then every redirect target followed
};

BrowserVisit browse(const std::string& url, std::size_t hop_limit = 10);

struct RawPiece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};
};

struct RawVisit {
  bool connected = false;
  bool closed = false;    // the other side closed within the limit
  std::string received;   // everything it sent
};

// `reset_after_send`: end with a reset right after the last piece, without
// reading (a browser tab closed before the answer).
RawVisit raw_visit(std::uint16_t port, const std::vector<RawPiece>& pieces,
                   std::chrono::milliseconds read_limit = std::chrono::seconds(15),
                   bool reset_after_send = false);

}  // namespace orvek::testing
