// The folder queue driven one tick at a time on a real service (job table,
// worker, fake backend) and real folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/writers.h"
#include "service/folder.h"
#include "tests/service/service_support.h"

namespace orvek::service_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a FolderQueue by hand: nothing happens in the folders until a test calls tick() or
// recover(), while the service's worker runs jobs on its own. Tests therefore hold the worker at a
// chosen part call when they need a job to stay queued.
class FolderQueueTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    tone_ = make_tone(dir_ / "tone.wav").string();
    fake_ = part_fake();
    service_ = start(provider_for(fake_));
    ASSERT_TRUE(service_.state.job_table);
    base_ = dir_ / "jobs";
    // The queue is built directly here, without start_folder_queue, so the fixture has to make the
    // folders itself.
    for (const char* sub : {"inbox", "out", "active"}) fsys::create_directories(base_ / sub);
    queue_ = std::make_unique<FolderQueue>(service_.state, base_);
  }
  void TearDown() override {
    // Comes before the base class takes the service down, so that the worker is not left standing
    // in a held call. crowd_out has already released call 0, so that call is released a second
    // time here.
    for (std::size_t call : held_) fake_->release_part(call);
    ServiceFixture::TearDown();
  }

  fsys::path inbox(const std::string& name) const { return base_ / "inbox" / name; }
  fsys::path out(const std::string& name) const { return base_ / "out" / name; }
  fsys::path active(const std::string& name) const { return base_ / "active" / name; }
  void drop(const std::string& name, std::string_view text) const { write_bytes(inbox(name), text); }
  std::string request() const { return request_json({tone_}); }
  std::optional<JobView> status(const std::string& id) const { return read_status_file(out(id + ".status.json")); }
  static bool present(const fsys::path& p) {
    std::error_code ec;
    // symlink_status looks at the name itself and not at what it points to, so a link counts as
    // present even when its target is gone.
    return fsys::exists(fsys::symlink_status(p, ec));
  }
  std::vector<std::string> out_names() const {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(base_ / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Keeps the worker busy on a job of its own at part call `call`, so the
  // folder's jobs stay queued until `release_part`.
  void hold_worker(std::size_t call = 0) {
    fake_->hold_part(call, testing::PartPoint::Entry, true);
    held_.push_back(call);
    NewJob job;
    job.media.push_back(MediaItem{tone_, 0.0, 0.0, std::nullopt});
    // Submitted straight to the job table, so the folder queue does not track it and it adds
    // nothing to the out folder that out_names() lists.
    ASSERT_TRUE(submit_job(service_.state, "blocker-" + std::to_string(call), job).ok());
    // Only once the blocker stands in its call is it certain that this call number is taken and
    // that later jobs line up behind it.
    ASSERT_TRUE(fake_->wait_until_held(call, 20s));
  }

  // Runs the folder job `id` to its end, then submits 51 more jobs (held at
  // the worker) so that the history rule drops it before the next tick.
  std::vector<std::string> crowd_out(const std::string& id) {
    std::vector<std::string> ids;
    // Each job here makes one part call, so the numbers follow the order of submission: 0 is the
    // blocker, 1 the folder job, 2 the first job of the crowd.
    hold_worker(0);
    drop(id + ".json", request());
    // The only tick in this helper: it accepts the request. The job then ends without the queue
    // having had a turn to write its files, which is the state the callers need.
    queue_->tick();
    fake_->release_part(0);
    EXPECT_TRUE(reaches_state(id, JobState::Done));
    // Set before the crowd is submitted, so its first job stops at the worker and the other 50
    // wait behind it.
    fake_->hold_part(2, testing::PartPoint::Entry, true);
    held_.push_back(2);
    NewJob job;
    job.media.push_back(MediaItem{tone_, 0.0, 0.0, std::nullopt});
    for (int i = 0; i < 51; ++i) {
      // Starting at 1000 gives the ids one length, crowd-1000 to crowd-1050, which is long enough
      // for the id rule.
      ids.push_back("crowd-" + std::to_string(1000 + i));
      EXPECT_TRUE(submit_job(service_.state, ids.back(), job).ok());
    }
    // Dropped once the table has told its end observers.
    EXPECT_TRUE(eventually([&] { return !job_status(service_.state, id); }));
    return ids;
  }

  bool reaches_state(const std::string& id, JobState state) const {
    // Asks the job table and not the status file, so it sees a state that no tick has written out
    // yet, and it makes no tick itself.
    return eventually([&] {
      auto s = job_status(service_.state, id);
      return s && s->view.state == state;
    });
  }

  // A valid request padded with trailing blanks to exactly `size` bytes.
  std::string padded(std::size_t size) const {
    std::string text = request();
    // Blanks after the value are still valid JSON, so only the size can decide the outcome. A size
    // below the request's own length would cut the text instead.
    text.resize(size, ' ');
    return text;
  }

  TempDir dir_;
  std::string tone_;
  std::shared_ptr<testing::FakeBackend> fake_;
  ServiceHandle service_;
  fsys::path base_;
  // Declared after service_ and dir_, so it is destroyed before the service it was built from and
  // before the folders it works in.
  std::unique_ptr<FolderQueue> queue_;
  std::vector<std::size_t> held_;
};

TEST_F(FolderQueueTest, FileNamesDecideWhatIsReadAndWhatIsLeftAlone) {
  // With the worker busy an accepted request stays Queued, so the state checked below does not
  // depend on timing.
  hold_worker();
  const std::string id64(64, 'a');
  // Two rules meet here. The ending, in exact lower case, decides whether the queue touches a file
  // at all; then the part before it must be a valid id, or the file is deleted without an answer.
  // A name that is not valid UTF-8 is left alone although it ends in ".json", while the valid
  // UTF-8 of "caf\xc3\xa9-0001" is only a bad id and is deleted.
  struct Case {
    std::string name;
    bool kept;      // left untouched in inbox
    bool accepted;  // else deleted without a status file
  };
  const Case cases[] = {
      {"seven77.json", false, false},
      {"with.dot1.json", false, false},
      {"with space.json", false, false},
      {"caf\xc3\xa9-0001.json", false, false},
      {std::string(65, 'b') + ".json", false, false},
      {"short.cancel", false, false},
      {"request-01.txt", true, false},
      {"request-02", true, false},
      {"request-03.json.part", true, false},
      {"request-04.JSON", true, false},
      {".json", true, false},
      {"bad\xff-name-05.json", true, false},
      {id64 + ".json", false, true},
      {"Req_uest-06.json", false, true},
  };
  for (const Case& c : cases) drop(c.name, request());
  queue_->tick();

  std::vector<std::string> expected_out;
  for (const Case& c : cases) {
    EXPECT_EQ(present(inbox(c.name)), c.kept) << c.name;
    if (!c.accepted) continue;
    // Cuts the five characters of ".json"; the accepted rows all end in it.
    const std::string id = c.name.substr(0, c.name.size() - 5);
    expected_out.push_back(id + ".status.json");
    auto s = status(id);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->state, JobState::Queued) << c.name;
    EXPECT_EQ(file_text(active(id + ".json")), request()) << c.name;
  }
  std::sort(expected_out.begin(), expected_out.end());
  // The full list is compared, so a status file written for a deleted or ignored name would fail
  // the test.
  EXPECT_EQ(out_names(), expected_out);
}

TEST_F(FolderQueueTest, ARequestIsReadUpToFiveTimes) {
  hold_worker();
  struct Case {
    std::string id;
    int valid_at;  // the read at which the file becomes valid; 0: never
  };
  const Case cases[] = {{"later-002", 2}, {"later-005", 5}, {"never-ok1", 0}};
  for (const Case& c : cases) drop(c.id + ".json", "{\"media\": [");
  // The sixth round comes after the last decision and shows that a further tick changes nothing.
  for (int read = 1; read <= 6; ++read) {
    for (const Case& c : cases) {
      // Rewritten just before the tick that counts: later-005 has failed four reads and is still
      // accepted at its fifth.
      if (c.valid_at == read) drop(c.id + ".json", request());
    }
    queue_->tick();
    for (const Case& c : cases) {
      // The read from which the outcome must be visible: 2 for later-002, 5 for later-005, and 5
      // for never-ok1, where the last allowed read turns into a refusal.
      const bool decided = read >= (c.valid_at != 0 ? c.valid_at : 5);
      SCOPED_TRACE(c.id + " after read " + std::to_string(read));
      // Until the decision the file stays in the inbox and has no status, so a panel cannot take a
      // slow write for a refusal.
      EXPECT_EQ(present(inbox(c.id + ".json")), !decided);
      auto s = status(c.id);
      ASSERT_EQ(s.has_value(), decided);
      if (!decided) continue;
      if (c.valid_at != 0) {
        EXPECT_EQ(s->state, JobState::Queued);
        EXPECT_TRUE(queue_->is_tracked(c.id));
      } else {
        EXPECT_EQ(s->state, JobState::Failed);
        EXPECT_EQ(s->error, std::string(kNotJsonText));
      }
    }
  }
}

TEST_F(FolderQueueTest, RequestsAreAcceptedOrRefusedWithTheirReason) {
  hold_worker();
  struct Case {
    std::string id;
    std::string text;
    std::chrono::seconds age;
    std::string error;  // empty: accepted
  };
  const std::string stale(kStaleRequestText);
  const std::string too_large(kTooLargeText);
  // All rows are decided in one tick. stale-bad1 shows that age is judged before content: as mere
  // bad JSON it would still be waiting for more reads. A negative age sets the file time in the
  // future, which is not stale. The seconds literal makes the 400-year product 64 bits wide; its
  // 12,614,400,000 seconds would not fit in 32.
  const Case cases[] = {
      {"stale-0001", request(), 120s, stale},
      {"stale-bad1", "not json at all", 120s, stale},
      {"fresh-0001", request(), 30s, ""},
      {"future-001", request(), -3600s, ""},
      // Beyond what the clock's nanoseconds hold (past 2262): still the future.
      {"future-400", request(), -400 * 365 * 86400s, ""},
      {"relative-1", request_json({"rel/tone.wav"}), 0s, "not a readable file: rel/tone.wav"},
      {"no-media-1", R"({"media": []})", 0s, "media must have 1 to 500 items"},
      {"exact-size", padded(kMaxRequestFileBytes), 0s, ""},
      {"one-over-1", padded(kMaxRequestFileBytes + 1), 0s, too_large},
      {"three-mb-1", padded(3 * 1024 * 1024), 0s, too_large},
  };
  for (const Case& c : cases) {
    drop(c.id + ".json", c.text);
    // Has to follow the write, which sets the file time to now.
    if (c.age != 0s) set_age(inbox(c.id + ".json"), c.age);
  }
  queue_->tick();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_FALSE(present(inbox(c.id + ".json")));
    auto s = status(c.id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, c.id);
    if (c.error.empty()) {
      EXPECT_EQ(s->state, JobState::Queued);
      // Holds for exact-size too, whose inbox file was padded: the saved copy carries the request
      // without the trailing blanks.
      EXPECT_EQ(file_text(active(c.id + ".json")), request());
      EXPECT_TRUE(queue_->is_tracked(c.id));
    } else {
      EXPECT_EQ(status_json(*s), status_json(failed_view(c.id, c.error)));
      EXPECT_FALSE(present(active(c.id + ".json")));
      EXPECT_FALSE(queue_->is_tracked(c.id));
      // A refused request never reached the job table, so its status file is the only trace of it.
      EXPECT_FALSE(job_status(service_.state, c.id));
    }
  }
}

TEST_F(FolderQueueTest, ADoneJobGetsItsCaptionsAndAFailedOneOnlyItsStatus) {
  testing::FakeAnswer words;
  words.words = std::vector<Word>{{"one", 0.1, 0.3, std::nullopt},
                                  {"two", 0.35, 0.6, std::nullopt},
                                  {"three", 0.65, 0.9, std::nullopt}};
  // Answers are bound to part call numbers, not to jobs: call 0 belongs to whichever job runs
  // first. The order of the two drops below therefore matters.
  fake_->script_part(0, words);
  testing::FakeAnswer broken;
  broken.error = EngineError::transcription_failed("the fake refused");
  fake_->script_part(1, broken);

  drop("captions-1.json", request());
  queue_->tick();  // accepted first, so the two jobs run in this order
  drop("fails-0001.json", request());
  ASSERT_TRUE(eventually([&] {
    // No thread drives the queue here, so the wait itself has to tick. The ticks accept the second
    // request and later write out both results.
    queue_->tick();
    return !queue_->is_tracked("captions-1") && !queue_->is_tracked("fails-0001");
  }));

  auto done = status("captions-1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::Done);
  auto job = job_status(service_.state, "captions-1");
  ASSERT_TRUE(job && job->result);
  const std::vector<Cue>& cues = job->result->cues;
  ASSERT_FALSE(cues.empty());
  EXPECT_EQ(file_text(out("captions-1.srt")), write_srt(cues));
  EXPECT_EQ(file_text(out("captions-1.vtt")), write_vtt(cues, true));
  // An inline time tag inside a cue: the VTT file carries the word times, which is what the true
  // passed to write_vtt asks for.
  EXPECT_THAT(*file_text(out("captions-1.vtt")), HasSubstr("<00:"));
  EXPECT_EQ(file_text(out("captions-1.json")), write_json(cues));
  // Compares bytes with the table's own view, so the file may not lag behind or leave out a field.
  EXPECT_EQ(file_text(out("captions-1.status.json")), status_json(job->view));
  EXPECT_FALSE(present(active("captions-1.json")));

  auto failed = status("fails-0001");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, JobState::Failed);
  EXPECT_THAT(failed->error.value_or(""), HasSubstr("the fake refused"));
  EXPECT_FALSE(present(active("fails-0001.json")));
  EXPECT_THAT(out_names(), ::testing::ElementsAre("captions-1.json", "captions-1.srt", "captions-1.status.json",
                                                  "captions-1.vtt", "fails-0001.status.json"));
}

TEST_F(FolderQueueTest, CancelFilesCancelFolderAndHttpJobs) {
  hold_worker();
  NewJob job;
  job.media.push_back(MediaItem{tone_, 0.0, 0.0, std::nullopt});
  // Sixteen characters that also pass the folder's id rule, so a cancel file can name this job
  // although it did not come from the folder.
  const std::string http_id = "0123456789abcdef";
  ASSERT_TRUE(submit_job(service_.state, http_id, job).ok());

  // Request and cancel arrive before the same tick. The request has to be handled first, or the
  // cancel would find no job and be thrown away while the job ran on.
  drop("together-1.json", request());
  drop("together-1.cancel", "");
  drop(http_id + ".cancel", "");
  // What a cancel file contains does not matter, here some text and above nothing; the name alone
  // carries the order. One for an unknown id is simply deleted.
  drop("unknown-0001.cancel", "anything");
  queue_->tick();

  auto s = status("together-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Cancelled);
  EXPECT_EQ(s->message, "Cancelled");
  EXPECT_FALSE(present(active("together-1.json")));
  EXPECT_FALSE(queue_->is_tracked("together-1"));
  EXPECT_EQ(job_status(service_.state, http_id)->view.state, JobState::Cancelled);
  EXPECT_FALSE(job_status(service_.state, "unknown-0001"));
  for (const char* name : {"together-1.json", "together-1.cancel", "0123456789abcdef.cancel", "unknown-0001.cancel"}) {
    EXPECT_FALSE(present(inbox(name))) << name;
  }
  // Only the folder's own job has files; the HTTP job never gets any.
  EXPECT_THAT(out_names(), ::testing::ElementsAre("together-1.status.json"));
}

TEST_F(FolderQueueTest, ACancelWaitsUntilItsRequestIsDecided) {
  hold_worker();
  drop("pending-01.json", "{");
  drop("pending-01.cancel", "");
  drop("refused-01.json", "{");
  drop("refused-01.cancel", "");
  // The first read of both requests fails. Deleting the cancels now would lose them, since neither
  // id has a job yet.
  queue_->tick();
  EXPECT_TRUE(present(inbox("pending-01.cancel")));
  EXPECT_TRUE(present(inbox("refused-01.cancel")));

  drop("pending-01.json", request());  // complete at the second read
  queue_->tick();
  EXPECT_FALSE(present(inbox("pending-01.cancel")));
  auto s = status("pending-01");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Cancelled);
  EXPECT_EQ(job_status(service_.state, "pending-01")->view.state, JobState::Cancelled);

  // Reads 1 and 2 were the ticks above, so these three bring refused-01 to its limit of five.
  for (int read = 3; read <= 5; ++read) {
    EXPECT_TRUE(present(inbox("refused-01.cancel"))) << "before read " << read;
    queue_->tick();
  }
  // Refused at its fifth read; the cancel then finds no job and goes.
  EXPECT_FALSE(present(inbox("refused-01.json")));
  EXPECT_FALSE(present(inbox("refused-01.cancel")));
  EXPECT_EQ(status("refused-01")->error, std::string(kNotJsonText));
}

TEST_F(FolderQueueTest, AVanishedRequestLeavesNoCountBehind) {
  drop("vanish-001.json", "{");
  // Four failed reads, one short of the limit.
  for (int i = 0; i < 4; ++i) queue_->tick();
  fsys::remove(inbox("vanish-001.json"));
  // A tick that no longer finds the file has to forget its count.
  queue_->tick();
  EXPECT_FALSE(status("vanish-001"));

  drop("vanish-001.json", "{");
  // The new file gets its own five reads. With the old count of four kept, the first tick here
  // would already refuse it.
  for (int read = 1; read <= 4; ++read) {
    queue_->tick();
    EXPECT_TRUE(present(inbox("vanish-001.json"))) << "read " << read;
    EXPECT_FALSE(status("vanish-001")) << "read " << read;
  }
  queue_->tick();
  EXPECT_FALSE(present(inbox("vanish-001.json")));
  EXPECT_EQ(status("vanish-001")->error, std::string(kNotJsonText));
}

TEST_F(FolderQueueTest, FilesThatAreNotRegularAreRefusedAtOnceUnread) {
  // Opening a FIFO for reading normally blocks until someone writes, so a queue that tried to read
  // this one would hang the tick and the test with it.
  ASSERT_EQ(::mkfifo(inbox("fifo-req-01.json").c_str(), 0644), 0);
  // A link to a device: its size says 0, reading it would never end, and
  // its time is the device's, which says nothing about the request's age.
  fsys::create_symlink("/dev/zero", inbox("zero-req-01.json"));
  fsys::create_directory(inbox("fold-req-01.json"));
  drop("beside-001.json", request());
  queue_->tick();
  ASSERT_TRUE(status("beside-001"));
  // The worker is not held in this test, so the job may be queued, running or done by now; only a
  // failure would be wrong.
  EXPECT_NE(status("beside-001")->state, JobState::Failed);
  for (const char* id : {"fifo-req-01", "zero-req-01", "fold-req-01"}) {
    SCOPED_TRACE(id);
    const fsys::path path = inbox(std::string(id) + ".json");
    // For zero-req-01 this means that the link itself is gone, as present() does not follow it.
    EXPECT_FALSE(present(path));
    ASSERT_TRUE(status(id));
    EXPECT_EQ(status_json(*status(id)), status_json(failed_view(id, std::string(kNotAFileText) + path.string())));
    EXPECT_FALSE(job_status(service_.state, id));
  }
}

// A link (or a file) in the place of one of the queue's folders: a user's
// folder behind it must keep every file.
TEST_F(FolderQueueTest, ALinkOrAFileInPlaceOfAQueueFolderStopsTheQueueAndKeepsEveryFile) {
  TempDir user;
  // Each name would be lost or changed by some part of the queue if it followed the link:
  // draft.json has too short an id, the two long ids would be taken as requests, and notes.txt,
  // made three days old below, would fall to the sweep of old output.
  const std::vector<std::string> names = {"holiday.jpg", "notes.txt", "draft.json", "saved-0001.json",
                                          "req-00001.json"};
  for (const char* sub : {"inbox", "active", "out"}) {
    SCOPED_TRACE(sub);
    const fsys::path mine = user / sub;
    fsys::create_directories(mine);
    for (const std::string& n : names) write_bytes(mine / n, n == "holiday.jpg" ? "jpeg" : request());
    set_age(mine / "notes.txt", 3 * 86400s);
    fsys::remove_all(base_ / sub);
    fsys::create_directory_symlink(mine, base_ / sub);
    // A fresh queue for each folder, because one that has stopped could not show what the next
    // replacement does.
    FolderQueue queue(service_.state, base_);
    // Both ways in are tried, recovery at start-up and ordinary ticks, since each of them reads
    // and deletes files.
    queue.recover();
    queue.tick();
    queue.tick();
    EXPECT_TRUE(queue.stopped());
    for (const std::string& n : names) EXPECT_TRUE(present(mine / n)) << n;
    // The count catches what the names above cannot: a status file or saved copy written into the
    // user's folder.
    EXPECT_EQ(std::distance(fsys::directory_iterator(mine), fsys::directory_iterator()),
              static_cast<std::ptrdiff_t>(names.size()));
    EXPECT_FALSE(job_status(service_.state, "saved-0001"));
    EXPECT_FALSE(job_status(service_.state, "req-00001"));
    // Removes only the link, not the folder behind it. The real folder then comes back, so each
    // round has exactly one thing out of place.
    fsys::remove(base_ / sub);
    fsys::create_directory(base_ / sub);
  }
  // A file where a folder belongs stops it too; a start refuses both.
  fsys::remove(base_ / "active");
  write_bytes(base_ / "active", "");
  FolderQueue queue(service_.state, base_);
  queue.tick();
  EXPECT_TRUE(queue.stopped());
  // Reported at the start as an error, where a queue that is already running can only stop.
  auto refused = start_folder_queue(service_.state, base_);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("not a folder"));
  fsys::remove(base_ / "active");
  fsys::create_directory_symlink(user.path(), base_ / "active");
  refused = start_folder_queue(service_.state, base_);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("a link"));
  // The check given by the program stops it as well.
  fsys::remove(base_ / "active");
  fsys::create_directory(base_ / "active");
  drop("checked-01.json", request());
  // The folders are all in order here; the callback's false alone has to stop the queue, before it
  // takes the waiting request.
  FolderQueue checked(service_.state, base_, [] { return false; });
  checked.tick();
  EXPECT_TRUE(checked.stopped());
  EXPECT_TRUE(present(inbox("checked-01.json")));
}

TEST_F(FolderQueueTest, RefusedCopiesOfATrackedIdLeaveItsStatusAlone) {
  hold_worker();
  drop("tracked-01.json", request());
  queue_->tick();
  // The status is kept as bytes, so even a rewrite with the same state but another message would
  // show.
  const auto before = file_text(out("tracked-01.status.json"));
  ASSERT_TRUE(before);
  ASSERT_EQ(status("tracked-01")->state, JobState::Queued);

  struct Case {
    const char* name;
    std::string text;
    std::chrono::seconds age;
  };
  // One row for each way a request can be refused, as the status of a running job must survive all
  // of them. For an untracked id each would write a failed status.
  const Case cases[] = {
      {"the same request again", request(), 0s},
      {"stale", request(), 120s},
      {"too large", padded(3 * 1024 * 1024), 0s},
      {"never valid JSON", "{", 0s},
  };
  for (const Case& c : cases) {
    drop("tracked-01.json", c.text);
    if (c.age != 0s) set_age(inbox("tracked-01.json"), c.age);
    // Bad JSON needs all five reads before it is refused; the other rows are gone after the first,
    // which ends the loop early.
    for (int read = 0; read < 5 && present(inbox("tracked-01.json")); ++read) queue_->tick();
    EXPECT_FALSE(present(inbox("tracked-01.json"))) << c.name;
    EXPECT_EQ(file_text(out("tracked-01.status.json")), before) << c.name;
    EXPECT_TRUE(queue_->is_tracked("tracked-01")) << c.name;
  }

  // An id that the folder does not track gets the refusal: it is that
  // panel's only answer.
  NewJob job;
  job.media.push_back(MediaItem{tone_, 0.0, 0.0, std::nullopt});
  ASSERT_TRUE(submit_job(service_.state, "httpjob000000001", job).ok());
  // The id is taken in the job table but not tracked by the folder, so the refusal has no folder
  // job's status to overwrite.
  drop("httpjob000000001.json", request());
  queue_->tick();
  EXPECT_EQ(status("httpjob000000001")->error, "job httpjob000000001 already exists");

  // At start-up: the inbox copy of a request that was resubmitted from active.
  const fsys::path other = dir_ / "other";
  for (const char* sub : {"inbox", "out", "active"}) fsys::create_directories(other / sub);
  write_bytes(other / "active" / "restart-01.json", request());
  write_bytes(other / "inbox" / "restart-01.json", request());
  // Works on a folder tree of its own, so that recovery meets only these two files and not the
  // copies left by the cases above.
  FolderQueue restarted(service_.state, other);
  // Recovery has to run before the first tick: it claims the id from the saved copy, and the inbox
  // file then counts as a repeat of a tracked id and is dropped without a word.
  restarted.recover();
  restarted.tick();
  EXPECT_FALSE(present(other / "inbox" / "restart-01.json"));
  auto s = read_status_file(other / "out" / "restart-01.status.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Queued);
  EXPECT_FALSE(s->error);
}

// Runs the folder job `id` to its end, then submits 51 more jobs (held at the
// worker) so that the history rule drops it before the next tick.
TEST_F(FolderQueueTest, AJobThatLeavesTheTableBeforeATickStillGetsItsFiles) {
  const std::vector<std::string> ids = crowd_out("history-01");
  // The table has already forgotten the job at this tick, so its state and captions cannot come
  // from job_status any more; the queue must have kept them from the moment the job ended.
  queue_->tick();
  auto s = status("history-01");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Done);
  for (const char* ext : {".srt", ".vtt", ".json"}) EXPECT_TRUE(present(out("history-01" + std::string(ext)))) << ext;
  EXPECT_FALSE(present(active("history-01.json")));
  EXPECT_FALSE(queue_->is_tracked("history-01"));
  // The crowd is cancelled so that its jobs do not all run once TearDown releases the worker.
  for (const std::string& id : ids) cancel_job(service_.state, id);
}

TEST_F(FolderQueueTest, ANewRequestUnderTheIdOfADroppedJobIsANewJob) {
  const std::vector<std::string> ids = crowd_out("reused-001");
  // Before the tick that would see the old job's end, the panel reuses its id.
  drop("reused-001.json", request());
  // One tick with two duties in a fixed order: first write out the old job's end, then accept the
  // new request. The other way round, the old "done" would land on the new job's status and its
  // saved copy would be removed.
  queue_->tick();
  for (const char* ext : {".srt", ".vtt", ".json"}) EXPECT_TRUE(present(out("reused-001" + std::string(ext)))) << ext;
  auto s = status("reused-001");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Queued);  // the new job's, not the old "done"
  EXPECT_TRUE(queue_->is_tracked("reused-001"));
  EXPECT_TRUE(present(active("reused-001.json")));

  // Shows that the id now follows the new job: its end, and not the old one's, is what the next
  // tick writes.
  cancel_job(service_.state, "reused-001");
  queue_->tick();
  s = status("reused-001");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, JobState::Cancelled);
  EXPECT_FALSE(present(active("reused-001.json")));
  for (const std::string& id : ids) cancel_job(service_.state, id);
}

TEST_F(FolderQueueTest, CaptionWritesAreRetriedThenTheJobFailsWithTheWriteError) {
  hold_worker(0);
  struct Case {
    std::string id;
    int fixed_after;  // failed tries before the obstacle goes; 0: it stays
  };
  const Case cases[] = {{"fixed-0001", 2}, {"blocked-01", 0}};
  for (const Case& c : cases) {
    drop(c.id + ".json", request());
    // A rename cannot put a file over a folder, so this blocks the .srt write whatever rights the
    // test runs with.
    fsys::create_directory(out(c.id + ".srt"));  // a folder where the file should go
  }
  queue_->tick();
  fake_->release_part(0);
  // Both jobs must have ended before the first counted tick, so that tick 1 is the first write
  // attempt for each.
  for (const Case& c : cases) ASSERT_TRUE(reaches_state(c.id, JobState::Done)) << c.id;

  for (int tick = 1; tick <= 6; ++tick) {
    for (const Case& c : cases) {
      // With fixed_after 2 the folder goes just before tick 3: two attempts fail and the third
      // succeeds. The row relies on kOutputWriteAttempts being at least 3.
      if (c.fixed_after != 0 && tick == c.fixed_after + 1) fsys::remove(out(c.id + ".srt"));
    }
    queue_->tick();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id + " after tick " + std::to_string(tick));
      auto s = status(c.id);
      ASSERT_TRUE(s);
      if (c.fixed_after != 0 && tick > c.fixed_after) {
        EXPECT_EQ(s->state, JobState::Done);
        EXPECT_TRUE(fsys::is_regular_file(out(c.id + ".srt")));
        EXPECT_FALSE(queue_->is_tracked(c.id));
      } else if (c.fixed_after == 0 && tick >= static_cast<int>(kOutputWriteAttempts)) {
        EXPECT_EQ(s->state, JobState::Failed);
        EXPECT_THAT(s->error.value_or(""), StartsWith("the caption files could not be written: "));
        // The system's own reason for the failed rename is passed on to the panel.
        EXPECT_THAT(s->error.value_or(""), HasSubstr("Is a directory"));
        EXPECT_FALSE(present(active(c.id + ".json")));
        EXPECT_FALSE(queue_->is_tracked(c.id));
      } else {
        // Never "done" before the captions are in place.
        EXPECT_EQ(s->state, JobState::Queued);
        // The job is done in the table, but the queue keeps it and its saved copy as long as a
        // further attempt is due; the status file still shows the last state written.
        EXPECT_TRUE(queue_->is_tracked(c.id));
        EXPECT_TRUE(present(active(c.id + ".json")));
      }
    }
  }
}

TEST_F(FolderQueueTest, TheSweepDeletesOutputOlderThanADay) {
  // The time is handed to tick(), so the test can move the sweep's clock forwards and back without
  // waiting. The file ages are set separately.
  const auto now = FolderQueue::Clock::now();
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool gone_at_first_tick;
  };
  const Case cases[] = {
      {"old-00001.srt", 2 * 86400s, true},
      {"old-00001.status.json", 86400s + 60s, true},
      {"young-0001.vtt", 3600s, false},
      {"future-001.json", -3600s, false},
      {"future-400.json", -400 * 365 * 86400s, false},
  };
  for (const Case& c : cases) {
    write_bytes(out(c.name), "x");
    set_age(out(c.name), c.age);
  }
  queue_->tick(now);
  for (const Case& c : cases) EXPECT_EQ(present(out(c.name)), !c.gone_at_first_tick) << c.name;

  // Old enough to go from here on, so only the sweep's schedule can keep it through the next two
  // ticks.
  set_age(out("young-0001.vtt"), 3 * 86400s);
  queue_->tick(now + 600s);  // not due yet
  EXPECT_TRUE(present(out("young-0001.vtt")));
  // The earlier time becomes the new starting point. Measured from the first sweep instead, the
  // next one would not come until the clock had caught up the whole hour.
  queue_->tick(now - 3600s);  // the clock went back: no sweep
  EXPECT_TRUE(present(out("young-0001.vtt")));
  // 601 seconds after the moved-back time, and so due, although it is still almost 50 minutes
  // before the first sweep.
  queue_->tick(now - 3600s + 601s);
  EXPECT_FALSE(present(out("young-0001.vtt")));
  EXPECT_TRUE(present(out("future-001.json")));
}

TEST_F(FolderQueueTest, SavedCopiesAreSubmittedAgainOrRefused) {
  hold_worker();
  const std::string unreadable(kUnreadableCopyText);
  struct Case {
    std::string name;
    std::string text;  // empty: a FIFO
    std::string error;  // empty: resubmitted; "-": deleted without a status
  };
  // A saved copy gets one read and not five, as nobody is still writing it. A name with another
  // ending or too short an id is removed silently, while a valid id gets a failed status, so that
  // its panel has an answer.
  const Case cases[] = {
      {"saved-0001.json", request(), ""},
      {"two-days-1.json", request(), ""},
      {"saved-0002.tmp", request(), "-"},
      {"short.json", request(), "-"},
      {"broken-001.json", "{", unreadable},
      {"large-0001.json", padded(3 * 1024 * 1024), unreadable},
      {"fifo-00001.json", "", unreadable},
      {"relative-1.json", request_json({"rel.wav"}), "not a readable file: rel.wav"},
  };
  for (const Case& c : cases) {
    if (c.text.empty()) {
      ASSERT_EQ(::mkfifo(active(c.name).c_str(), 0644), 0);
    } else {
      write_bytes(active(c.name), c.text);
    }
  }
  set_age(active("two-days-1.json"), 2 * 86400s);  // no stale rule at start-up
  // No tick follows: all the results below come from recovery alone.
  queue_->recover();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name.substr(0, c.name.rfind('.'));
    auto s = status(id);
    if (c.error.empty()) {
      // The copy stays until the job ends, so another restart could submit it once more.
      EXPECT_TRUE(present(active(c.name)));
      ASSERT_TRUE(s);
      EXPECT_EQ(s->state, JobState::Queued);
      EXPECT_EQ(s->message, "Queued");
      EXPECT_TRUE(queue_->is_tracked(id));
      continue;
    }
    EXPECT_FALSE(present(active(c.name)));
    EXPECT_FALSE(queue_->is_tracked(id));
    if (c.error == "-") {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(status_json(*s), status_json(failed_view(id, c.error)));
    }
  }
}

TEST(FolderWrite, WritesThroughATemporaryFileNamedAfterTheTarget) {
  TempDir dir;
  struct Case {
    // The last ending is replaced by ".tmp", or added where there is none. The caption files of
    // one id thus share a temporary name and have to be written one after the other.
    std::string target;
    std::string temp;
  };
  const Case cases[] = {
      {"abcdefgh.status.json", "abcdefgh.status.tmp"},
      {"abcdefgh.srt", "abcdefgh.tmp"},
      {"plain", "plain.tmp"},
  };
  for (const Case& c : cases) {
    write_bytes(dir / c.target, "old");
    ASSERT_TRUE(write_via_tmp(dir / c.target, "new").ok()) << c.target;
    EXPECT_EQ(file_text(dir / c.target), "new") << c.target;
    EXPECT_FALSE(fsys::exists(dir / c.temp)) << c.target;

    // A failed rename leaves the temporary file with the bytes.
    fsys::remove(dir / c.target);
    // A folder under the target's name lets the write succeed and only the rename fail.
    fsys::create_directory(dir / c.target);
    auto failed = write_via_tmp(dir / c.target, "kept");
    ASSERT_FALSE(failed.ok()) << c.target;
    EXPECT_THAT(failed.error(), HasSubstr("rename")) << c.target;
    EXPECT_EQ(file_text(dir / c.temp), "kept") << c.target;
  }
  // A missing parent folder is an error and is not created, so a write cannot bring back a folder
  // that was removed.
  EXPECT_FALSE(write_via_tmp(dir / "missing" / "abcdefgh.json", "x").ok());
  EXPECT_FALSE(fsys::exists(dir / "missing"));
}

TEST(FolderIds, TheIdRule) {
  // Letters of both cases, digits, "-" and "_" are allowed, from 8 to 64 characters; the shortest
  // id here has exactly 8.
  for (const char* id : {"abcdefgh", "ABC-def_0123", "0123456789abcdef"}) EXPECT_TRUE(is_request_id(id)) << id;
  EXPECT_TRUE(is_request_id(std::string(64, 'x')));
  // The first entry is one character short. The string literal is split after \xa9 because the "f"
  // that follows is a hex digit and would be read as part of the escape.
  for (const char* id : {"abcdefg", "abcd.efgh", "abcd efgh", "abcd\xc3\xa9""fgh", "abcd/efgh", ""}) {
    EXPECT_FALSE(is_request_id(id)) << id;
  }
  EXPECT_FALSE(is_request_id(std::string(65, 'x')));
}

}  // namespace
}  // namespace orvek::service_test
