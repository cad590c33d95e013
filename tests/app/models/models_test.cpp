// The offline model commands against a test manifest of small files on a
// fake file host over HTTPS.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

#include "app/models/models.h"
#include "app/models/models_test_hooks.h"
#include "base/numtext.h"
#include "tests/app/models/models_support.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_bytes;
using testing::kMiB;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs the model commands against small files on a local HTTPS fake and checks results, events and
// the files on disk. Downloads report from a worker thread, so Events stores what they emit and
// the tests block on it until an end event. The cursor `seen` is carried from one wait to the
// next, so each wait returns only events not yet read. Downloads and imports of a model compete
// for the same partial file, and several tests check that the second one is turned away. The
// built-in manifest is parsed at the end without the fixture.
struct Event {
  std::string name;
  std::string payload;
};

// The page's side of the events, from any thread.
class Events {
 public:
  // The callable keeps a bare pointer to this object, so it must not run after the object is gone.
  // Name and payload come as views and are copied, since the sender's text may not outlive the
  // call.
  EmitEvent emitter() {
    return [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), std::string(payload)});
      changed_.notify_all();
    };
  }
  // Waits (bounded) for the next "model-done" or "model-error" after `from`
  // and returns every event up to it.
  std::vector<Event> until_end(std::size_t& from) {
    std::unique_lock lock(mutex_);
    std::vector<Event> seen;
    // One deadline covers the whole wait, so a steady run of progress events cannot push it back.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      // Stored events are read before sleeping, so an end event that came before this call is not
      // missed. `from` also moves past the end event, ready for the next download.
      while (from < events_.size()) {
        seen.push_back(events_[from++]);
        if (seen.back().name != "model-progress") return seen;
      }
      // A timeout fails the test but still returns what came so far, so the result may be empty or
      // lack an end event.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "no end event";
        return seen;
      }
    }
  }
  // A progress event at `from` or later.
  bool wait_for_progress(std::size_t from) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so progress already stored counts. Clamping `from`
    // keeps the start iterator within the vector. `from` is not moved, so until_end still returns
    // these events later.
    return changed_.wait_for(lock, 30s, [&] {
      return std::any_of(events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())),
                         events_.end(), [](const Event& e) { return e.name == "model-progress"; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The whole number after "key": in a compact payload.
std::uint64_t number_at(const std::string& payload, std::string_view key) {
  // With the quotes and colon in the marker, a key cannot match inside a longer one. For
  // {"done":12,"total":34} and "done", the digits run from after the colon to the comma and give
  // 12.
  const std::string marker = "\"" + std::string(key) + "\":";
  const auto at = payload.find(marker);
  if (at == std::string::npos) return 0;
  const auto start = at + marker.size();
  const auto end = payload.find_first_not_of("0123456789", start);
  // If the digits reach the end of the text, `end` is npos and substr simply stops at the end. No
  // digits, like a missing key, gives 0.
  return parse_u64(std::string_view(payload).substr(start, end - start)).value_or(0);
}

class Models : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs without its server.
    ASSERT_TRUE(files.running()) << files.start_error();
    files.put("/a.gguf", a);
    files.put("/b.gguf", b);
    // The `extra` key, like `_comment` below, is there to show that unknown keys do not stop the
    // manifest from loading.
    const auto entry = [](std::string id, std::string file, const std::string& bytes) {
      return "{\"id\":\"" + id + "\",\"label\":\"Model " + id + "\",\"file\":\"" + file + "\",\"url\":\"" +
             testing::FakeFiles::url("/" + file) + "\",\"sha256\":\"" + sha256_hex(bytes) +
             "\",\"bytes\":" + std::to_string(bytes.size()) + ",\"extra\":1}";
    };
    set_models_manifest_text_for_tests("{\"_comment\":\"test\",\"default\":\"a\",\"models\":[" +
                                       entry("a", "a.gguf", a) + "," + entry("b", "b.gguf", b) +
                                       R"(,{"id":"c","label":"Model c","file":"c.gguf","url":"","sha256":"","bytes":0}]})");
    set_download_test_hooks(testing::hooks_for(files));
  }
  void TearDown() override {
    // Stalls are released first, so a download left waiting by a failed test can move on. The
    // hooks and the manifest text live outside the fixture and would otherwise leak into the next
    // test.
    files.cloud().release_stalls();
    set_download_test_hooks(std::nullopt);
    set_import_step_for_tests({});
    set_models_manifest_text_for_tests(std::nullopt);
  }
  // Counts requests for exactly this path, to show that a refused or repeated start sent nothing.
  std::size_t gets_of(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : files.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // At 2,097,929 bytes, it can be cut or stalled past the first MiB with data still to come. The
  // seeds of `a` and `b` differ so that their checksums do too, as an import finds its model by
  // checksum.
  const std::string a = file_bytes(2 * kMiB + 777, 11);
  const std::string b = file_bytes(1000, 12);
  testing::FakeFiles files;
  TempDir dir;
  // Initialised from `dir`, so it must be declared after it. The folder is not created here:
  // download and import have to make it themselves.
  const fs::path models = dir / "data" / "models";
  const CancelFlag cancel = new_cancel_flag();
  Events events;
  std::size_t seen = 0;
};

TEST_F(Models, ListReportsRegularFilesOnly) {
  auto listed = list_models_state(models);
  ASSERT_EQ(listed.size(), 3u);
  // Listing must cope with a missing folder and must not create it.
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_FALSE(listed[0].installed);
  EXPECT_TRUE(listed[0].available);
  EXPECT_FALSE(listed[2].available);  // no url or digest yet

  // Neither a directory nor a link under the model's file name counts as installed, even when the
  // link leads to the right bytes.
  fs::create_directories(models / "a.gguf");
  write_bytes(dir / "elsewhere.gguf", b);
  fs::create_symlink(dir / "elsewhere.gguf", models / "b.gguf");
  listed = list_models_state(models);
  EXPECT_FALSE(listed[0].installed);
  EXPECT_FALSE(listed[1].installed);
  // This removes the link and not its target; writing without it would go through the link into
  // elsewhere.gguf.
  fs::remove(models / "b.gguf");
  write_bytes(models / "b.gguf", b);
  EXPECT_TRUE(list_models_state(models)[1].installed);
  const std::string reply = list_models(models);
  EXPECT_EQ(reply.substr(reply.find("{\"id\":\"c\"")),
            R"({"id":"c","label":"Model c","file":"c.gguf","url":"","sha256":"","bytes":0,"installed":false,"available":false}])");
}

TEST_F(Models, DownloadResumeCancelAndUnknown) {
  {
    SCOPED_TRACE("fresh");
    // ok() says only that the start was accepted; the outcome arrives later as an event.
    ASSERT_TRUE(download_model(events.emitter(), models, cancel, "a").ok());
    const auto got = events.until_end(seen);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().name, "model-done");
    EXPECT_EQ(got.back().payload, "\"a\"");
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_EQ(got[i].name, "model-progress");
      EXPECT_NE(got[i].payload.find("\"id\":\"a\""), std::string::npos);
      const auto done = number_at(got[i].payload, "done");
      // `last` starts at 0, so an event reporting no bytes, or the same count twice, fails here.
      EXPECT_GT(done, last);
      last = done;
      EXPECT_EQ(number_at(got[i].payload, "total"), a.size());
    }
    EXPECT_EQ(last, a.size());
    EXPECT_TRUE(list_models_state(models)[0].installed);
    EXPECT_EQ(sha256_hex(read_bytes(models / "a.gguf")), sha256_hex(a));
  }
  {
    SCOPED_TRACE("resumed");
    // The finished a.gguf from the step above is still in place, and a new download runs all the
    // same.
    const std::size_t partial = kMiB + 1;
    write_bytes(models / "a.gguf.part", a.substr(0, partial));
    ASSERT_TRUE(download_model(events.emitter(), models, cancel, "a").ok());
    const auto got = events.until_end(seen);
    ASSERT_GE(got.size(), 2u);
    EXPECT_GT(number_at(got.front().payload, "done"), partial);
    EXPECT_EQ(number_at(got.front().payload, "total"), a.size());
    EXPECT_EQ(got.back().name, "model-done");
    // The partial file holds offsets 0 to 1048576, so the request must start at 1048577.
    EXPECT_EQ(*files.requests().back().header("range"), "bytes=1048577-");
  }
  {
    SCOPED_TRACE("cancelled");
    fs::remove(models / "a.gguf");
    files.cloud().script("GET", "/a.gguf", files.whole("/a.gguf").stall_after(kMiB + 10));
    ASSERT_TRUE(download_model(events.emitter(), models, cancel, "a").ok());
    // Both waits are needed: one shows that the server has stopped midway, the other that a chunk
    // was reported, which the size check below relies on.
    ASSERT_TRUE(files.cloud().wait_for_stalls(1, 30s));
    ASSERT_TRUE(events.wait_for_progress(seen));
    cancel_download(cancel);
    const auto got = events.until_end(seen);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().name, "model-error");
    EXPECT_EQ(got.back().payload, "\"cancelled\"");
    // Every chunk reported is kept.
    EXPECT_EQ(fs::file_size(models / "a.gguf.part"), number_at(got[got.size() - 2].payload, "done"));
    EXPECT_FALSE(list_models_state(models)[0].installed);
  }
  {
    SCOPED_TRACE("not published");
    ASSERT_TRUE(download_model(events.emitter(), models, cancel, "c").ok());
    const auto got = events.until_end(seen);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "\"this model has not been published yet\"");
  }
  // Ids are case-sensitive, and an unknown one is refused in the result itself.
  EXPECT_EQ(download_model(events.emitter(), models, cancel, "A").error(), "unknown model");
  EXPECT_EQ(delete_model(models, "nope").error(), "unknown model");
}

// A throw inside the download's worker ends it with one "model-error"
// carrying its text, and the model is free again.
TEST_F(Models, AThrowInTheWorkerEndsWithOneError) {
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  EmitEvent inner = events.emitter();
  EmitEvent throwing = [inner, thrown](std::string_view name, std::string_view payload) {
    // exchange returns the old value, so only the first progress event throws. The flag is shared,
    // so copies of the callable agree on it, and the later error event gets through.
    if (name == "model-progress" && !thrown->exchange(true)) throw std::runtime_error("the page went away");
    inner(name, payload);
  };
  ASSERT_TRUE(download_model(throwing, models, cancel, "a").ok());
  const auto got = events.until_end(seen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "model-error");
  EXPECT_EQ(got[0].payload, "\"the model download failed: the page went away\"");
  // A start on a model still held also returns ok but does nothing, so only the "model-done" event
  // proves that it was freed.
  ASSERT_TRUE(download_model(events.emitter(), models, cancel, "a").ok());
  EXPECT_EQ(events.until_end(seen).back().name, "model-done");
}

TEST_F(Models, OneWriterPerPartialFile) {
  files.cloud().script("GET", "/a.gguf", files.whole("/a.gguf").stall_after(1000));
  ASSERT_TRUE(download_model(events.emitter(), models, cancel, "a").ok());
  ASSERT_TRUE(files.cloud().wait_for_stalls(1, 30s));
  // A second start answers null and starts nothing: the running download goes on.
  ASSERT_TRUE(download_model(events.emitter(), models, cancel, "a").ok());
  write_bytes(dir / "copy.bin", a);
  // The copy has the right contents, so the running download is the only reason for the refusal.
  auto refused = import_model(dir / "copy.bin", models);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "this model is already being downloaded");
  files.cloud().release_stalls();
  const auto got = events.until_end(seen);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().name, "model-done") << got.back().payload;
  EXPECT_EQ(gets_of("/a.gguf"), 1u);
  // Once it ended, the model is free again.
  EXPECT_EQ(import_model(dir / "copy.bin", models).value_or("failed"), "a");
}

TEST_F(Models, DeleteAndImport) {
  EXPECT_TRUE(delete_model(models, "a").ok());  // nothing there
  fs::create_directories(models / "a.gguf");
  write_bytes(models / "a.gguf" / "inside", "x");
  write_bytes(models / "a.gguf.part", "partial");
  // Error 39 is Linux's code for a directory that is not empty. The failed delete must leave the
  // partial file alone.
  EXPECT_EQ(delete_model(models, "a").error(), "Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(models / "a.gguf.part"));
  fs::remove_all(models / "a.gguf");
  EXPECT_TRUE(delete_model(models, "a").ok());
  EXPECT_FALSE(fs::exists(models / "a.gguf.part"));

  {
    SCOPED_TRACE("a renamed copy");
    write_bytes(dir / "whatever.name", b);
    EXPECT_EQ(import_model(dir / "whatever.name", models).value_or("failed"), "b");
    EXPECT_EQ(read_bytes(models / "b.gguf"), b);
    EXPECT_EQ(read_bytes(dir / "whatever.name"), b);
    EXPECT_FALSE(fs::exists(models / "b.gguf.part"));
    EXPECT_TRUE(delete_model(models, "b").ok());
    EXPECT_FALSE(fs::exists(models / "b.gguf"));
  }
  {
    SCOPED_TRACE("another file");
    write_bytes(dir / "other.gguf", "not a model");
    EXPECT_EQ(import_model(dir / "other.gguf", models).error(),
              "this file is not a known Orvek Quorel model (checksum " + sha256_hex("not a model") + ")");
    EXPECT_FALSE(fs::exists(models / "a.gguf.part"));
    EXPECT_EQ(import_model(dir / "missing", models).error(), "No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("the partial file itself");
    // The source is the very path an import writes to, so copying it over itself would destroy the
    // data. It has to end up as the model file instead.
    write_bytes(models / "a.gguf.part", a);
    EXPECT_EQ(import_model(models / "a.gguf.part", models).value_or("failed"), "a");
    EXPECT_EQ(sha256_hex(read_bytes(models / "a.gguf")), sha256_hex(a));
    EXPECT_FALSE(fs::exists(models / "a.gguf.part"));
  }
}

TEST_F(Models, ImportHoldsItsModelAndCopiesWhatItChecked) {
  write_bytes(dir / "copy.bin", b);
  std::vector<std::string> refusals;
  // This step runs on the importing thread, after the check and before the copy. The inner import
  // must be refused before it gets this far, or it would enter the step again.
  set_import_step_for_tests([&] {
    // While the import runs, the model is taken.
    refusals.push_back(download_model(events.emitter(), models, cancel, "b").error());
    refusals.push_back(import_model(dir / "copy.bin", models).error());
    // The source changes between its check and its copy.
    write_bytes(dir / "copy.bin", b + "tail");
  });
  auto changed = import_model(dir / "copy.bin", models);
  ASSERT_FALSE(changed.ok());
  // The checksum named is that of the changed contents, so the copied bytes are hashed again and
  // not taken on the strength of the first check.
  EXPECT_EQ(changed.error(),
            "this file is not a known Orvek Quorel model (checksum " + sha256_hex(b + "tail") + ")");
  EXPECT_EQ(refusals, (std::vector<std::string>{"this model is being imported right now",
                                                "this model is being imported right now"}));
  EXPECT_FALSE(fs::exists(models / "b.gguf.part"));
  EXPECT_FALSE(fs::exists(models / "b.gguf"));
  EXPECT_EQ(gets_of("/b.gguf"), 0u);
  // Left in place, the step would change the source again and the last import would fail too.
  set_import_step_for_tests({});
  write_bytes(dir / "copy.bin", b);
  EXPECT_EQ(import_model(dir / "copy.bin", models).value_or("failed"), "b");
}

TEST(BuiltInModelsManifest, ParsesStrictlyWithTheBuildsValues) {
  auto parsed = parse_models_manifest(built_in_models_manifest_text());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->default_id, "quorel-am-q5_k");
  // This sees the built-in manifest only while no test text is set, which is why the fixture
  // clears its own.
  EXPECT_EQ(models_manifest().default_id, "quorel-am-q5_k");
  ASSERT_EQ(parsed->models.size(), 2u);
  const auto& q5 = parsed->models[0];
  const auto& q8 = parsed->models[1];
  EXPECT_EQ(q5.id, "quorel-am-q5_k");
  EXPECT_EQ(q5.label, "Orvek Quorel (Amharic), 5-bit: recommended");
  EXPECT_EQ(q5.file, "orvek-quorel-rnnt-q5_k.gguf");
  EXPECT_EQ(q5.bytes, 499136448u);
  EXPECT_EQ(q8.id, "quorel-am-q8_0");
  EXPECT_EQ(q8.label, "Orvek Quorel (Amharic), 8-bit");
  EXPECT_EQ(q8.file, "orvek-quorel-rnnt-q8_0.gguf");
  EXPECT_EQ(q8.bytes, 719788416u);

  // The first group is the 40-digit revision, the second the file name, which must equal the
  // entry's `file`.
  const std::regex url_shape("https://[a-z0-9.-]+/[A-Za-z0-9._-]+/[A-Za-z0-9._-]+/resolve/([0-9a-f]{40})/mobile/(.+)");
  std::set<std::string> revisions;
  for (const auto& entry : parsed->models) {
    SCOPED_TRACE(entry.id);
    if (!entry.url.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(entry.url, m, url_shape)) << entry.url;
      revisions.insert(m[1]);
      EXPECT_EQ(m[2], entry.file);
    }
    if (!entry.sha256.empty()) {
      EXPECT_TRUE(std::regex_match(entry.sha256, std::regex("[0-9a-f]{64}")));
    }
    // Unpublished values: listed, not downloadable.
    EXPECT_EQ(is_downloadable(entry), !entry.url.empty() && !entry.sha256.empty());
  }
  // Published models must share one revision; with no urls the set is empty, which also passes.
  // The next check wants both urls filled in or neither.
  EXPECT_LE(revisions.size(), 1u);
  EXPECT_EQ(parsed->models[0].url.empty(), parsed->models[1].url.empty());

  // The strict reader: a missing key of an entry fails.
  EXPECT_FALSE(parse_models_manifest(R"({"default":"x","models":[{"id":"x"}]})").ok());
}

}  // namespace
}  // namespace orvek
