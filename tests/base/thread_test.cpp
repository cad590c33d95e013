#include "base/thread.h"

#include <atomic>
#include <future>
#include <memory>
#include <pthread.h>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvek {
namespace {

Thread started(std::function<void()> body, const ThreadOptions& options = {}) {
  auto t = start_thread(std::move(body), options);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? std::move(t).value() : Thread();
}

ThreadOptions options(std::size_t stack_size, std::string name = {}, bool detached = false) {
  ThreadOptions o;
  o.stack_size = stack_size;
  o.name = std::move(name);
  o.detached = detached;
  return o;
}

ThreadOptions named(std::string name) { return options(kDefaultStackSize, std::move(name)); }

std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

std::string own_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Thread, StackSizeIsHonoured) {
  const std::size_t sizes[] = {8u << 20, kDefaultStackSize, (1u << 20) + 1, 1};
  for (std::size_t requested : sizes) {
    std::size_t seen = 0;
    Thread t = started([&] { seen = own_stack_size(); }, options(requested));
    t.join();
    EXPECT_GE(seen, requested);
    EXPECT_GE(seen, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  }
}

TEST(Thread, NameIsSetAndCutAtACharacterBoundary) {
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"analytics", "analytics"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"},
      // 1 + 6 x 3 bytes: 15 bytes would split the fifth Ethiopic letter.
      {"a\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D",
       "a\xE1\x88\xB0\xE1\x88\x8B\xE1\x88\x9D\xE1\x88\xB0"},
  };
  for (const auto& c : cases) {
    std::string seen;
    started([&] { seen = own_name(); }, named(c.given)).join();
    EXPECT_EQ(seen, c.shown);
  }
}

TEST(Thread, ExceptionIsReportedAndThreadEnds) {
  ::testing::internal::CaptureStderr();
  started([] { throw std::runtime_error("disk\nfull"); }, named("worker")).join();
  started([] { throw 42; }).join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("thread worker: disk full\n"));
  EXPECT_THAT(err, ::testing::HasSubstr("thread <unnamed>: unknown exception\n"));
}

TEST(Thread, DetachedThreadRuns) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = done->get_future();
  auto t = start_thread([done] { done->set_value(own_name()); },
                        options(kDefaultStackSize, "detached", true));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t.value().joinable());
  EXPECT_EQ(result.get(), "detached");
}

TEST(Thread, MovedThreadIsJoinedByItsLastOwner) {
  std::atomic<bool> ran{false};
  {
    Thread a = started([&] { ran = true; });
    EXPECT_TRUE(a.joinable());
    Thread b(std::move(a));
    EXPECT_FALSE(a.joinable());  // NOLINT(bugprone-use-after-move)
    Thread c;
    c = std::move(b);
    EXPECT_TRUE(c.joinable());
  }  // c's destructor joins
  EXPECT_TRUE(ran);
}

TEST(Thread, MoveAssignOverRunningThreadJoinsIt) {
  std::atomic<int> ran{0};
  Thread a = started([&] { ++ran; });
  a = started([&] { ++ran; });
  a.join();
  EXPECT_FALSE(a.joinable());
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace orvek
