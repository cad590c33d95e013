#pragma once
// Threads with a chosen stack size (pthread attributes). The body's exceptions
// are caught at the boundary and reported on standard error: a throw that
// leaves a thread would end the process.

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>

#include "base/result.h"

namespace orvek {

inline constexpr std::size_t kDefaultStackSize = 2u << 20;  // unnamed threads: 2 MiB

struct ThreadOptions {
  std::size_t stack_size = kDefaultStackSize;
  std::string name = {};  // shown by the OS (cut to 15 bytes); empty for none
  bool detached = false;
};

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins a joinable thread

  bool joinable() const { return joinable_; }
  void join();
  // Lets the thread end by itself: for a thread that may be inside a call
  // that nothing can cut short, which its owner must not wait for.
  void detach();

 private:
  friend Result<Thread> start_thread(std::function<void()> body, const ThreadOptions& options);
  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread. A detached thread gives an empty Thread.
Result<Thread> start_thread(std::function<void()> body, const ThreadOptions& options = {});

}  // namespace orvek
