#pragma once
// An in-process fake of the cloud speech service: HTTP or HTTPS on
// 127.0.0.1, port chosen by the system. It records every request and plays
// the answers a test scripts per route, including faults: a delay before the
// answer, a stall or a dropped connection in the middle of the body, and a
// connection closed without any answer.
//
// Routes are (method, path pattern) pairs; "{}" in a pattern matches one
// path segment. For each request the first matching route answers with, in
// order: its next scripted reply, its handler, or 404. Stateful routes (the
// long-file jobs, translation) are handlers registered with `on`.
//
// The speech route POST /api/v1/quorel/transcribe is built in: a request
// that is not a multipart form with a part "audio" gets 400 before any
// scripted reply; otherwise the script plays, and without one the answer is
// 200 with an empty transcription.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvek::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kTranscribePath = "/api/v1/quorel/transcribe";

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> query_pairs;  // form-decoded, in order
  HeaderList headers;  // names lower case, in order
  std::string body;
  std::string body_sha256;
  std::chrono::steady_clock::time_point arrived;
  bool tls = false;

  const std::string* header(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view key) const;
};

struct Reply {
  enum class Fault : std::uint8_t {
    None,
    CloseWithoutAnswer,  // read the request, close without a byte
    StallMidBody,        // send the head and `fault_after` body bytes, wait for release_stalls
    DropMidBody,         // send the head and `fault_after` body bytes, close
  };

  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head
  Fault fault = Fault::None;
  std::size_t fault_after = 0;
  bool chunked = false;          // Transfer-Encoding: chunked, no Content-Length
  std::size_t trickle_bytes = 0;  // above 0: the body in pieces this large...
  std::chrono::milliseconds trickle_gap{0};  // ...with this pause between them

  static Reply json(std::uint16_t status, std::string body);
  static Reply text(std::uint16_t status, std::string body, std::string content_type = "text/plain");
  static Reply close_without_answer();
  static Reply redirect(std::uint16_t status, std::string location);
  Reply& with_header(std::string name, std::string value);
  Reply& with_delay(std::chrono::milliseconds d);
  Reply& stall_after(std::size_t body_bytes);
  Reply& drop_after(std::size_t body_bytes);
  Reply& chunked_body();
  Reply& trickle(std::size_t piece_bytes, std::chrono::milliseconds gap);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsIdentity {
  std::filesystem::path cert_chain;  // PEM
  std::filesystem::path key;         // PEM
};

class FakeCloud {
 public:
  // Called on a connection's thread each time request body bytes arrive,
  // with the request's method and target; it may block (a receive-rate cap,
  // a request held mid-body).
  using BodyBytesHook = std::function<void(std::string_view method, std::string_view target, std::size_t bytes)>;

  struct Options {
    std::optional<TlsIdentity> tls;
    BodyBytesHook on_body_bytes{};
    // Larger request bodies are hashed as they arrive and not kept, in the
    // log or for handlers (large uploads); `body_sha256` is always set.
    std::size_t max_kept_body = static_cast<std::size_t>(-1);
    // Runs first for every request (after it is logged); a Reply refuses it
    // before any route, e.g. 401 for a bearer token the service would not take.
    std::function<std::optional<Reply>(const RecordedRequest&)> check_request{};
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // False when the server could not start; `start_error` says why.
  bool running() const;
  const std::string& start_error() const;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string local_url() const;
  // The CURLOPT_CONNECT_TO entry that sends every host and port here.
  std::string connect_all_here() const;

  void on(std::string method, std::string_view pattern, Handler handler);
  void script(std::string method, std::string_view pattern, Reply reply);
  void script(std::string method, std::string_view pattern, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (bounded) until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits (bounded) until `count` answers are stalled.
  bool wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout) const;
  // Lets every stalled answer finish; later stalls wait for the next call.
  void release_stalls();

  // Closes the listener and every connection and joins all threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// multipart/form-data, as the fake reads it.
struct FormPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string data;
};
Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                           std::string_view body);

// Form decoding of a query string: "+" is a space, %XX a byte.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace orvek::testing
