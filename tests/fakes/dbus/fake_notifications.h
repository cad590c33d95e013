#pragma once
// org.freedesktop.Notifications on the session bus, on a connection and
// thread of its own, so it answers while the test waits: lists the given
// capabilities, records every Notify call, and answers it or never does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace orvek::testing {

class FakeNotifications {
 public:
  enum class Mode { Answer, Silent };
  struct Notify {
    std::string app_name;
    std::string summary;
    std::string body;
    std::map<std::string, std::string> string_hints;
  };

  explicit FakeNotifications(std::vector<std::string> capabilities = {"body"}, Mode mode = Mode::Answer);
  ~FakeNotifications();  // held calls are answered with an error
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // The name is owned and calls are served; else error() says why not.
  bool ready() const;
  std::string error() const;

  std::vector<Notify> notify_calls() const;
  std::size_t capability_calls() const;
  // Waits at most `limit` for `count` Notify calls.
  bool wait_for_notify(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void run();
  static void on_call(const char* method, void* params, GDBusMethodInvocation* invocation, FakeNotifications* self);

  std::vector<std::string> capabilities_;
  Mode mode_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;  // owned, or failed
  bool owned_ = false;
  std::string error_;
  std::vector<Notify> calls_;
  std::size_t capability_calls_ = 0;
  // The fake's own thread only.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
  std::thread thread_;
};

}  // namespace orvek::testing
