#include <cstdlib>
#include <filesystem>

#include "tests/window/window_support.h"

namespace orvek::window_test {

namespace {

Shared* g_shared = nullptr;

// Built once before the first case and torn down before GTK's own exit.
class SharedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_shared = new Shared();
    g_shared->app = start_app(g_shared->sink);
  }
  void TearDown() override {
    delete g_shared;
    g_shared = nullptr;
    // Let the view's last callbacks run before the process ends.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // The web context is ephemeral: nothing of WebKit's lands in the user's
    // data or cache folders (the GL driver's shader cache and GStreamer's
    // plugin registry are theirs, and the file chooser's recent-files list
    // is the desktop's).
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      const char* dir = std::getenv(var);
      if (dir == nullptr || !std::filesystem::exists(dir)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == "mesa_shader_cache" || name == "gstreamer-1.0" || name == "recently-used.xbel") continue;
        ADD_FAILURE() << "written under " << var << ": " << entry.path();
      }
    }
  }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

// A failed case may leave the shared window stuck (a page that no longer
// answers): the next cases get a new one rather than fail after it.
class RebuildAfterFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (g_shared == nullptr || !info.result()->Failed()) return;
    g_shared->app.reset();
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    g_shared->app = start_app(g_shared->sink);
  }
};

[[maybe_unused]] const bool rebuild_listener = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RebuildAfterFailure);
  return true;
}();

}  // namespace

Shared& shared() { return *g_shared; }

}  // namespace orvek::window_test
