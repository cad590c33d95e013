#pragma once
// Calls through the dispatcher whose answers are awaited across threads:
// a task row answers from a thread of its own.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/lib/dispatcher.h"
#include "platform/bridge.h"

namespace orvek {

class AwaitedReply {
 public:
  void set(std::string envelope) {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
    changed_.notify_all();
  }
  // The envelope, or "unanswered" after `limit` (a hang guard, not a goal).
  std::string wait(std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return envelope_.has_value(); });
    return envelope_.value_or("unanswered");
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return envelope_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> envelope_;
};

// Dispatches `name` with a JSON payload; the answer lands in the result.
inline std::shared_ptr<AwaitedReply> dispatch_awaited(Dispatcher& dispatcher, const std::string& name,
                                                      const std::string& payload) {
  auto answer = std::make_shared<AwaitedReply>();
  platform::Call call;
  call.name = name;
  call.payload = payload;
  call.reply = platform::Reply(name, [answer](std::string envelope) { answer->set(std::move(envelope)); });
  if (!dispatch_command(dispatcher, call)) answer->set("not handled");
  return answer;
}

inline std::string call_awaited(Dispatcher& dispatcher, const std::string& name, const std::string& payload = "{}") {
  return dispatch_awaited(dispatcher, name, payload)->wait();
}

}  // namespace orvek
