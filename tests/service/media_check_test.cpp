// The media checker with a probe that stands in for a stalled file system
// (it waits until the test lets it go), so these cases run where no FUSE
// mount can be made; tests/service/hung_share_test.cpp has the real one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_test_hooks.h"
#include "service/media_check.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

// Probes of paths under /stalled wait here until `open`.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
  std::size_t inside = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(lock, [this] { return opened; });
    --inside;
  }
  void open() {
    std::lock_guard lock(mutex);
    opened = true;
    changed.notify_all();
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return inside;
  }
};

// What each check answered, by name.
struct Outcomes {
  std::mutex mutex;
  std::map<std::string, std::optional<std::size_t>> by_name;

  MediaChecker::Done record(const std::string& name) {
    return [this, name](std::optional<std::size_t> failed) {
      std::lock_guard lock(mutex);
      by_name[name] = failed;
    };
  }
  std::optional<std::optional<std::size_t>> of(const std::string& name) {
    std::lock_guard lock(mutex);
    auto it = by_name.find(name);
    if (it == by_name.end()) return std::nullopt;
    return it->second;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return by_name.size();
  }
};

MediaChecker::Options stalled_options(const std::shared_ptr<Gate>& gate) {
  MediaChecker::Options options;
  options.probe = [gate](const std::string& path) {
    if (path.rfind("/stalled/", 0) == 0) {
      gate->pass();
      return false;  // as a share that is gone
    }
    return path.find("missing") == std::string::npos;
  };
  options.group_of = [](const std::string& path) { return path.substr(0, path.find('/', 1)); };
  return options;
}

TEST(MediaChecker, AStalledFileSystemHoldsBackOnlyItsOwnChecksAndFewThreads) {
  auto gate = std::make_shared<Gate>();
  const MediaChecker::Options options = stalled_options(gate);
  MediaChecker checker(options);
  Outcomes outcomes;
  for (int i = 0; i < 100; ++i) {
    checker.check({"/stalled/clip-" + std::to_string(i) + ".wav"}, outcomes.record("stalled-" + std::to_string(i)));
  }
  ASSERT_TRUE(eventually([&] { return gate->waiting() == options.threads_per_group; }));
  // Checked in order; the first that fails is named; a later path on the
  // stalled file system waits for it.
  checker.check({"/local/a.wav", "/local/missing.wav", "/local/b.wav"}, outcomes.record("second-missing"));
  checker.check({"/local/a.wav", "/local/b.wav"}, outcomes.record("readable"));
  checker.check({"/local/a.wav", "/stalled/late.wav"}, outcomes.record("then-stalled"));
  ASSERT_TRUE(eventually([&] { return outcomes.of("second-missing") && outcomes.of("readable"); }));
  EXPECT_EQ(*outcomes.of("second-missing"), std::optional<std::size_t>(1));
  EXPECT_EQ(*outcomes.of("readable"), std::nullopt);
  EXPECT_FALSE(outcomes.of("then-stalled"));
  EXPECT_EQ(outcomes.count(), 2u);
  EXPECT_EQ(gate->waiting(), options.threads_per_group);
  EXPECT_LE(checker.thread_count(), 2 * options.threads_per_group);

  gate->open();
  ASSERT_TRUE(eventually([&] { return outcomes.count() == 103; }));
  EXPECT_EQ(*outcomes.of("stalled-99"), std::optional<std::size_t>(0));
  EXPECT_EQ(*outcomes.of("then-stalled"), std::optional<std::size_t>(1));
}

// A stop neither waits for a call that may never return nor lets an answer
// through afterwards; what the checks held is let go at once, on the
// stopping thread, and the threads left inside a call end when it returns.
TEST(MediaChecker, StopDropsEveryCheckAndWaitsForNoStalledCall) {
  const std::size_t threads_before = running_threads();
  auto gate = std::make_shared<Gate>();
  MediaChecker::Options options = stalled_options(gate);
  auto checker = std::make_unique<MediaChecker>(options);
  Outcomes outcomes;
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 10; ++i) {
    auto done = outcomes.record("stalled-" + std::to_string(i));
    checker->check({"/stalled/clip-" + std::to_string(i) + ".wav"},
                   [done, held](std::optional<std::size_t> failed) { done(failed); });
  }
  ASSERT_TRUE(eventually([&] { return gate->waiting() == options.threads_per_group; }));
  const std::weak_ptr<int> watch = held;
  held.reset();

  checker->stop();
  EXPECT_TRUE(watch.expired()) << "a dropped check still holds what it was given";
  EXPECT_EQ(checker->thread_count(), 0u);
  checker->check({"/local/a.wav"}, outcomes.record("after-stop"));
  checker.reset();

  gate->open();
  EXPECT_TRUE(eventually([&] { return running_threads() <= threads_before; }));
  EXPECT_EQ(outcomes.count(), 0u);
}

TEST(MediaChecker, PathsAreGroupedByTheMountTheyNameWithoutTouchingIt) {
  EXPECT_EQ(mount_point_of("/proc/self/status"), "/proc");
  EXPECT_EQ(mount_point_of("/proc"), "/proc");
  EXPECT_NE(mount_point_of("/procyon/clip.wav"), "/proc");
  EXPECT_EQ(mount_point_of("clip.wav"), "/");
}

}  // namespace
}  // namespace orvek::service_test
