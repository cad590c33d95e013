#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/account/session.h"
#include "app/shell/local_service.h"
#include "app/shell/panel_status.h"
#include "base/json_record.h"
#include "service/service_file.h"
#include "tests/app/app_support.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using testing::make_state;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;

// Short, so that tests which wait for another round of the writer finish quickly.
constexpr std::chrono::milliseconds kShortPeriod{50};

// Stand-ins for the account, the key store and the model list, counting the key reads.
struct Lookups {
  bool signed_in = false;
  bool key = false;
  std::vector<ModelState> models;
  // Shared by pointer: copies of this struct and the closures from make count into the same
  // number. It is atomic because the writer's thread may call the lookup.
  std::shared_ptr<std::atomic<int>> key_reads = std::make_shared<std::atomic<int>>(0);

  // The closures capture copies, so changing a field after this call has no effect on lookups
  // already made. The fixed time lets the updated field be compared exactly.
  StatusLookups make() const {
    StatusLookups l;
    l.signed_in = [v = signed_in](const AuthClient&) { return v; };
    l.key_stored = [v = key, reads = key_reads](const AuthClient&) {
      ++*reads;
      return v;
    };
    l.list_models = [m = models](const std::filesystem::path&) { return m; };
    l.now = [] { return std::uint64_t{1700000000}; };
    return l;
  }
};

ModelState model(std::string id, bool installed) {
  ModelState m;
  m.id = std::move(id);
  m.installed = installed;
  return m;
}

// In cloud mode an account settles the matter without reading the key, so that row expects 0
// reads; without an account the key is read once. In local mode the account and key do not count:
// the last row has both and still needs a model. The chosen model has to be listed and also
// installed.
TEST(PanelStatus, NeedsAsTable) {
  const struct {
    const char* name;
    TranscriptionMode mode;
    std::string chosen;
    Lookups lookups;
    std::optional<std::string> needs;
    int key_reads;
  } rows[] = {
      {"cloud, signed in", TranscriptionMode::Cloud, "", {true, true, {}}, std::nullopt, 0},
      {"cloud, key stored", TranscriptionMode::Cloud, "", {false, true, {}}, std::nullopt, 1},
      {"cloud, neither", TranscriptionMode::Cloud, "", {false, false, {}}, "api_key", 1},
      {"local, model file present", TranscriptionMode::Local, "m1", {false, false, {model("m0", false), model("m1", true)}},
       std::nullopt, 0},
      {"local, model file missing", TranscriptionMode::Local, "m1", {false, false, {model("m1", false)}}, "model", 0},
      {"local, model not listed", TranscriptionMode::Local, "other", {false, false, {model("m1", true)}}, "model", 0},
      {"local, no models", TranscriptionMode::Local, "m1", {true, true, {}}, "model", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto st = make_state(dir.path());
    st->current_settings.with_lock([&](Settings& s) {
      s.mode = row.mode;
      s.model = row.chosen;
    });
    const PanelStatus status = panel_status(*st, row.lookups.make());
    EXPECT_EQ(status.needs, row.needs);
    // The two fields must agree: ready is true exactly when nothing is needed.
    EXPECT_EQ(status.ready, !row.needs.has_value());
    EXPECT_EQ(status.updated, 1700000000u);
    EXPECT_EQ(status.version, "0.2.1");
    EXPECT_EQ(row.lookups.key_reads->load(), row.key_reads);
  }
}

TEST(PanelStatus, CompactTextInKeyOrder) {
  PanelStatus s{std::string("api_key"), false, 12, "0.2.1"};
  EXPECT_EQ(json::to_compact(s), R"({"needs":"api_key","ready":false,"updated":12,"version":"0.2.1"})");
  // With nothing needed the key stays in the text as null and is not left out, so a reader can
  // rely on all four keys.
  s = PanelStatus{std::nullopt, true, 0, "0.2.1"};
  EXPECT_EQ(json::to_compact(s), R"({"needs":null,"ready":true,"updated":0,"version":"0.2.1"})");
}

// The writer thread of a test, stopped and joined at the end.
class Writer {
 public:
  // The thread takes its own copies of the state pointer, the lookups and the flag. Declare a
  // Writer after the TempDir: locals are destroyed in reverse order, so the thread is joined
  // before the folder goes.
  Writer(std::shared_ptr<AppState> st, StatusLookups lookups, std::chrono::milliseconds period = kShortPeriod)
      : stop_(std::make_shared<std::atomic<bool>>(false)),
        thread_([st, lookups, period, stop = stop_] { run_status_writer(st, period, lookups, stop); }) {}
  // The flag has to be set before the join, which would otherwise wait for a loop that was never
  // told to end. Destroying a thread that is still joinable would end the process.
  ~Writer() {
    stop_->store(true);
    thread_.join();
  }

 private:
  // Declared before thread_, since members are initialised in this order and the thread's lambda
  // copies this pointer.
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// A missing file and one that does not parse both give an empty result, so a polling caller just
// tries again.
std::optional<PanelStatus> read_status(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  auto status = json::read_text<PanelStatus>(read_bytes(file));
  if (!status.ok()) return std::nullopt;
  return *status;
}

TEST(PanelStatusWriter, ModeChangeShowsWithinAPeriod) {
  TempDir dir;
  std::filesystem::create_directory(dir / "jobs");
  auto st = make_state(dir.path());
  Lookups lookups{false, true, {}};
  Writer writer(st, lookups.make());
  const auto file = dir / "jobs" / "app.json";
  // Waiting for the cloud status first proves that the later "model" comes from the mode change
  // and not from the first write.
  ASSERT_TRUE(testing::eventually([&] {
    auto s = read_status(file);
    return s && s->ready;
  }));
  st->current_settings.with_lock([](Settings& s) { s.mode = TranscriptionMode::Local; });
  ASSERT_TRUE(testing::eventually([&] {
    auto s = read_status(file);
    return s && s->needs == std::optional<std::string>("model");
  }));
  // The file ends with the closing brace, with no newline after it.
  EXPECT_EQ(read_bytes(file).back(), '}');
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs" / "app.json.tmp"));
}

// The service answers with the mode it was started in: a mode change reaches
// the panels through app.json within a period, not through the service.
TEST(PanelStatusWriter, ModeChangeWhileTheStartedServiceKeepsCloud) {
  TempDir dir;
  auto st = make_state(dir.path());
  // This test makes neither a Writer nor the jobs folder, so the app.json it waits for comes from
  // starting the service. The lookups are the real ones here.
  auto info = start_local_service(nullptr, st);
  ASSERT_TRUE(info.ok()) << info.error();
  auto file = json::read_text<ServiceFile>(read_bytes(dir / "service.json"));
  ASSERT_TRUE(file.ok());
  // Opens a new connection for each question, with the port and token read from service.json.
  // Failures come back as words that cannot equal a mode, so the comparison prints what went
  // wrong.
  auto status_mode = [&] {
    orvek::testing::Connection c(file->port);
    EXPECT_TRUE(c.send(orvek::testing::request_text("GET", "/v1/status", {{"Authorization", "Bearer " + file->token}})));
    auto reply = c.read_reply();
    if (!reply || reply->status != 200) return std::string("no answer");
    auto body = json::parse(reply->body);
    const json::Value* mode = body.ok() ? body->find("mode") : nullptr;
    return mode != nullptr && mode->kind() == json::Kind::String ? mode->as_string() : std::string("no mode");
  };
  EXPECT_EQ(status_mode(), "cloud");
  const auto app_json = dir / "jobs" / "app.json";
  ASSERT_TRUE(testing::eventually([&] {
    auto s = read_status(app_json);
    return s && s->needs == std::optional<std::string>("api_key");
  }));
  st->current_settings.with_lock([](Settings& s) { s.mode = TranscriptionMode::Local; });
  // Three periods leave room for a round that had just begun when the mode changed.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto s = read_status(app_json);
        return s && s->needs == std::optional<std::string>("model");
      },
      kPanelStatusPeriod * 3));
  EXPECT_EQ(status_mode(), "cloud");
}

TEST(PanelStatusWriter, MissingJobsFolderFailsSilentlyUntilItExists) {
  TempDir dir;
  auto st = make_state(dir.path());
  Lookups lookups;
  // One direct write has to return without an error and must not create the folder itself.
  write_panel_status(*st, lookups.make());
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs"));
  // Started before the folder exists: a failed round must not end the loop, or the file would
  // never appear.
  Writer writer(st, lookups.make());
  std::filesystem::create_directory(dir / "jobs");
  EXPECT_TRUE(testing::eventually([&] { return read_status(dir / "jobs" / "app.json").has_value(); }));
}

// A plain open of a FIFO would wait for a reader for ever.
TEST(PanelStatusWriter, FifoAtTheTempNameDoesNotBlock) {
  TempDir dir;
  std::filesystem::create_directory(dir / "jobs");
  const auto fifo = dir / "jobs" / "app.json.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto st = make_state(dir.path());
  Lookups lookups;
  write_panel_status(*st, lookups.make());  // returns
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs" / "app.json"));
  // The FIFO is neither replaced nor removed, and no status is published while it holds the
  // temporary name.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  Writer writer(st, lookups.make());
  std::filesystem::remove(fifo);
  EXPECT_TRUE(testing::eventually([&] { return read_status(dir / "jobs" / "app.json").has_value(); }));
}

TEST(PanelStatusWriter, ReaderNeverSeesAPartialFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "jobs");
  auto st = make_state(dir.path());
  Lookups lookups;
  const auto file = dir / "jobs" / "app.json";
  // Written once before the thread starts, so the first read below already finds a file.
  write_panel_status(*st, lookups.make());
  // A period of zero makes the writes follow each other without a pause, which gives 3000 reads a
  // good chance to meet one in progress. A writer that rewrote app.json in place could be caught
  // with empty or half-written text, which would not parse.
  Writer writer(st, lookups.make(), std::chrono::milliseconds(0));
  for (int i = 0; i < 3000; ++i) {
    const std::string text = read_bytes(file);
    ASSERT_TRUE(json::read_text<PanelStatus>(text).ok()) << "read " << i << ": " << text;
  }
}

}  // namespace
}  // namespace orvek
