/*
 * Runs a small HTTP/1.1 server inside the test process, with one accept thread and a thread per
 * connection, each serving one request. A request is read in full, logged, passed through the
 * global check and its route's own check, and then answered by a scripted reply or a handler. The
 * reply then goes out with its delay, framing, pace and fault applied. Tests and server threads
 * share the routes, the log and the stall counters under one mutex and one condition variable, and
 * stopping wakes both blocked sockets and waiting threads before joining them.
 */
#include "tests/fakes/fake_cloud.h"

#include <algorithm>
#include <cstdio>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <thread>

#include "base/crypto.h"
#include "base/http.h"
#include "base/url.h"
#include "base/utf8.h"

namespace orvek::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Keeps empty segments, so "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "". Patterns and
// request paths both go through here, which makes a trailing slash significant when they are
// compared.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    segments.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Compares whole segments: "{}" stands for one non-empty segment, while a mix such as "a{}" is
// matched literally.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "{}") {
      if (path[i].empty()) return false;
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

// Both texts go into the JSON unescaped, so they must contain no quotes or backslashes.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + R"("}})";
}

// The speech route wants a multipart form with the part "audio".
std::optional<Reply> check_transcribe_form(const RecordedRequest& request) {
  // A missing header becomes an empty content type, which the parser rejects, so it ends in the
  // same 400. The check reads the logged body and therefore needs one that was kept, not only
  // hashed.
  const std::string* type = request.header("content-type");
  auto parts = parse_multipart(type != nullptr ? *type : std::string(), request.body);
  const bool has_audio =
      parts && std::any_of(parts->begin(), parts->end(), [](const FormPart& p) { return p.name == "audio"; });
  if (has_audio) return std::nullopt;
  return Reply::json(400, error_body("BAD_REQUEST", "expected a multipart form with the part audio"));
}

// Scripted replies are used up from the front before the handler is asked. A reply returned by the
// check comes ahead of both and leaves the script untouched.
struct Route {
  std::string method;
  std::vector<std::string> pattern;
  std::deque<Reply> scripted;
  Handler handler;
  std::function<std::optional<Reply>(const RecordedRequest&)> check;
};

// Lets stop() reach a socket that a connection thread owns. The descriptor is only borrowed, and
// may be used only while the mutex is held and closed is false.
struct Connection {
  std::mutex mutex;
  int fd = -1;
  bool closed = false;
};

}  // namespace

// Returns the first match in any letter case. The pointer refers into this request and lasts no
// longer than its header list.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return &value;
  }
  return nullptr;
}

// With a repeated key the first value wins. A key present without a value gives an empty string,
// unlike an absent key.
std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
  for (const auto& [k, v] : query_pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Reply Reply::json(std::uint16_t status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Reply Reply::text(std::uint16_t status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Reply Reply::close_without_answer() {
  Reply r;
  r.fault = Fault::CloseWithoutAnswer;
  return r;
}

Reply Reply::redirect(std::uint16_t status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Appends without replacing, so a repeated name is sent twice. Like the other modifiers it returns
// a reference, so a chain begun on a temporary must be copied within the same expression.
Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::with_delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// A reply holds one fault, so the last of the fault setters called decides.
Reply& Reply::stall_after(std::size_t body_bytes) {
  fault = Fault::StallMidBody;
  fault_after = body_bytes;
  return *this;
}

Reply& Reply::chunked_body() {
  chunked = true;
  return *this;
}

Reply& Reply::trickle(std::size_t piece_bytes, std::chrono::milliseconds gap) {
  trickle_bytes = piece_bytes;
  trickle_gap = gap;
  return *this;
}

Reply& Reply::drop_after(std::size_t body_bytes) {
  fault = Fault::DropMidBody;
  fault_after = body_bytes;
  return *this;
}

struct FakeCloud::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Engaged only when TLS was asked for; this is what selects the TLS path for each connection.
  std::optional<asio::ssl::context> ssl;
  BodyBytesHook on_body_bytes;
  std::function<std::optional<Reply>(const RecordedRequest&)> check_request;
  std::size_t max_kept_body = static_cast<std::size_t>(-1);
  std::uint16_t port = 0;
  std::string error;
  std::thread accept_thread;

  // Guards the fields below it once the accept thread runs. The ones above are set during start
  // and need no lock to read afterwards.
  mutable std::mutex mutex;
  // Shared by waits for requests, stalls, releases and the stop, so every change must use
  // notify_all; waking one waiter could pick one whose condition has not changed.
  mutable std::condition_variable changed;
  bool stopping = false;
  bool stopped = false;
  // Counts release calls. A stalled answer remembers the value it saw and leaves when the value
  // differs.
  std::uint64_t release_generation = 0;
  std::size_t stalled = 0;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::thread> threads;

  bool start(const Options& options) {
    on_body_bytes = options.on_body_bytes;
    check_request = options.check_request;
    max_kept_body = options.max_kept_body;
    beast::error_code ec;
    if (options.tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      // Turning off everything below TLS 1.2 leaves 1.2 and later for the handshake.
      ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      ssl->use_certificate_chain_file(options.tls->cert_chain.string(), ec);
      if (!ec) ssl->use_private_key_file(options.tls->key.string(), asio::ssl::context::pem, ec);
      if (ec) return failed("TLS identity: " + ec.message());
    }
    acceptor.open(tcp::v4(), ec);
    // Port 0 makes the system pick a free port, which is read back from the bound socket below.
    // Each step runs only if the one before left no error, so the first failure is the one
    // reported.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen: " + ec.message());
    port = acceptor.local_endpoint(ec).port();
    accept_thread = std::thread([this] { accept_loop(); });
    return true;
  }

  // The stored text is also the failure flag: running() only tests whether it is empty.
  bool failed(std::string text) {
    error = std::move(text);
    return false;
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) {
        {
          std::lock_guard lock(mutex);
          if (stopping) return;
        }
        // The short pause keeps a lasting error, such as running out of descriptors, from turning
        // the loop into a busy spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The connection and its thread are registered under one lock. A socket accepted just as the
      // server stops is dropped here when it goes out of scope.
      std::lock_guard lock(mutex);
      if (stopping) return;
      auto connection = std::make_shared<Connection>();
      connection->fd = socket.native_handle();
      connections.push_back(connection);
      threads.emplace_back([this, connection, s = std::move(socket)]() mutable {
        serve_connection(std::move(s), *connection);
      });
    }
  }

  void serve_connection(tcp::socket socket, Connection& connection) {
    if (ssl) {
      // The TLS stream only refers to the socket, so this function still owns it and closes it at
      // the end on both paths.
      asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serve(stream, true);
    } else {
      serve(socket, false);
    }
    // Closing and setting the flag happen under the connection's mutex. Otherwise stop() could
    // shut down a descriptor number that the system had already given to something else.
    std::lock_guard lock(connection.mutex);
    connection.closed = true;
    beast::error_code ignored;
    socket.close(ignored);
  }

  // Wakes early only when the server stops; false then.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // Notifications for other events only recheck the predicate, and the wait goes on for the rest
    // of the delay.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // Handles one request and its answer on a plain or TLS stream. Any read or write error just
  // returns, and the caller then closes the socket.
  template <class Stream>
  void serve(Stream& stream, bool tls) {
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::string_body> parser;
    // Raises the body limit to 1 GiB, since Beast's default for requests is 1 MiB and larger
    // uploads would fail to parse.
    parser.body_limit(std::uint64_t{1} << 30);
    beast::error_code ec;
    beast::http::read_header(stream, buffer, parser, ec);
    if (ec) return;
    // A client that sends this header may hold its body back until the interim answer arrives, so
    // it has to go out before the body is read.
    if (ascii_iequal(std::string(parser.get()[beast::http::field::expect]), "100-continue")) {
      asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return;
    }
    std::optional<Sha256> digest;
    const auto length = parser.content_length();
    if (on_body_bytes || (length && *length > max_kept_body)) {
      // Piece by piece, so the hook sees the bytes as they come.
      if (length && *length > max_kept_body) digest.emplace();
      const std::string method(parser.get().method_string());
      const std::string target(parser.get().target());
      buffer.reserve(std::size_t{1} << 16);  // reads of up to 64 KiB, not of what the head left room for
      while (!parser.is_done()) {
        // Measures what one read added. After reads of 100 and 50 bytes a kept body goes from 100
        // to 150, so 50 arrived; a hashed body is cleared each time, so it goes from 0 to 50,
        // again 50.
        const std::size_t before = parser.get().body().size();
        beast::http::read_some(stream, buffer, parser, ec);
        if (ec) return;
        std::string& body = parser.get().body();
        const std::size_t arrived = body.size() - before;
        if (digest) {
          digest->update(body);
          body.clear();
        }
        // Called without the server mutex, so a hook that blocks holds up only its own connection.
        // It must return before stop() can finish joining.
        if (on_body_bytes && arrived > 0) on_body_bytes(method, target, arrived);
      }
    } else {
      beast::http::read(stream, buffer, parser, ec);
      if (ec) return;
    }
    const auto& message = parser.get();

    RecordedRequest request;
    request.arrived = Clock::now();
    request.tls = tls;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // "/a?x=1" splits into the path "/a" and the query "x=1". Without a question mark the position
    // is npos, and substr then takes the whole target as the path.
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    request.query_pairs = parse_query(request.query);
    for (const auto& field : message) {
      request.headers.emplace_back(ascii_lower(std::string(field.name_string())), std::string(field.value()));
    }
    // A body hashed on arrival is already gone here, so the logged body stays empty and only the
    // digest describes it.
    if (digest) {
      request.body_sha256 = digest->finish_hex();
    } else {
      request.body = message.body();
      request.body_sha256 = sha256_hex(request.body);
    }

    Reply reply = answer(request);
    // The delay comes before the fault is looked at, so a close without an answer can be delayed
    // too.
    if (reply.delay.count() > 0 && !pause(reply.delay)) return;
    if (reply.fault == Reply::Fault::CloseWithoutAnswer) return;

    std::string status = http::status_text(reply.status);
    // The status line needs a space after the code even when no reason phrase follows, so a bare
    // "299" becomes "299 ".
    if (status.find(' ') == std::string::npos) status.push_back(' ');
    std::string head = "HTTP/1.1 " + status + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      head += name + ": " + value + "\r\n";
      // A Content-Length given by the reply is kept as it is, which lets a test announce a length
      // other than the real one.
      has_length = has_length || ascii_iequal(name, "content-length");
    }
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      // Announces the full body size even when a fault will cut it short, so the client can tell
      // that bytes are missing.
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    // The part sent before the fault acts, capped at the body size. With 10 bytes and fault_after
    // 4, bytes 0 to 3 go now and 4 to 9 only after a release; without a fault everything goes now
    // and the second send is empty.
    const std::size_t first =
        reply.fault == Reply::Fault::None ? reply.body.size() : std::min(reply.fault_after, reply.body.size());
    // Body bytes in the reply's framing and pace.
    auto send_body = [&](std::size_t from, std::size_t to) {
      const std::size_t piece = reply.trickle_bytes > 0 ? reply.trickle_bytes : std::size_t{1} << 16;
      for (std::size_t at = from; at < to && !ec; at += piece) {
        // Pauses between pieces but not before the first one. A false result means the server is
        // stopping or a write failed, and the caller must send nothing more.
        if (at > from && reply.trickle_bytes > 0 && !pause(reply.trickle_gap)) return false;
        const std::size_t n = std::min(piece, to - at);
        if (reply.chunked) {
          char size_line[24];
          // A chunk opens with its size in hexadecimal, so 26 bytes give "1a" and a line break.
          const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
          asio::write(stream, asio::buffer(size_line, static_cast<std::size_t>(len)), ec);
        }
        if (!ec) asio::write(stream, asio::buffer(reply.body.data() + at, n), ec);
        if (!ec && reply.chunked) asio::write(stream, asio::buffer(std::string_view("\r\n")), ec);
      }
      return !ec;
    };
    asio::write(stream, asio::buffer(head), ec);
    if (ec || !send_body(0, first) || reply.fault == Reply::Fault::DropMidBody) return;
    if (reply.fault == Reply::Fault::StallMidBody) {
      std::unique_lock lock(mutex);
      // Taken under the same lock as the wait, so no release can slip in between. If it reads 3,
      // the next release makes it 4 and ends the wait; releases made earlier have no effect on
      // this answer.
      const std::uint64_t generation = release_generation;
      ++stalled;
      changed.notify_all();
      changed.wait(lock, [&] { return stopping || release_generation != generation; });
      --stalled;
      if (stopping) return;
    }
    // The zero-size chunk ends a chunked body, so it goes out only once all the data was written.
    // After a drop or a stop it is left out and the client sees an unfinished body.
    if (send_body(first, reply.body.size()) && reply.chunked) {
      asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    }
  }

  // Picks the reply in two locked steps and runs the checks and the handler between or after them
  // without the lock. They may therefore call back into the server, for example to add a route or
  // read the log, without deadlock.
  Reply answer(const RecordedRequest& request) {
    const auto path = split_path(request.path);
    std::function<std::optional<Reply>(const RecordedRequest&)> check;
    std::size_t index = 0;
    bool found = false;
    {
      std::lock_guard lock(mutex);
      // Logged before any check or answer, so a test waiting for requests also sees refused and
      // unrouted ones, and can go on while the answer is still delayed.
      log.push_back(request);
      changed.notify_all();
      for (std::size_t i = 0; i < routes.size() && !found; ++i) {
        if (routes[i].method == request.method && matches(routes[i].pattern, path)) {
          // The index is kept instead of a reference because another thread may add a route while
          // the lock is released, moving the vector's elements. Routes are not removed or
          // reordered, so the index stays right.
          index = i;
          found = true;
          check = routes[i].check;
        }
      }
    }
    if (check_request) {
      if (auto refused = check_request(request)) return std::move(*refused);
    }
    if (!found) return Reply::json(404, error_body("NOT_FOUND", "no such route"));
    if (check) {
      if (auto refused = check(request)) return std::move(*refused);
    }
    Handler handler;
    {
      std::lock_guard lock(mutex);
      Route& route = routes[index];
      // Taken only after both checks passed, so a refused request uses up no scripted reply.
      // Taking and removing it under the lock gives concurrent requests different replies.
      if (!route.scripted.empty()) {
        Reply reply = std::move(route.scripted.front());
        route.scripted.pop_front();
        return reply;
      }
      handler = route.handler;
    }
    if (handler) return handler(request);
    return Reply::json(404, error_body("NOT_FOUND", "nothing scripted for this route"));
  }

  // Finds or creates the route. The caller must hold the mutex once the server runs, and may use
  // the reference only until another route is added. New routes go to the end, so an earlier
  // pattern that also matches keeps precedence.
  Route& route_for(std::string method, std::string_view pattern) {
    auto segments = split_path(pattern);
    for (Route& route : routes) {
      if (route.method == method && route.pattern == segments) return route;
    }
    routes.push_back(Route{std::move(method), std::move(segments), {}, {}, {}});
    return routes.back();
  }

  // Joins the connection threads, so it must not be called from a handler, check or hook running
  // on one of them. A repeated call returns at once, which lets the destructor follow an explicit
  // stop.
  void stop() {
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      stopping = true;
      changed.notify_all();
    }
    if (accept_thread.joinable()) {
      // shutdown() wakes a blocked accept() on Linux.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      // Once this thread has ended no connection can be added, so the lists handled below are
      // complete. The acceptor is closed only afterwards, when nothing else uses it.
      accept_thread.join();
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mutex);
      for (const auto& connection : connections) {
        std::lock_guard connection_lock(connection->mutex);
        // Ends reads and writes that are blocked on the network. The descriptor is shut down and
        // not closed, because its connection thread still owns it.
        if (!connection->closed) ::shutdown(connection->fd, SHUT_RDWR);
      }
      joining = std::move(threads);
    }
    // Joined without the mutex, since threads leaving a pause or a stall need it to finish.
    for (std::thread& t : joining) t.join();
  }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

// The speech route is set up before the accept thread exists, which is why no lock is taken. A
// failed start does not throw; it shows through running() and start_error().
FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
  Route& speech = impl_->route_for("POST", kTranscribePath);
  speech.check = check_transcribe_form;
  speech.handler = [](const RecordedRequest&) {
    return Reply::json(200, R"({"data":{"text":"","words":[]}})");
  };
  impl_->start(options);
}

// The threads must be joined before the state they use is destroyed, and destroying a joinable
// std::thread would end the process.
FakeCloud::~FakeCloud() { stop(); }

// Tells whether the start succeeded; stopping the server later does not change it.
bool FakeCloud::running() const { return impl_->error.empty(); }
const std::string& FakeCloud::start_error() const { return impl_->error; }
std::uint16_t FakeCloud::port() const { return impl_->port; }
bool FakeCloud::tls() const { return impl_->ssl.has_value(); }

std::string FakeCloud::local_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// The two fields before the target are the host and port to match. Left empty, as here, they match
// every request.
std::string FakeCloud::connect_all_here() const { return "::127.0.0.1:" + std::to_string(port()); }

// Replaces only the handler. Replies already scripted for the route still play first, and the
// built-in form check of the speech route stays in force.
void FakeCloud::on(std::string method, std::string_view pattern, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->route_for(std::move(method), pattern).handler = std::move(handler);
}

void FakeCloud::script(std::string method, std::string_view pattern, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->route_for(std::move(method), pattern).scripted.push_back(std::move(reply));
}

// Queues the whole list under one lock, so replies scripted from another thread cannot land in
// between.
void FakeCloud::script(std::string method, std::string_view pattern, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  Route& route = impl_->route_for(std::move(method), pattern);
  for (Reply& reply : replies) route.scripted.push_back(std::move(reply));
}

// Returns a copy, because connection threads may keep appending to the log.
std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::size_t FakeCloud::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

// Counts all requests since the start, not those after this call. Waiting for one more means
// passing the current count plus one.
bool FakeCloud::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

// Counts the answers stalled at this moment; the number falls again as released ones wake up.
bool FakeCloud::wait_for_stalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalled >= count; });
}

void FakeCloud::release_stalls() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->release_generation;
  impl_->changed.notify_all();
}

void FakeCloud::stop() { impl_->stop(); }

// Empty items are skipped and repeated keys kept: "a=1&&b" gives ("a", "1") and ("b", ""). Only
// the first "=" divides an item, so "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      pairs.emplace_back(form_decode(item.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

namespace {

// A parameter of a header value such as `form-data; name="audio"`.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  const std::string lowered = ascii_lower(value);
  std::size_t at = 0;
  while ((at = lowered.find(key, at)) != std::string::npos) {
    // A match counts only at the start of a parameter. Looking for "name" in `filename="x"` finds
    // it after the "e" of "file", so the search moves on.
    const bool starts = at == 0 || lowered[at - 1] == ';' || lowered[at - 1] == ' ';
    const std::size_t eq = at + key.size();
    if (starts && eq < value.size() && value[eq] == '=') {
      std::string_view rest = value.substr(eq + 1);
      if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(rest.substr(1, close - 1));
      }
      return std::string(rest.substr(0, rest.find(';')));
    }
    at = eq;
  }
  return std::nullopt;
}

}  // namespace

// Reads strictly: the body must begin with the boundary, and any malformed piece fails the whole
// parse without returning the parts found so far.
Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                           std::string_view body) {
  if (ascii_lower(content_type).rfind("multipart/form-data", 0) != 0) return fail(std::string("not multipart/form-data"));
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return fail(std::string("no boundary"));
  const std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) return fail(std::string("no opening boundary"));
  std::size_t pos = delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    // At the top of each round pos is just past a boundary. Two dashes mark the last one, and
    // whatever follows them is ignored.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return fail(std::string("bad boundary line"));
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return fail(std::string("part head not ended"));
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      // The head was cut before its blank line, so its last line has no line break; npos then
      // makes the line run to the end and ends the loop.
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = ascii_lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-disposition") {
          part.name = header_param(value, "name").value_or("");
          part.file_name = header_param(value, "filename").value_or("");
        } else if (name == "content-type") {
          part.content_type = std::string(value);
        }
      }
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    pos = head_end + 4;
    // The line break before a boundary belongs to the boundary, so it is searched for together
    // with it and left out of the data. Line breaks inside the data are kept.
    const std::size_t next = body.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) return fail(std::string("part not ended"));
    part.data = std::string(body.substr(pos, next - pos));
    parts.push_back(std::move(part));
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace orvek::testing
