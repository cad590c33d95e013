// The HTTP side of the local job service on Boost.Asio and Beast: the
// runtime's event loops, the accept loop and one session per connection.
//
// Time limits are kept by one sweep timer per event loop instead of a timer
// per read: each session notes its deadline, and the sweep closes the ones
// that passed it. That keeps a request's cost to a clock read.
//
// At the connection cap the accept loop makes room: each loop keeps its
// sessions that wait for a request in the order they began waiting, and
// the oldest of them all is closed, on its own loop, for the new one.

#include "service/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/numtext.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "service/routes.h"

namespace orvek {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct ServiceRuntime::Impl {
  std::shared_ptr<MediaChecker> checker = std::make_shared<MediaChecker>();
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<Thread> threads;
};

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainChunk = 16 * 1024;
constexpr std::size_t kMaxDrainBytes = 8u << 20;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view sv(boost::core::string_view s) { return std::string_view(s.data(), s.size()); }

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

bool is_http_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

class Session;

// The sessions of one service on one event loop, and the sweep that holds
// them to their deadlines. Used only on its loop's thread, except the two
// figures it publishes for the accept loop.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  ConnectionSet(asio::io_context& context, Clock::duration tick) : timer_(context), tick_(tick) {}

  std::list<Session*>::iterator add(Session* session) {
    sessions_.push_back(session);
    arm();
    return std::prev(sessions_.end());
  }
  void remove(std::list<Session*>::iterator where) { sessions_.erase(where); }

  // A session begins or ends waiting for a request. The list is kept in the
  // order of the waits' starts; a session nearly always goes last.
  void start_waiting(Session* session, Clock::time_point since);
  void stop_waiting(Session* session);
  // Closes the session that has waited longest; false when none waits.
  bool close_oldest_waiting();

  // For the accept loop's choice of a loop; exact only on this loop's thread.
  std::size_t waiting_count() const { return waiting_count_.load(std::memory_order_relaxed); }
  Clock::rep oldest_wait() const { return oldest_wait_.load(std::memory_order_relaxed); }

 private:
  void arm();
  void sweep();
  void publish();

  std::list<Session*> sessions_;
  asio::steady_timer timer_;
  Clock::duration tick_;
  bool armed_ = false;
  // The waiting sessions, linked through the sessions themselves: a request
  // costs two pointer updates, no allocation.
  Session* first_waiting_ = nullptr;
  Session* last_waiting_ = nullptr;
  std::size_t waiting_ = 0;
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<Clock::rep> oldest_wait_{Clock::time_point::max().time_since_epoch().count()};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Clock::time_point accepted, std::shared_ptr<const Router> router,
          std::shared_ptr<ConnectionSet> set, const ServiceLimits& limits,
          std::shared_ptr<std::atomic<std::size_t>> open)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        set_(std::move(set)),
        limits_(limits),
        open_(std::move(open)),
        accepted_(accepted) {}

  ~Session() {
    set_->stop_waiting(this);
    if (registered_) set_->remove(where_);
    release_slot();
  }

  // On the session's own loop.
  void start() {
    where_ = set_->add(this);
    registered_ = true;
    first_head_deadline_ = accepted_ + limits_.first_request_timeout;
    next_request();
  }

  Clock::time_point deadline() const { return deadline_; }
  // The deadline passed: the pending operation ends with an error.
  void expire() { close(); }
  // Closed to make room for a new connection.
  void evict() { close(); }

 private:
  friend class ConnectionSet;

  void next_request() {
    // A large request leaves a large buffer; idle connections keep little.
    if (buffer_.size() == 0 && buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    keep_alive_ = false;
    http10_ = false;
    head_only_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    // The route decides on the body after the head: a large announced body
    // must not pre-empt the access checks.
    parser_->body_limit(boost::none);
    const Clock::time_point now = Clock::now();
    // A new connection has waited since its accept.
    set_->start_waiting(this, first_request_ ? accepted_ : now);
    if (buffer_.size() > 0) {
      begin_request();
      return;
    }
    deadline_ = first_request_ ? first_head_deadline_ : now + limits_.idle_timeout;
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->begin_request();
                            });
  }

  // The request's first byte is here: the whole request must follow in time,
  // and the first request's head within the first-request limit.
  void begin_request() {
    request_started_ = Clock::now();
    deadline_ = request_started_ + limits_.request_timeout;
    if (first_request_) deadline_ = std::min(deadline_, first_head_deadline_);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                               self->on_header(ec);
                             });
  }

  void on_header(const error_code& ec) {
    // From here the connection has a request (or an error answer) in hand.
    set_->stop_waiting(this);
    // Beast posts a head it parsed from the buffer, so the session may have
    // been closed since (to make room, or at its deadline): a request that
    // can no longer be answered must not run.
    if (closed_) return;
    if (first_request_) {
      first_request_ = false;
      deadline_ = request_started_ + limits_.request_timeout;
    }
    if (ec) {
      if (ec == bhttp::error::partial_message || !is_http_error(ec)) return close();
      if (ec == bhttp::error::header_limit) {
        return send(text_response(431, "Request Header Fields Too Large"), false);
      }
      return send(text_response(400, "Bad Request: " + ec.message()), false);
    }
    const auto& req = parser_->get();
    RequestHead head;
    head.method = sv(req.method_string());
    head.target = sv(req.target());
    if (auto it = req.find(bhttp::field::origin); it != req.end()) head.origin = sv(it->value());
    if (auto it = req.find(bhttp::field::authorization); it != req.end()) head.authorization = sv(it->value());
    if (auto it = req.find(bhttp::field::content_type); it != req.end()) head.content_type = sv(it->value());
    keep_alive_ = req.keep_alive();
    http10_ = req.version() < 11;
    head_only_ = req.method() == bhttp::verb::head;

    // An answer given before the body is read leaves that body on the
    // connection, where it would be taken for the next request: close it.
    const bool body_unread = !parser_->is_done();
    if (std::optional<Answer> answer = router_->route(head)) {
      return send(std::move(*answer), keep_alive_ && !body_unread);
    }
    if (auto length = parser_->content_length(); length && *length > kMaxRequestBody) {
      return send(text_response(413, "Failed to buffer the request body: length limit exceeded"), false);
    }
    parser_->body_limit(static_cast<std::uint64_t>(kMaxRequestBody));
    const auto expect = req.find(bhttp::field::expect);
    if (body_unread && expect != req.end() && ascii_iequal(sv(expect->value()), "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& e, std::size_t) {
                          if (e) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(const error_code& ec) {
    // As for the head: a body read from the buffer completes after a close.
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::body_limit) {
        return send(text_response(413, "Failed to buffer the request body: length limit exceeded"), false);
      }
      if (is_http_error(ec)) {
        return send(text_response(400, "Failed to buffer the request body: " + ec.message()), false);
      }
      return close();
    }
    auto job = router_->read_job(parser_->get().body());
    if (!job) return send(std::move(job).error(), keep_alive_);
    check_media(std::move(job).value());
  }

  // The check may wait for as long as a network share stalls, so it runs on
  // the checker's threads and has no deadline. Until the job is entered the
  // request has not run: the connection counts as waiting meanwhile and may
  // be closed for another, and its request then never runs.
  void check_media(NewJob job) {
    deadline_ = Clock::time_point::max();
    set_->start_waiting(this, Clock::now());
    auto executor = socket_.get_executor();
    auto asked = std::make_shared<const NewJob>(std::move(job));
    check_job_media(router_->state(), *asked,
                    [self = shared_from_this(), executor, asked](std::optional<std::size_t> failed) mutable {
                      // Moved on, so the session's last reference goes on its own loop.
                      asio::post(executor, [self = std::move(self), asked = std::move(asked), failed] {
                        self->on_checked(*asked, failed);
                      });
                    });
  }

  void on_checked(const NewJob& job, std::optional<std::size_t> failed) {
    set_->stop_waiting(this);
    if (closed_) return;
    send(router_->finish_job(job, failed), keep_alive_);
  }

  void send(Answer answer, bool keep_alive) {
    head_.clear();
    head_ += "HTTP/1.1 ";
    append_uint(head_, answer.status);
    head_ += ' ';
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status));
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    if (!answer.content_type.empty()) {
      head_ += "content-type: ";
      head_ += answer.content_type;
      head_ += "\r\n";
    }
    if (!answer.allow.empty()) {
      head_ += "allow: ";
      head_ += answer.allow;
      head_ += "\r\n";
    }
    head_ += "content-length: ";
    append_uint(head_, answer.body.size());
    head_ += "\r\n";
    if (!keep_alive) head_ += "connection: close\r\n";
    else if (http10_) head_ += "connection: keep-alive\r\n";
    head_ += "\r\n";
    body_ = std::move(answer.body);
    if (head_only_) body_.clear();

    deadline_ = Clock::now() + limits_.write_timeout;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), keep_alive](const error_code& ec, std::size_t) {
                        if (ec) return self->close();
                        if (self->body_.capacity() > 64 * 1024) self->body_ = std::string();
                        if (keep_alive) return self->next_request();
                        self->linger();
                      });
  }

  // The answer is out; read what the client still sends until it closes, so
  // its unread bytes do not turn our close into a reset that loses the answer.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    deadline_ = Clock::now() + limits_.linger_timeout;
    drain_.reset(new char[kDrainChunk]);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    set_->stop_waiting(this);
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    // The descriptor is gone: the cap counts it no more, even while a media
    // check that cannot be cut short keeps the session itself alive.
    release_slot();
  }

  void release_slot() {
    if (!counted_) return;
    counted_ = false;
    open_->fetch_sub(1);
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<ConnectionSet> set_;
  const ServiceLimits limits_;
  std::shared_ptr<std::atomic<std::size_t>> open_;  // the listener's count of open sessions
  bool counted_ = true;
  std::list<Session*>::iterator where_;
  bool registered_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  const Clock::time_point accepted_;
  Clock::time_point first_head_deadline_ = Clock::time_point::max();
  Clock::time_point request_started_;
  bool first_request_ = true;
  // In the set's list of waiting sessions (ConnectionSet).
  bool waiting_ = false;
  Clock::time_point waiting_since_;
  Session* prev_waiting_ = nullptr;
  Session* next_waiting_ = nullptr;

  // Chunk-size lines and trailers stay in the buffer until their line ends,
  // with no limit of the parser's own: the buffer's bound is the largest
  // request the service takes, so a line without an end is cut off.
  beast::flat_buffer buffer_{limits_.max_header_bytes + kMaxRequestBody + 64 * 1024};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string head_;
  std::string body_;
  std::unique_ptr<char[]> drain_;
  std::size_t drained_ = 0;
  bool keep_alive_ = false;
  bool http10_ = false;
  bool head_only_ = false;
  bool closed_ = false;
};

void ConnectionSet::arm() {
  if (armed_ || sessions_.empty()) return;
  armed_ = true;
  timer_.expires_after(tick_);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    self->armed_ = false;
    if (ec) return;
    self->sweep();
    self->arm();
  });
}

void ConnectionSet::start_waiting(Session* session, Clock::time_point since) {
  if (session->waiting_) return;
  session->waiting_ = true;
  session->waiting_since_ = since;
  // A connection accepted earlier may start later on its loop.
  Session* before = last_waiting_;
  while (before != nullptr && before->waiting_since_ > since) before = before->prev_waiting_;
  Session* after = before != nullptr ? before->next_waiting_ : first_waiting_;
  session->prev_waiting_ = before;
  session->next_waiting_ = after;
  if (before != nullptr) before->next_waiting_ = session;
  else first_waiting_ = session;
  if (after != nullptr) after->prev_waiting_ = session;
  else last_waiting_ = session;
  ++waiting_;
  publish();
}

void ConnectionSet::stop_waiting(Session* session) {
  if (!session->waiting_) return;
  session->waiting_ = false;
  if (session->prev_waiting_ != nullptr) session->prev_waiting_->next_waiting_ = session->next_waiting_;
  else first_waiting_ = session->next_waiting_;
  if (session->next_waiting_ != nullptr) session->next_waiting_->prev_waiting_ = session->prev_waiting_;
  else last_waiting_ = session->prev_waiting_;
  session->prev_waiting_ = session->next_waiting_ = nullptr;
  --waiting_;
  publish();
}

bool ConnectionSet::close_oldest_waiting() {
  if (first_waiting_ == nullptr) return false;
  first_waiting_->evict();  // leaves the list
  return true;
}

void ConnectionSet::publish() {
  waiting_count_.store(waiting_, std::memory_order_relaxed);
  const Clock::time_point oldest = first_waiting_ != nullptr ? first_waiting_->waiting_since_ : Clock::time_point::max();
  oldest_wait_.store(oldest.time_since_epoch().count(), std::memory_order_relaxed);
}

void ConnectionSet::sweep() {
  const Clock::time_point now = Clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session* session = *it++;
    if (session->deadline() <= now) session->expire();
  }
}

// The accept loop: hands each connection to the next event loop in turn.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, std::vector<asio::io_context*> contexts, std::shared_ptr<const Router> router,
           const ServiceLimits& limits)
      : acceptor_(std::move(acceptor)),
        retry_(*contexts.front()),
        resume_(*contexts.front()),
        contexts_(std::move(contexts)),
        router_(std::move(router)),
        limits_(limits) {
    auto shortest = std::min({limits.first_request_timeout, limits.request_timeout, limits.idle_timeout,
                              limits.write_timeout, limits.linger_timeout});
    auto tick = std::clamp<std::chrono::milliseconds>(shortest / 10, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(500));
    for (asio::io_context* context : contexts_) sets_.push_back(std::make_shared<ConnectionSet>(*context, tick));
  }

  // Each loop's set is released on its own loop, as everything of a loop
  // is; the listener itself ends on the first loop (or with the runtime,
  // which destroys the first loop's context before the others for this).
  ~Listener() {
    for (std::size_t k = 1; k < sets_.size(); ++k) asio::post(*contexts_[k], [set = std::move(sets_[k])] {});
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // On the first loop's thread.
  void close() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }
  asio::io_context& loop() { return *contexts_.front(); }

  void accept() {
    if (!acceptor_.is_open()) return;
    const std::size_t index = next_;
    next_ = (next_ + 1) % contexts_.size();
    acceptor_.async_accept(*contexts_[index],
                           [self = shared_from_this(), index](const error_code& ec, tcp::socket socket) {
                             self->on_accept(ec, std::move(socket), index);
                           });
  }

 private:
  void on_accept(const error_code& ec, tcp::socket socket, std::size_t index) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;  // the listener was closed
      // Out of descriptors (or memory), the connection stays queued: retrying
      // at once would spin. A connection the client dropped is simply gone.
      if (ec == asio::error::connection_aborted) return accept();
      retry_.expires_after(limits_.accept_retry_pause);
      retry_.async_wait([self = shared_from_this()](const error_code&) { self->accept(); });
      return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (open_->load() >= limits_.max_connections) return make_room(std::move(socket));
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    open_->fetch_add(1);
    // The session is made on its own loop: a session made here could see
    // its last reference go on this thread, and its destructor would then
    // edit the other loop's set under that loop's sweep.
    asio::post(*contexts_[index], [socket = std::move(socket), accepted = Clock::now(), router = router_,
                                   set = sets_[index], limits = limits_, open = open_]() mutable {
      std::make_shared<Session>(std::move(socket), accepted, std::move(router), std::move(set), limits,
                                std::move(open))
          ->start();
    });
    accept();
  }

  // A descriptor on its way to the loop that makes room for it; closed
  // unless a session takes it.
  struct Pending {
    int fd = -1;
    Clock::time_point accepted;
    Pending(int f, Clock::time_point when) : fd(f), accepted(when) {}
    ~Pending() {
      if (fd >= 0) ::close(fd);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
  };

  // At the cap: the session that has waited longest for a request, on
  // whichever loop, is closed and the new connection served in its place on
  // that loop. Accepting resumes only after that, so each choice sees the
  // outcome of the one before. The descriptor travels bare: a socket must
  // not be handed between loops.
  void make_room(tcp::socket socket) {
    const Clock::time_point accepted = Clock::now();
    std::vector<std::pair<Clock::rep, std::size_t>> order;
    for (std::size_t i = 0; i < sets_.size(); ++i) {
      if (sets_[i]->waiting_count() > 0) order.emplace_back(sets_[i]->oldest_wait(), i);
    }
    std::sort(order.begin(), order.end());
    error_code ec;
    if (order.empty()) {
      socket.close(ec);
      return accept();
    }
    auto pending = std::make_shared<Pending>(socket.release(ec), accepted);
    if (ec) {
      socket.close(ec);
      return accept();
    }
    // This wait owns the listener until the room is made. The steps on the
    // other loops hold no reference: a loop that is torn down first must
    // not end up destroying what belongs to the accept loop.
    resume_.expires_at(asio::steady_timer::time_point::max());
    resume_.async_wait([self = shared_from_this()](const error_code&) { self->accept(); });
    try_room(std::move(pending), std::move(order), 0);
  }

  // A loop's sessions may have begun requests since the choice: then the
  // next loop is asked, and with none left the new connection is closed.
  void try_room(std::shared_ptr<Pending> pending, std::vector<std::pair<Clock::rep, std::size_t>> order,
                std::size_t at) {
    if (at == order.size()) {
      pending.reset();
      asio::post(loop(), [this] { resume_.cancel(); });
      return;
    }
    const std::size_t k = order[at].second;
    asio::post(*contexts_[k], [this, pending = std::move(pending), order = std::move(order), at, k]() mutable {
      if (!sets_[k]->close_oldest_waiting()) return try_room(std::move(pending), std::move(order), at + 1);
      admit(*pending, k);
      asio::post(loop(), [this] { resume_.cancel(); });
    });
  }

  // On loop `k`'s thread.
  void admit(Pending& pending, std::size_t k) {
    tcp::socket socket(*contexts_[k]);
    error_code ec;
    socket.assign(tcp::v4(), pending.fd, ec);
    if (ec) return;
    pending.fd = -1;
    socket.set_option(tcp::no_delay(true), ec);
    open_->fetch_add(1);
    auto session = std::make_shared<Session>(std::move(socket), pending.accepted, router_, sets_[k], limits_, open_);
    session->start();
  }

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::steady_timer resume_;  // accepting waits on it while room is made
  std::vector<asio::io_context*> contexts_;
  std::shared_ptr<const Router> router_;
  ServiceLimits limits_;
  std::vector<std::shared_ptr<ConnectionSet>> sets_;
  std::size_t next_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

// Weak: the accept loop's handlers own the listener, so it never outlives
// its runtime through a handle kept longer.
struct ServiceListener {
  std::weak_ptr<Listener> listener;
};

// ---- runtime ---------------------------------------------------------------------------

ServiceRuntime::ServiceRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceRuntime::~ServiceRuntime() {
  impl_->guards.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (Thread& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  // Checks not yet answered hold sessions of the loops: they go while the
  // loops' contexts still exist.
  impl_->checker->stop();
  // The first loop's handlers own the listeners, whose destructors post into
  // the other loops: the first context goes first, then the others with
  // what was posted to them.
  for (auto& context : impl_->contexts) context.reset();
}

Result<std::shared_ptr<ServiceRuntime>, std::string> ServiceRuntime::start(std::size_t threads) {
  auto impl = std::make_unique<Impl>();
  const std::size_t count = threads == 0 ? 1 : threads;
  for (std::size_t i = 0; i < count; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl->guards.push_back(asio::make_work_guard(*impl->contexts.back()));
  }
  std::shared_ptr<ServiceRuntime> runtime(new ServiceRuntime(std::move(impl)));
  for (std::size_t i = 0; i < count; ++i) {
    asio::io_context* context = runtime->impl_->contexts[i].get();
    ThreadOptions options;
    options.name = "service-io";
    auto thread = start_thread(
        [context] {
          // A handler that throws must not end the loop: every connection
          // of this loop would hang.
          for (;;) {
            try {
              context->run();
              return;
            } catch (const std::exception& e) {
              std::fprintf(stderr, "local service: %s\n", e.what());
            }
          }
        },
        options);
    if (!thread) return fail("cannot start the service runtime: " + thread.error());
    runtime->impl_->threads.push_back(std::move(thread).value());
  }
  return runtime;
}

// ---- service ---------------------------------------------------------------------------

std::string random_hex() {
  // base's source already falls back to a second one.
  auto hex = orvek::random_hex(std::size_t{32});
  if (hex) return std::move(hex).value();
  std::fprintf(stderr, "OS random source\n");
  std::abort();
}

Result<JobView, std::string> submit_job(const ServiceState& state, const std::string& id, const NewJob& job) {
  return state.job_table->submit(id, job);
}

Result<JobView, std::string> enter_job(const ServiceState& state, const std::string& id, const NewJob& job) {
  return state.job_table->enter(id, job);
}

void check_job_media(const ServiceState& state, const NewJob& job, MediaChecker::Done done) {
  std::vector<std::string> paths;
  paths.reserve(job.media.size());
  for (const MediaItem& item : job.media) paths.push_back(item.path);
  state.media_checker->check(std::move(paths), std::move(done));
}

void cancel_job(const ServiceState& state, std::string_view id) { state.job_table->cancel(id); }

std::optional<JobStatus> job_status(const ServiceState& state, std::string_view id) {
  return state.job_table->status(id);
}

Result<ServiceHandle, std::string> start_service(ServiceRuntime& runtime, std::uint16_t port,
                                                 std::string version, std::string mode,
                                                 BackendProvider provider, ServiceOptions options) {
  ServiceState state;
  state.token = std::make_shared<const std::string>(random_hex());
  state.work_dir = options.work_dir;
  state.on_finish = options.on_finish;
  state.version = std::move(version);
  state.mode = std::make_shared<const std::string>(std::move(mode));
  state.job_table = std::make_shared<JobTable>();
  state.media_checker = runtime.impl().checker;

  auto& contexts = runtime.impl().contexts;
  std::vector<asio::io_context*> loops;
  for (auto& c : contexts) loops.push_back(c.get());

  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  tcp::acceptor acceptor(*loops.front());
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("cannot open a socket for " + where + ": " + error_text(ec));
  // Child processes (the video encoder, installers) must not inherit the port.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("cannot bind " + where + ": " + error_text(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + where + ": " + error_text(ec));
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("cannot read the address of " + where + ": " + error_text(ec));

  // The worker first: without it nothing may listen (jobs would be taken
  // and never run). The acceptor has not accepted yet and closes here.
  ThreadOptions worker;
  worker.name = "caption-jobs";
  worker.stack_size = kDefaultStackSize;
  worker.detached = true;
  auto started = start_thread(
      [table = state.job_table, provider = std::move(provider), hook = state.on_finish,
       work_dir = state.work_dir] { job_worker(table, provider, hook, work_dir); },
      worker);
  if (!started) return fail("cannot start the job worker: " + started.error());

  auto router = std::make_shared<const Router>(clone_service_state(state));
  auto listener = std::make_shared<Listener>(std::move(acceptor), loops, router, options.limits);
  // Handed over whole: the listener's last reference must go on its loop.
  std::weak_ptr<Listener> weak = listener;
  asio::post(*loops.front(), [listener = std::move(listener)] { listener->accept(); });

  ServiceHandle handle;
  handle.token = *state.token;
  handle.state = std::move(state);
  handle.port = local.port();
  handle.listener = std::make_shared<ServiceListener>(ServiceListener{std::move(weak)});
  return handle;
}

void stop_listening(ServiceHandle& handle) {
  if (!handle.listener) return;
  std::shared_ptr<Listener> listener = handle.listener->listener.lock();
  handle.listener.reset();
  if (!listener) return;
  asio::io_context& loop = listener->loop();
  asio::post(loop, [listener] { listener->close(); });
  // Posted after the close, so it runs after the aborted accept; the last
  // reference goes on the loop's own thread.
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  asio::post(loop, [listener = std::move(listener), released]() mutable {
    listener.reset();
    released->set_value();
  });
  done.wait();
}

}  // namespace orvek
