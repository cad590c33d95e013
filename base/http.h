#pragma once
// The program's one blocking HTTP client (libcurl). One easy handle per
// request; redirects are followed by hand so a policy sees every hop; TLS
// verification is always on.
//
// Secrets: header values marked sensitive, and every value of the headers
// Authorization, x-api-key, apikey, Cookie and Proxy-Authorization, never
// appear in an error text or in `Request::debug_text`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace orvek::http {

// Start-up: OpenSSL without exit handlers (detached threads may still be in
// a TLS request when the process exits), then curl_global_init, once per
// process. Call it in main before any thread starts; `Client::make` calls it
// too. Never undone: curl_global_cleanup under running threads is unsafe.
Status<std::string> global_init();

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;
};

// A request body of known length, read as curl sends it. `read` copies up to
// buffer.size() bytes and returns how many; 0 only at the end. Called on the
// thread that sends the request.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

struct BytesBody {
  std::string data;
  std::string content_type;
};

struct MultipartPart {
  std::string name;
  std::string file_name;     // empty: a plain field
  std::string content_type;  // empty: none sent
  std::shared_ptr<const std::string> data;
};

// multipart/form-data with a random boundary.
struct MultipartBody {
  std::vector<MultipartPart> parts;
};

// Sent with exactly `length` bytes from the reader; a reader that ends
// early fails the request. Never replayed, so never sent along a 307/308.
struct StreamBody {
  std::shared_ptr<BodyReader> reader;
  std::uint64_t length = 0;
  std::string content_type;
};

using Body = std::variant<std::monostate, BytesBody, MultipartBody, StreamBody>;

struct Request {
  std::string method = "GET";
  std::string url;
  QueryPairs query;  // form-encoded onto the URL in this order
  std::vector<Header> headers;
  Body body;
  std::optional<std::string> range;  // CURLOPT_RANGE, e.g. "1000-"
  // Asked at least once a second, also while nothing arrives; true ends
  // the request with "cancelled".
  std::function<bool()> cancelled;
  // Set by set_header for a value that cannot be sent; the request then
  // fails with this text when it is sent.
  std::optional<std::string> build_error;

  Request() = default;
  Request(std::string method_, std::string url_) : method(std::move(method_)), url(std::move(url_)) {}

  void add_query(std::string key, std::string value) {
    query.emplace_back(std::move(key), std::move(value));
  }
  // Replaces a header of the same name (case-insensitive). A name that is
  // not a token, or a value with a control character other than tab, marks
  // the request as failed to build; the value is not stored.
  void set_header(std::string name, std::string value, bool sensitive = false);
  void set_json(std::string json);  // body with content type application/json

  // The URL with the encoded query appended.
  std::string full_url() const;
  // Method, URL and headers, secret values shown as "<redacted>".
  std::string debug_text() const;
};

// The first header problem of `headers`, naming the header but never its value.
std::optional<std::string> check_headers(const std::vector<Header>& headers);
bool is_secret_header(std::string_view name, bool marked_sensitive);

struct Response {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case, in order
  std::string body;
  // The head arrived but the body could not be read whole (time-out, broken
  // connection, too large); `body` then holds what arrived.
  std::optional<std::string> body_error;
  std::string url;  // of the answer's own request (after redirects)
  // For a redirect answer: where it points, resolved against `url`.
  std::optional<std::string> redirect_url;

  // First header with this name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
};

enum class ErrorKind : std::uint8_t {
  Build,    // the request could not be made (bad header, bad URL)
  Connect,  // no connection to the server: name not resolved, refused, TLS handshake refused
  Timeout,  // connected, but no answer head within the time-out
  Other,    // any other transport failure
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  bool is_connect() const { return kind == ErrorKind::Connect; }
};

// Given the URL a redirect points to and the number of URLs requested in
// this chain so far (the first counts), answers whether to follow it.
using RedirectPolicy = std::function<bool(std::string_view target_url, std::size_t urls_requested)>;

// All head and trailer lines of one answer together, at most.
inline constexpr std::size_t kMaxHeaderLineBytes = std::size_t{1} << 20;

// Large downloads: curl follows redirects itself, to https only, and a
// stall limit replaces `timeout`, which would cut a long transfer.
struct DownloadOptions {
  long max_redirects = 10;
  // No byte for this long, waiting for the head or within the body, fails.
  std::chrono::seconds stall{30};
  std::chrono::seconds connect{30};
};

struct ClientOptions {
  // Applies to the request up to the answer's head, and again to reading
  // the answer's body; with `whole_request`, once to the whole request.
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
  bool whole_request = false;
  // Set: `timeout`, `whole_request` and `redirect_policy` do not apply.
  std::optional<DownloadOptions> download;
  std::string user_agent;
  RedirectPolicy redirect_policy;  // empty: never follow
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

// A streamed answer. `head` gets the final answer's status and headers
// once, before its first body byte (at the end for an empty body); redirect
// answers never reach the sink. An error text from either ends the request.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Status<std::string> head(std::uint16_t status,
                                   const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  virtual Status<std::string> write(std::string_view bytes) = 0;
};

struct TestHooks;

class Client {
 public:
  // Fails only when the HTTP library cannot be set up.
  static Result<std::shared_ptr<const Client>, std::string> make(ClientOptions options);

  // Blocking. Any status is a Response; an Error means no answer head arrived.
  Result<Response, Error> send(const Request& request) const;
  // The body goes to `sink`, not to `Response::body` and its size limit.
  Result<Response, Error> send(const Request& request, BodySink& sink) const;

  const ClientOptions& options() const { return options_; }

 private:
  friend Result<std::shared_ptr<const Client>, std::string> make_client_for_tests(ClientOptions,
                                                                                  TestHooks);
  Client(ClientOptions options, std::shared_ptr<const TestHooks> hooks)
      : options_(std::move(options)), hooks_(std::move(hooks)) {}

  Result<Response, Error> send_impl(const Request& request, BodySink* sink) const;
  Result<Response, Error> send_once(const Request& request, const std::string& url, BodySink* sink) const;

  ClientOptions options_;
  std::shared_ptr<const TestHooks> hooks_;  // only make_client_for_tests sets these
};

// 200 to 299.
inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// "502 Bad Gateway"; the number alone for a status without a standard phrase.
std::string status_text(std::uint16_t status);

}  // namespace orvek::http
