/*
 * Serves chosen local files over HTTP on the loopback interface, with byte ranges so that media
 * can be played from any position. One thread runs a GLib context of its own, on which connections
 * are accepted, requests answered and overdue connections cut. A path is first put in the scope by
 * allow; url_for then builds the address that handle checks against host, token and scope. Bodies
 * go out in chunks, each read once the one before is written. Setup comes before the thread starts
 * and teardown after it is joined, so only the scope needs a lock.
 */
#include "platform/linux/asset_server.h"

#include <libsoup/soup.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/thread.h"

namespace orvek::platform {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Takes digits only and the whole text: a sign, trailing characters or a value past 64 bits give
// nothing, so "12x" is refused rather than read as 12.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* content_type_for(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> table[] = {
      {"wav", "audio/wav"},   {"mp3", "audio/mpeg"},   {"m4a", "audio/mp4"},  {"aac", "audio/aac"},
      {"flac", "audio/flac"}, {"ogg", "audio/ogg"},    {"oga", "audio/ogg"},  {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"}, {"mp4", "video/mp4"},    {"m4v", "video/mp4"},  {"mov", "video/quicktime"},
      {"webm", "video/webm"}, {"png", "image/png"},    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"webp", "image/webp"},  {"svg", "image/svg+xml"},
  };
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// The body of one answer, read from the file as the previous chunk leaves.
struct Body {
  int fd = -1;
  std::uint64_t next = 0;
  std::uint64_t end = 0;  // exclusive
  ~Body() {
    if (fd >= 0) ::close(fd);
  }
};

// Queues at most one chunk per call; on_wrote_chunk calls again once that chunk is out. An empty
// file has next and end both 0, so its body is completed on the first call.
void append_next_chunk(SoupServerMessage* msg, Body* body) {
  SoupMessageBody* out = soup_server_message_get_response_body(msg);
  if (body->next >= body->end) {
    soup_message_body_complete(out);
    return;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, body->end - body->next));
  std::vector<char> buf(want);
  ssize_t n;
  do {
    n = ::pread(body->fd, buf.data(), want, static_cast<off_t>(body->next));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file shrank or failed under us: the promised length cannot be met,
    // so end the connection rather than pad.
    GIOStream* connection = soup_server_message_steal_connection(msg);
    if (connection != nullptr) {
      g_io_stream_close(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    return;
  }
  // A short read is fine: next moves by what came and the following call asks for the rest.
  body->next += static_cast<std::uint64_t>(n);
  soup_message_body_append(out, SOUP_MEMORY_COPY, buf.data(), static_cast<gsize>(n));
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) { append_next_chunk(msg, static_cast<Body*>(data)); }

}  // namespace

// Turns a Range header into inclusive byte positions. For 1000 bytes, "bytes=200-499" gives 200 to
// 499, "bytes=900-5000" gives 900 to 999 and "bytes=1000-" is unsatisfiable. A missing or
// malformed header means the whole file, not an error.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  if (h.substr(0, 6) != "bytes=") return whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return whole;  // several ranges: the whole file
  h = trim(h);
  const std::size_t dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = trim(h.substr(0, dash));
  const std::string_view b = trim(h.substr(dash + 1));
  RangeAnswer out;
  // No first position means the last N bytes: of 1000, "-300" gives 700 to 999 and "-5000" gives 0
  // to 999. Zero bytes asked for or an empty file is turned away first, as size - 1 would wrap for
  // size 0.
  if (a.empty()) {
    const auto suffix = parse_number(b);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) {
      out.kind = RangeAnswer::Kind::Unsatisfiable;
      return out;
    }
    out.kind = RangeAnswer::Kind::Partial;
    out.range = {size - std::min(*suffix, size), size - 1};
    return out;
  }
  const auto first = parse_number(a);
  if (!first) return whole;
  // With size 0 this value does not matter, since any first position then fails the check against
  // size below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = parse_number(b);
    // The order is checked before the clamp: with 1000 bytes, "1200-1500" must reach the
    // unsatisfiable case below, while a reversed "500-200" is ignored.
    if (!l || *l < *first) return whole;
    last = std::min(*l, last);
  }
  if (*first >= size) {
    out.kind = RangeAnswer::Kind::Unsatisfiable;
    return out;
  }
  out.kind = RangeAnswer::Kind::Partial;
  out.range = {*first, last};
  return out;
}

// Slashes are encoded too, so a file path becomes one URL segment: "/a b" gives "%2Fa%20b". It
// works on bytes, so a multi-byte UTF-8 character becomes several escapes.
std::string percent_encode(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// What the callbacks and the owner share. The limits, port, token, host and prefix are set before
// the thread starts and only read afterwards, so they need no lock.
struct AssetServer::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  GSocket* listener = nullptr;
  GSource* accepting = nullptr;  // or the pause before accepting again
  GSource* sweeper = nullptr;
  AssetServerLimits limits;
  Thread thread;
  std::uint16_t port = 0;
  std::string token;
  std::string host;    // "127.0.0.1:{port}"
  std::string prefix;  // "/{token}/"
  std::mutex mutex;
  // Exact path strings, guarded by mutex: allow inserts on its caller's thread while allowed looks
  // up on the server's.
  std::set<std::string> scope;

  // The open connections by the client's port, touched only on the server's
  // thread (and by the destructor once that thread has ended).
  struct Connection {
    GObject* stream = nullptr;  // not owned: the server holds it
    GSocket* socket = nullptr;
    gint64 deadline = 0;  // monotonic microseconds; 0 while a request is answered
    // Set when sweep has shut the socket down, so that this is not repeated while the entry waits
    // for gone.
    bool cut = false;
  };
  std::map<std::uint16_t, Connection> connections;

  static std::optional<std::uint16_t> client_port(GSocketAddress* address) {
    if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return std::nullopt;
    return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
  }

  Connection* connection_of(SoupServerMessage* msg) {
    const auto port = client_port(soup_server_message_get_remote_address(msg));
    if (!port) return nullptr;
    auto it = connections.find(*port);
    return it == connections.end() ? nullptr : &it->second;
  }

  // Moves a connection between its phases. The first head has the limit set in adopt, a request
  // that has been read clears it, and a finished or aborted one starts the idle limit, which also
  // covers the next request's arrival. No limit is stored as 0, which sweep skips.
  void set_deadline(SoupServerMessage* msg, std::optional<std::chrono::milliseconds> limit) {
    Connection* c = connection_of(msg);
    if (c == nullptr) return;
    c->deadline = limit ? g_get_monotonic_time() + std::chrono::microseconds(*limit).count() : 0;
  }

  // Weak-reference callback, run while the stream is being disposed, so the pointer is only
  // compared and not used.
  static void gone(gpointer data, GObject* stream) {
    auto* self = static_cast<Impl*>(data);
    std::erase_if(self->connections, [stream](const auto& item) { return item.second.stream == stream; });
  }

  // Takes over the caller's reference to client and drops it on both paths. At the cap the socket
  // is closed without an HTTP answer.
  void adopt(GSocket* client) {
    if (connections.size() >= limits.max_connections) {
      g_socket_close(client, nullptr);
      g_object_unref(client);
      return;
    }
    GSocketAddress* local = g_socket_get_local_address(client, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(client);
    const auto port = client_port(remote);
    if (port && local != nullptr) {
      Connection& c = connections[*port];
      c.stream = G_OBJECT(stream);
      c.socket = client;
      c.deadline = g_get_monotonic_time() + std::chrono::microseconds(limits.head_timeout).count();
      // Registered before the server gets the stream, so that a stream the server refuses still
      // removes its entry.
      g_object_weak_ref(G_OBJECT(stream), &Impl::gone, this);
      if (!soup_server_accept_iostream(server, G_IO_STREAM(stream), local, remote, nullptr)) {
        g_io_stream_close(G_IO_STREAM(stream), nullptr, nullptr);
      }
    }
    if (local != nullptr) g_object_unref(local);
    if (remote != nullptr) g_object_unref(remote);
    g_object_unref(stream);  // the server's now, when it took it
    g_object_unref(client);
  }

  // Runs when the listener is readable. An empty queue shows as WOULD_BLOCK and ends the loop
  // normally; any other error switches to the pause.
  static gboolean on_incoming(GSocket* socket, GIOCondition, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Bounded, so a flood cannot hold the thread; the rest comes next time.
    for (int i = 0; i < 256; ++i) {
      GError* error = nullptr;
      GSocket* client = g_socket_accept(socket, nullptr, &error);
      if (client != nullptr) {
        self->adopt(client);
        continue;
      }
      const bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_error_free(error);
      if (drained) return G_SOURCE_CONTINUE;
      // Out of descriptors: the connection stays queued, and accepting again
      // at once would spin.
      self->pause_accepting();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void accept_connections() {
    drop_source(accepting);
    accepting = g_socket_create_source(listener, G_IO_IN, nullptr);
    g_source_set_callback(accepting, G_SOURCE_FUNC(+[](GSocket* s, GIOCondition c, gpointer d) {
                            return on_incoming(s, c, d);
                          }),
                          this, nullptr);
    g_source_attach(accepting, context);
  }

  void pause_accepting() {
    // Called from the accept source's own callback, which removes it.
    g_source_unref(accepting);
    // The timer takes the accept source's place in the field, so the destructor can drop whichever
    // of the two is active.
    accepting = g_timeout_source_new(100);
    g_source_set_callback(
        accepting,
        [](gpointer d) -> gboolean {
          auto* self = static_cast<Impl*>(d);
          // Released and nulled first because this source is still running: accept_connections
          // would otherwise destroy it through drop_source, and G_SOURCE_REMOVE already ends it.
          g_source_unref(self->accepting);
          self->accepting = nullptr;
          self->accept_connections();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(accepting, context);
  }

  // Shuts down connections past their deadline; the server sees the end of
  // the stream and lets them go.
  void sweep() {
    const gint64 now = g_get_monotonic_time();
    for (auto& [port, c] : connections) {
      // The entry stays in the map after the cut and is removed by gone, so the loop does not
      // change the map while walking it.
      if (c.cut || c.deadline == 0 || c.deadline > now) continue;
      c.cut = true;
      g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
    }
  }

  // Destroying detaches the source from its context and the unref gives up our own reference; with
  // the field nulled, a second call does nothing.
  static void drop_source(GSource*& source) {
    if (source == nullptr) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }

  // Whole strings are compared without normalizing, so another spelling of an allowed path is
  // refused.
  bool allowed(const std::string& path) {
    std::lock_guard lock(mutex);
    return scope.count(path) != 0;
  }

  // Answers one request on the server's thread. A wrong host or token, a path outside the scope
  // and a file that cannot be opened all get the same 404.
  void handle(SoupServerMessage* msg) {
    const char* method = soup_server_message_get_method(msg);
    SoupMessageHeaders* response_headers = soup_server_message_get_response_headers(msg);
    const bool head = std::string_view(method) == "HEAD";
    if (!head && std::string_view(method) != "GET") {
      soup_message_headers_append(response_headers, "Allow", "GET, HEAD");
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    const char* host_header = soup_message_headers_get_one(request_headers, "Host");
    // libsoup hands over the path decoded once (and dot segments of the
    // raw form removed); assetUrl encodes every slash of the file's path.
    const char* decoded = g_uri_get_path(soup_server_message_get_uri(msg));
    const std::string_view target = decoded == nullptr ? std::string_view() : std::string_view(decoded);
    std::optional<std::string> path;
    // The Host must match exactly, so "localhost" with the right port gets a 404. From
    // "/{token}//home/a.mp4" the prefix takes the token and one slash, leaving "/home/a.mp4".
    if (host_header != nullptr && host == host_header && target.substr(0, prefix.size()) == prefix) {
      path = std::string(target.substr(prefix.size()));
    }
    if (!path || !allowed(*path)) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    // Opened afresh for each request: whatever is at the path now must be a
    // regular file (a FIFO put there later would block this thread).
    struct stat info {};
    auto fd = open_regular_file(*path, O_RDONLY, 0, &info);
    if (!fd.ok()) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    auto body = std::make_unique<Body>();
    body->fd = *fd;
    // Reads are plain blocking preads of a regular file.
    const int flags = ::fcntl(body->fd, F_GETFL);
    if (flags >= 0) ::fcntl(body->fd, F_SETFL, flags & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const char* range_header = soup_message_headers_get_one(request_headers, "Range");
    const RangeAnswer answer =
        answer_range(range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);
    soup_message_headers_replace(response_headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(response_headers, "Content-Type", content_type_for(*path));
    if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
      const std::string value = "bytes */" + std::to_string(size);
      soup_message_headers_replace(response_headers, "Content-Range", value.c_str());
      soup_message_headers_remove(response_headers, "Content-Type");
      soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
      return;
    }
    body->next = 0;
    body->end = size;
    if (answer.kind == RangeAnswer::Kind::Partial) {
      body->next = answer.range.first;
      // The last position is inclusive and end is not: 200 to 499 gives an end of 500 and a length
      // of 300, announced for 1000 bytes as "bytes 200-499/1000".
      body->end = answer.range.last + 1;
      const std::string value = "bytes " + std::to_string(answer.range.first) + "-" +
                                std::to_string(answer.range.last) + "/" + std::to_string(size);
      soup_message_headers_replace(response_headers, "Content-Range", value.c_str());
      soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    } else {
      soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    }
    soup_message_headers_set_content_length(response_headers, static_cast<goffset>(body->end - body->next));
    SoupMessageBody* out = soup_server_message_get_response_body(msg);
    // HEAD gets the headers a GET would, length included; body still owns the descriptor here and
    // closes it on return.
    if (head) {
      soup_message_body_complete(out);
      return;
    }
    // Lets libsoup drop chunks once written instead of collecting the whole file in memory.
    soup_message_body_set_accumulate(out, FALSE);
    Body* raw = body.release();
    // From here the message owns the Body, so raw stays valid for the signal handler and the file
    // is closed when the message is freed, also after an abort.
    g_object_set_data_full(G_OBJECT(msg), "orvek-body", raw, [](gpointer p) { delete static_cast<Body*>(p); });
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), raw);
    append_next_chunk(msg, raw);
  }
};

AssetServer::AssetServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Builds everything on the caller's thread and starts the server's thread last. A client that
// connects before the loop runs waits in the listen backlog.
Result<std::unique_ptr<AssetServer>> AssetServer::start(AssetServerLimits limits) {
  auto token = random_hex(16);
  if (!token.ok()) return fail(token.error());
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  impl->token = *token;
  impl->prefix = "/" + impl->token + "/";
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // The server's sources go to its own context.
  g_main_context_push_thread_default(impl->context);
  impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
  // The callbacks keep the raw Impl pointer, which stays the same when the unique_ptr is moved
  // into the server below.
  soup_server_add_handler(
      impl->server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
        static_cast<Impl*>(data)->handle(msg);
      },
      impl.get(), nullptr);
  // The head is in: the answer may take as long as the media needs.
  g_signal_connect(impl->server, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer d) {
                     static_cast<Impl*>(d)->set_deadline(msg, std::nullopt);
                   }),
                   impl.get());
  const auto answered = +[](SoupServer*, SoupServerMessage* msg, gpointer d) {
    auto* self = static_cast<Impl*>(d);
    self->set_deadline(msg, self->limits.idle_timeout);
  };
  g_signal_connect(impl->server, "request-finished", G_CALLBACK(answered), impl.get());
  g_signal_connect(impl->server, "request-aborted", G_CALLBACK(answered), impl.get());
  g_main_context_pop_thread_default(impl->context);

  // Accepted here rather than by the server, to hold the connections to the
  // cap and to their time limits.
  std::unique_ptr<AssetServer> server(new AssetServer(std::move(impl)));
  // From here a failed step just returns: the destructor releases what exists so far, which is why
  // it allows for a missing thread or listener.
  Impl* raw = server->impl_.get();
  GError* error = nullptr;
  const auto failed = [&](const char* step) {
    std::string text = std::string("asset server: ") + (error != nullptr ? error->message : step);
    g_clear_error(&error);
    return text;
  };
  raw->listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (raw->listener == nullptr) return fail(failed("cannot open a socket"));
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free port, which is read back below to form host.
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  const gboolean bound = g_socket_bind(raw->listener, address, TRUE, &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!bound) return fail(failed("cannot bind"));
  g_socket_set_listen_backlog(raw->listener, 128);
  if (!g_socket_listen(raw->listener, &error)) return fail(failed("cannot listen"));
  // on_incoming accepts until nothing is queued; on a blocking socket that last accept would hold
  // up the whole thread.
  g_socket_set_blocking(raw->listener, FALSE);
  GSocketAddress* local = g_socket_get_local_address(raw->listener, &error);
  if (local == nullptr) return fail(failed("cannot read the address"));
  raw->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  raw->host = "127.0.0.1:" + std::to_string(raw->port);

  raw->accept_connections();
  // A tenth of the shorter limit, kept between 20 and 500 ms: limits of 1 s and 5 s give 100 ms. A
  // connection can outlive its deadline by about one tick.
  const auto tick = std::clamp<std::chrono::milliseconds>(
      std::min(limits.head_timeout, limits.idle_timeout) / 10, std::chrono::milliseconds(20),
      std::chrono::milliseconds(500));
  raw->sweeper = g_timeout_source_new(static_cast<guint>(tick.count()));
  g_source_set_callback(
      raw->sweeper,
      [](gpointer d) -> gboolean {
        static_cast<Impl*>(d)->sweep();
        return G_SOURCE_CONTINUE;
      },
      raw, nullptr);
  g_source_attach(raw->sweeper, raw->context);

  auto thread = start_thread(
      [raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
      },
      ThreadOptions{kDefaultStackSize, "asset-server", false});
  if (!thread.ok()) return fail("asset server: " + thread.error());
  raw->thread = std::move(thread).value();
  return server;
}

// Ends the thread first, then tears down on the calling thread, which can take over the context
// only once the loop has let go of it. Must not run on the server's own thread, which cannot join
// itself.
AssetServer::~AssetServer() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    // The quit is queued on the server's context, so it takes effect inside the loop even if the
    // thread has not entered it yet.
    g_main_context_invoke(
        impl_->context, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
  }
  g_main_context_push_thread_default(impl_->context);
  Impl::drop_source(impl_->accepting);
  Impl::drop_source(impl_->sweeper);
  if (impl_->listener != nullptr) {
    g_socket_close(impl_->listener, nullptr);
    g_object_unref(impl_->listener);
  }
  if (impl_->server != nullptr) {
    soup_server_disconnect(impl_->server);
    g_object_unref(impl_->server);
  }
  // Runs what the disconnect left queued, so that streams can close and gone can remove their
  // entries while Impl still exists.
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  // A stream someone still holds must not call back into a freed server.
  for (auto& [port, c] : impl_->connections) g_object_weak_unref(c.stream, &Impl::gone, impl_.get());
  impl_->connections.clear();
  g_main_context_pop_thread_default(impl_->context);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::uint16_t AssetServer::port() const { return impl_->port; }
const std::string& AssetServer::token() const { return impl_->token; }
std::string AssetServer::origin() const { return "http://" + impl_->host; }

// The open only checks that the path is a readable regular file now, since handle opens it again
// for each request. The path is stored as given, so url_for needs the same spelling.
Status<std::string> AssetServer::allow(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd.ok()) return fail("cannot serve " + display_path(path) + ": " + fd.error());
  ::close(*fd);
  std::lock_guard lock(impl_->mutex);
  impl_->scope.insert(path.string());
  return Ok{};
}

// The encoded leading slash follows the prefix's own: "/a b.wav" ends in "/{token}/%2Fa%20b.wav".
// The scope is not checked, so a path that was not allowed still gets a URL, which answers 404.
std::string AssetServer::url_for(std::string_view path) const {
  return origin() + impl_->prefix + percent_encode(path);
}

}  // namespace orvek::platform
