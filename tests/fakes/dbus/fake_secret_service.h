#pragma once
// A secret service stand-in under a name of its own on the session bus (the
// store's library is pointed at it with SECRET_SERVICE_BUS_NAME), on a
// connection and thread of its own so it answers while the test waits. A
// search for entry E lists the unlocked item <collection>/E; GetSecrets
// answers per item: "gone" with NoSuchObject, "empty" with no secret, any
// other with the secret "kept:E" in a plain session.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace orvek::testing {

class FakeSecretService {
 public:
  static constexpr const char* kName = "org.orvek.test.Secrets";

  FakeSecretService();
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // The name is owned and calls are served; else error() says why not.
  bool ready() const;
  std::string error() const;

  // The items asked for in GetSecrets calls, in order.
  std::vector<std::string> fetched() const;

 private:
  void run();
  static void on_call(const char* method, void* params, GDBusMethodInvocation* invocation, FakeSecretService* self);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool owned_ = false;
  std::string error_;
  std::vector<std::string> fetched_;
  // The fake's own thread only.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace orvek::testing
