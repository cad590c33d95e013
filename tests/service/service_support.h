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

#include "service/service.h"
#include "tests/fakes/fake_backend.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_files.h"

namespace orvek::service_test {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;
using testing::write_bytes;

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

using testing::Connection;
using testing::eventually;
using testing::Headers;
using testing::make_tone;
using testing::RawReply;
using testing::request_text;

// Forwards to a shared fake backend, so one fake serves every run of a
// service and the test can script and hold its calls by number.
class SharedBackend final : public TranscriptionBackend {
 public:
  explicit SharedBackend(std::shared_ptr<testing::FakeBackend> fake) : fake_(std::move(fake)) {}
  std::string backend_label() const override { return fake_->backend_label(); }
  double max_chunk_seconds() const override { return fake_->max_chunk_seconds(); }
  double target_chunk_seconds() const override { return fake_->target_chunk_seconds(); }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override {
    return fake_->transcribe_chunk(samples);
  }
  std::string run_key_variant() const override { return fake_->run_key_variant(); }
  LongFileJobs* long_file_jobs() override { return fake_->long_file_jobs(); }

 private:
  std::shared_ptr<testing::FakeBackend> fake_;
};

// A fake whose runs take the long-file path even for a one-second tone, so
// each job is one part call that the test can script and hold.
inline std::shared_ptr<testing::FakeBackend> part_fake() {
  testing::FakeBackend::Options options;
  options.min_file_seconds = 0.25;
  return std::make_shared<testing::FakeBackend>(options);
}

inline BackendProvider provider_for(std::shared_ptr<testing::FakeBackend> fake) {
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
  static std::optional<RawReply> call(std::uint16_t port, std::string_view method, std::string_view target,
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
