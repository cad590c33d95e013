#pragma once
// Shared by the local job service tests: temp folders, tones made by sox, a
// raw HTTP/1.1 client over a blocking socket (exact bytes on the wire), a
// backend provider around the fake backend, and a fixture that runs a real
// service on its own runtime.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "service/service.h"
#include "tests/fakes/fake_backend.h"
#include "tests/test_files.h"

namespace orvek::service_test {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;
using testing::write_bytes;

// A sine tone, mono 16 kHz WAV, made by sox.
inline fsys::path make_tone(const fsys::path& file, double seconds = 1.0) {
  const std::string command = "sox -n -r 16000 -c 1 -b 16 '" + file.string() + "' synth " +
                              std::to_string(seconds) + " sine 440 2>/dev/null";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox failed: " << command;
  return file;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Raises the soft open-file limit to at least `wanted` (within the hard
// limit); false when that is not possible.
inline bool raise_open_file_limit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
  lim.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// One client connection to 127.0.0.1 with blocking I/O bounded by poll.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(); }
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
    fd_ = -1;
  }

  // False once the peer refuses more bytes (closed or reset).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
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
  std::optional<Reply> read_reply(bool head_request = false, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(end)) return std::nullopt;
    }
    Reply reply;
    const std::string head = pending_.substr(0, head_end);
    pending_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12 || status_line.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    reply.status = std::atoi(status_line.substr(9, 3).c_str());
    std::size_t length = 0;
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = ascii_lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = static_cast<std::size_t>(std::stoull(value));
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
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
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  const std::string& unread() const { return pending_; }

 private:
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

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request's bytes; Content-Length is added when there is a body.
inline std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                                std::string_view body = {}, bool with_length = true) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  if (with_length && (!body.empty() || method == "POST")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

// Forwards to a shared fake backend, so one fake serves every run of a
// service and the test can script and hold its calls by number.
class SharedBackend final : public TranscriptionBackend {
 public:
  explicit SharedBackend(std::shared_ptr<fakes::FakeBackend> fake) : fake_(std::move(fake)) {}
  std::string backend_label() const override { return fake_->backend_label(); }
  double max_chunk_seconds() const override { return fake_->max_chunk_seconds(); }
  double target_chunk_seconds() const override { return fake_->target_chunk_seconds(); }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override {
    return fake_->transcribe_chunk(samples);
  }
  std::string run_key_variant() const override { return fake_->run_key_variant(); }
  LongFileJobs* long_file_jobs() override { return fake_->long_file_jobs(); }

 private:
  std::shared_ptr<fakes::FakeBackend> fake_;
};

// A fake whose runs take the long-file path even for a one-second tone, so
// each job is one part call that the test can script and hold.
inline std::shared_ptr<fakes::FakeBackend> part_fake() {
  fakes::FakeBackend::Options options;
  options.min_file_seconds = 0.25;
  return std::make_shared<fakes::FakeBackend>(options);
}

inline BackendProvider provider_for(std::shared_ptr<fakes::FakeBackend> fake) {
  return [fake]() -> Result<std::unique_ptr<TranscriptionBackend>, std::string> {
    return std::unique_ptr<TranscriptionBackend>(std::make_unique<SharedBackend>(fake));
  };
}

// A real service on a runtime of its own.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = ServiceRuntime::start(2);
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    runtime_ = std::move(runtime).value();
  }
  void TearDown() override { runtime_.reset(); }

  ServiceHandle start(BackendProvider provider, ServiceOptions options = {}, std::string mode = "cloud") {
    auto started = start_service(*runtime_, 0, "0.2.1", std::move(mode), std::move(provider), std::move(options));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (!started.ok()) return {};
    return std::move(started).value();
  }

  // One request on a fresh connection, and its answer.
  static std::optional<Reply> call(std::uint16_t port, std::string_view method, std::string_view target,
                                   const Headers& headers, std::string_view body = {}) {
    Connection c(port);
    if (!c.ok() || !c.send(request_text(method, target, headers, body))) return std::nullopt;
    return c.read_reply(method == "HEAD");
  }

  static Headers auth(const ServiceHandle& s, Headers more = {}) {
    more.insert(more.begin(), {"Authorization", "Bearer " + s.token});
    return more;
  }

  static std::optional<JobView> view_of(const ServiceHandle& s, const std::string& id) {
    auto status = job_status(s.state, id);
    if (!status) return std::nullopt;
    return status->view;
  }

  static bool reaches(const ServiceHandle& s, const std::string& id, JobState state) {
    return eventually([&] {
      auto v = view_of(s, id);
      return v && v->state == state;
    });
  }

  std::shared_ptr<ServiceRuntime> runtime_;
};

}  // namespace orvek::service_test

namespace orvek::service_test {

// service-harness in a child process of its own; killed and reaped on
// destruction.
class Harness {
 public:
  // `open_files`: the child's open-file limit, 0 to keep ours. `env`:
  // NAME=VALUE entries put before the inherited environment.
  Harness(const fsys::path& data_dir, std::vector<std::string> args = {}, rlim_t open_files = 0,
          std::vector<std::string> env = {}) {
    std::vector<std::string> all = {ORVEK_SERVICE_HARNESS, data_dir.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(out[1], STDOUT_FILENO);
      ::close_range(3, ~0U, 0);  // keep our sockets out of its open-file count
      if (open_files != 0) {
        rlimit lim{open_files, open_files};
        ::setrlimit(RLIMIT_NOFILE, &lim);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
      ::close(out[0]);
      return;
    }
    pid_ = pid;
    // "port N" on the first line.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoul(line.substr(5)));
  }
  ~Harness() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }  // 0 when it did not start

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace orvek::service_test

#include <fstream>
#include <sys/time.h>

namespace orvek::service_test {

// The whole file, as a panel reads it; none when it cannot be opened.
inline std::optional<std::string> file_text(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Moves a file's modification time `age` into the past (negative: the future).
inline void set_age(const fsys::path& file, std::chrono::seconds age) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const timeval when{now.tv_sec - static_cast<time_t>(age.count()), 0};
  const timeval times[2] = {when, when};
  if (::lutimes(file.c_str(), times) != 0) ADD_FAILURE() << "cannot set the time of " << file;
}

// A request file's text for these media paths.
inline std::string request_json(const std::vector<std::string>& paths) {
  NewJob job;
  for (const std::string& p : paths) job.media.push_back(MediaItem{p, 0.0, 0.0, std::nullopt});
  return new_job_json(job);
}

// The view in a status file; none when it is absent or does not read.
inline std::optional<JobView> read_status_file(const fsys::path& file) {
  auto text = file_text(file);
  if (!text) return std::nullopt;
  auto view = json::read_text<JobView>(*text);
  if (!view.ok()) return std::nullopt;
  return std::move(view).value();
}

}  // namespace orvek::service_test
