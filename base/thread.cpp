#include "base/thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cxxabi.h>
#include <exception>
#include <limits.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/thread_test_hooks.h"

namespace orvek {
namespace {

std::atomic<std::size_t> g_running{0};

std::mutex g_refused_mutex;
std::string g_refused_name;  // tests only

bool refused_by_test(const std::string& name) {
  if (name.empty()) return false;
  std::lock_guard lock(g_refused_mutex);
  return name == g_refused_name;
}

struct Start {
  std::function<void()> body;
  std::string name;
};

// The OS keeps 15 bytes of a name; cut at a character boundary so the name
// stays valid UTF-8.
std::string os_thread_name(const std::string& name) {
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  return name.substr(0, cut);
}

// One write(2) for the whole line, so lines of threads failing at once do not mix.
void report(const std::string& name, const char* what) {
  std::string line = "thread ";
  line += name.empty() ? "<unnamed>" : name;
  line += ": ";
  for (const char* p = what; *p != '\0'; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    pthread_setname_np(pthread_self(), os_thread_name(start->name).c_str());
  }
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    throw;  // pthread_exit/cancel unwinding must go on
  } catch (const std::exception& e) {
    report(start->name, e.what());
  } catch (...) {
    report(start->name, "unknown exception");
  }
  start.reset();
  // OpenSSL's per-thread state (its error queue) is freed here, while the
  // thread is whole; torn down during exit it would look like a leak.
  OPENSSL_thread_stop();
  g_running.fetch_sub(1);
  return nullptr;
}

std::size_t stack_bytes(std::size_t requested) {
  const long page_value = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_value > 0 ? static_cast<std::size_t>(page_value) : 4096;
  const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t size = requested < minimum ? minimum : requested;
  if (size % page != 0) size += page - size % page;
  return size;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();  // std::thread would terminate here; waiting is the safe choice
    handle_ = other.handle_;
    joinable_ = other.joinable_;
    other.joinable_ = false;
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!joinable_) return;
  joinable_ = false;
  // A thread that drops its own handle cannot wait for itself.
  if (pthread_equal(handle_, pthread_self())) {
    pthread_detach(handle_);
    return;
  }
  pthread_join(handle_, nullptr);
}

void Thread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(handle_);
}

Result<Thread> start_thread(std::function<void()> body, const ThreadOptions& options) {
  const std::string shown = options.name.empty() ? std::string("<unnamed>") : options.name;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return fail("cannot start thread " + shown + ": " + os_error_text(rc));
  rc = pthread_attr_setstacksize(&attr, stack_bytes(options.stack_size));
  if (rc == 0 && options.detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return fail("cannot start thread " + shown + ": " + os_error_text(rc));
  }
  if (refused_by_test(options.name)) {
    pthread_attr_destroy(&attr);
    return fail("cannot start thread " + shown + ": " + os_error_text(EAGAIN));
  }
  auto start = std::make_unique<Start>(Start{std::move(body), options.name});
  Thread thread;
  g_running.fetch_add(1);
  rc = pthread_create(&thread.handle_, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_running.fetch_sub(1);
    return fail("cannot start thread " + shown + ": " + os_error_text(rc));
  }
  start.release();  // owned by the new thread now
  thread.joinable_ = !options.detached;
  return thread;
}

std::size_t running_threads() { return g_running.load(); }

void fail_thread_starts_named(std::string name) {
  std::lock_guard lock(g_refused_mutex);
  g_refused_name = std::move(name);
}

}  // namespace orvek
