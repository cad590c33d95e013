#pragma once
// Shared by the cloud tests: clients aimed at the fake, a scripted token
// provider and a progress log that reads countdowns.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/backend/cloud.h"
#include "engine/backend/cloud_test_hooks.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/test_certs.h"

namespace orvek::cloud_test {

using namespace std::chrono_literals;

inline const std::string kApiHost(testing::kTestApiHost);
inline const std::string kApiBase = "https://" + kApiHost;

// Answers in order, then repeats the last one; counts its calls.
class ScriptedTokens : public TokenProvider {
 public:
  explicit ScriptedTokens(std::vector<Result<std::string, std::string>> answers) : answers_(std::move(answers)) {}
  Result<std::string, std::string> access_token() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (answers_.size() > 1) {
      auto first = answers_.front();
      answers_.erase(answers_.begin());
      return first;
    }
    return answers_.front();
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Result<std::string, std::string>> answers_;
  int calls_ = 0;
};

// A config with an API key aimed at the plain fake.
inline CloudConfig key_config(const testing::FakeCloud& fake) {
  CloudConfig config = default_cloud_config(nullptr);
  config.base_url = fake.local_url();
  config.api_key = "test-key";
  config.timeout = 20s;
  return config;
}

inline CloudTestOptions options_for(const testing::FakeCloud& fake,
                                    std::chrono::nanoseconds wait_unit = 10ms) {
  CloudTestOptions options;
  options.wait_unit = wait_unit;
  options.official_host = kApiHost;
  options.http.connect_to = {fake.connect_all_here()};
  if (fake.tls()) {
    const auto& certs = testing::test_certificates();
    if (certs.ok()) options.http.ca_file = certs->ca.string();
  }
  return options;
}

inline std::unique_ptr<CloudClient> client_for(const testing::FakeCloud& fake, CloudConfig config,
                                               std::chrono::nanoseconds wait_unit = 10ms) {
  auto made = make_cloud_client_for_tests(std::move(config), options_for(fake, wait_unit));
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().display());
  if (!made.ok()) return nullptr;
  return std::make_unique<CloudClient>(std::move(*made));
}

struct Countdown {
  std::string message;
  std::uint64_t first = 0;  // the number its first report showed
  bool operator==(const Countdown&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Countdown& c) {
  return os << "{" << c.message << ", " << c.first << "}";
}

// Collects reports; thread-safe.
class ProgressLog {
 public:
  ProgressFn fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex_);
      reports_.push_back(p);
      seen_.push_back(requests_of_ != nullptr ? requests_of_->request_count() : 0);
    };
  }
  std::vector<Progress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Notes with each report how many requests `fake` had taken, so that
  // countdowns() can tell two waits apart by the request between them. Call
  // before the run.
  void split_at_requests(const testing::FakeCloud& fake) {
    std::lock_guard lock(mutex_);
    requests_of_ = &fake;
  }
  // "{message} Trying again in {n} s" reports, grouped: a countdown's numbers
  // only fall, so a number not below the last one starts the next countdown,
  // and so does a request since the last report (with split_at_requests): a
  // wait whose thread sleeps past its end never shows its last numbers, and
  // the next wait may then start below them.
  std::vector<Countdown> countdowns() const {
    std::vector<Progress> reports;
    std::vector<std::size_t> seen;
    {
      std::lock_guard lock(mutex_);
      reports = reports_;
      seen = seen_;
    }
    std::vector<Countdown> out;
    std::uint64_t last = 0;
    std::size_t last_seen = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const Progress& p = reports[i];
      const std::string marker = " Trying again in ";
      const auto at = p.message.rfind(marker);
      if (at == std::string::npos) continue;
      const std::string message = p.message.substr(0, at);
      const std::uint64_t n = std::stoull(p.message.substr(at + marker.size()));
      if (out.empty() || n >= last || out.back().message != message || seen[i] != last_seen) {
        out.push_back({message, n});
      }
      last = n;
      last_seen = seen[i];
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> reports_;
  std::vector<std::size_t> seen_;  // the fake's request count at each report
  const testing::FakeCloud* requests_of_ = nullptr;
};

// Waits (bounded) until no request thread holds anything any more.
inline bool request_threads_finish(std::chrono::milliseconds limit = 20000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running_request_threads() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A cue of one line, without words (what translation reads and answers).
inline Cue line_cue(std::string text, double start = 0.0, double end = 1.0,
                    std::optional<std::uint32_t> speaker = std::nullopt) {
  Cue c;
  c.start = start;
  c.end = end;
  c.lines = {std::move(text)};
  c.speaker = speaker;
  return c;
}

}  // namespace orvek::cloud_test
