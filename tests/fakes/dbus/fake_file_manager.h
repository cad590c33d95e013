#pragma once
// org.freedesktop.FileManager1 on the session bus, on a connection of its
// own: records every ShowItems call, and answers it or never does. The name
// is owned asynchronously: run the main loop until `owned()`.

#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;

namespace orvek::testing {

class FakeFileManager {
 public:
  enum class Mode { Answer, Silent };
  struct ShowItems {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  explicit FakeFileManager(Mode mode = Mode::Answer);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool owned() const { return owned_; }
  // Set up failed, or the name went to someone else.
  const std::string& error() const { return error_; }
  const std::vector<ShowItems>& calls() const { return calls_; }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, void* params,
                      GDBusMethodInvocation* invocation, void* self);
  Mode mode_;
  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  unsigned owner_ = 0;
  bool owned_ = false;
  std::string error_;
  std::vector<ShowItems> calls_;
  std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace orvek::testing
