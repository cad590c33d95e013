#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/close_guard.h"
#include "app/window/event_names.h"
#include "tests/app/app_support.h"

namespace orvek::testing {
namespace close_guard_test_cases {
namespace {

Entry entry(const char* id, EntryState state, bool started) {
  Entry e;
  e.id = id;
  e.state = state;
  e.started = started;
  return e;
}

struct Outcome {
  bool held;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<int> exits;
  int flushes;
};

TEST(CloseGuard, WhenACloseIsHeldBack) {
  using E = EntryState;
  const std::vector<std::pair<std::string, std::string>> confirm_one = {{"confirm-close", "1"}};
  struct Row {
    const char* name;
    std::vector<Entry> jobs;
    bool managed;
    bool quit_confirmed;
    bool live;
    Outcome expected;
  };
  const Row rows[] = {
      {"one uploading, one started, one done",
       {entry("job_1", E::Running, false), entry("job_2", E::Running, true), entry("job_3", E::Done, false)},
       true, false, true, {true, confirm_one, {}, 1}},
      {"two uploading", {entry("job_1", E::Running, false), entry("job_2", E::Running, false)}, true, false, true,
       {true, {{"confirm-close", "2"}}, {}, 1}},
      // Flushed first, then closed: the loop ends with 0.
      {"only done and failed", {entry("job_1", E::Done, false), entry("job_2", E::Failed, false)}, true, false,
       true, {true, {}, {0}, 1}},
      {"no jobs", {}, true, false, true, {true, {}, {0}, 1}},
      {"quit confirmed", {entry("job_1", E::Running, false)}, true, true, true, {false, {}, {}, 0}},
      {"no managed state", {entry("job_1", E::Running, false)}, false, false, true, {false, {}, {}, 0}},
      {"page not live", {entry("job_1", E::Running, false)}, true, false, false, {false, {}, {}, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto st = make_state(dir.path(), r.jobs);
    st->quit_confirmed = r.quit_confirmed;
    auto app = std::make_shared<RecordingApp>();
    app->live = r.live;
    auto managed = r.managed ? st : nullptr;
    auto guard = std::make_shared<CloseGuard>([managed] { return managed; }, app);
    const bool held = guard->on_close_requested();
    EXPECT_EQ(held, r.expected.held);
    EXPECT_EQ(app->emitted, r.expected.emitted);
    EXPECT_EQ(app->exits, r.expected.exits);
    EXPECT_EQ(app->flushes, r.expected.flushes);
  }
}

TEST(CloseGuard, RequestsDuringTheFlushAreHeldAndTheJobsCountAfterIt) {
  TempDir dir;
  auto st = make_state(dir.path(), {entry("job_1", EntryState::Running, true)});
  auto app = std::make_shared<RecordingApp>();
  app->flush_at_once = false;
  auto guard = std::make_shared<CloseGuard>([st] { return st; }, app);
  EXPECT_TRUE(guard->on_close_requested());
  EXPECT_TRUE(guard->on_close_requested());
  EXPECT_EQ(app->flushes, 1);
  // A job still uploading shows up while the page flushes: it is counted.
  {
    std::lock_guard lock(st->window_jobs.job_list_lock);
    st->window_jobs.job_list.insert(st->window_jobs.job_list.begin(), entry("job_2", EntryState::Running, false));
  }
  app->finish_flush();
  EXPECT_EQ(app->emitted, (std::vector<std::pair<std::string, std::string>>{{"confirm-close", "1"}}));
  EXPECT_TRUE(app->exits.empty());

  // The user says no: a later request flushes and asks again.
  EXPECT_TRUE(guard->on_close_requested());
  EXPECT_EQ(app->flushes, 2);
  app->finish_flush();
  EXPECT_EQ(app->emitted.size(), 2u);

  // The page went away during a flush: nothing could answer, so it closes.
  EXPECT_TRUE(guard->on_close_requested());
  app->live = false;
  app->finish_flush();
  EXPECT_EQ(app->emitted.size(), 2u);
  EXPECT_EQ(app->exits, std::vector<int>{0});

  // After quit_app nothing is held back, whatever runs.
  app->live = true;
  quit_app(*app, *st);
  EXPECT_FALSE(guard->on_close_requested());
  EXPECT_EQ(app->flushes, 3);
}

// A flush without an answer is no "all saved": while the page stays live
// (busy, not hung) it is tried again, and the close goes only after the
// answer, once the page is gone, or after the last try. A page that keeps
// the window open holds the close.
TEST(CloseGuard, AFlushWithoutAnAnswerIsTriedAgainWhileThePageLives) {
  TempDir dir;
  auto st = make_state(dir.path());
  auto app = std::make_shared<RecordingApp>();
  app->flush_at_once = false;
  auto guard = std::make_shared<CloseGuard>([st] { return st; }, app, std::chrono::milliseconds(2000), 3);
  EXPECT_TRUE(guard->on_close_requested());
  app->finish_flush(PageFlush::NotAnswered);
  EXPECT_EQ(app->flushes, 2);
  EXPECT_TRUE(app->exits.empty());
  app->finish_flush(PageFlush::Saved);
  EXPECT_EQ(app->exits, std::vector<int>{0});

  // The page stops being live while it is tried again: nothing can answer.
  app->exits.clear();
  EXPECT_TRUE(guard->on_close_requested());
  app->finish_flush(PageFlush::NotAnswered);
  app->live = false;
  app->finish_flush(PageFlush::NotAnswered);
  EXPECT_EQ(app->flushes, 4);
  EXPECT_EQ(app->exits, std::vector<int>{0});

  // A live page that never answers: the last try lets the close go.
  app->exits.clear();
  app->live = true;
  EXPECT_TRUE(guard->on_close_requested());
  for (int i = 0; i < 3; ++i) app->finish_flush(PageFlush::NotAnswered);
  EXPECT_EQ(app->flushes, 7);
  EXPECT_EQ(app->exits, std::vector<int>{0});

  // Kept open by the page: no exit and no question from here; the next
  // request flushes again.
  app->exits.clear();
  EXPECT_TRUE(guard->on_close_requested());
  app->finish_flush(PageFlush::KeepOpen);
  EXPECT_TRUE(app->exits.empty());
  EXPECT_TRUE(app->emitted.empty());
  EXPECT_TRUE(guard->on_close_requested());
  EXPECT_EQ(app->flushes, 9);
}

TEST(CloseGuard, AQuestionThatCannotReachThePageLetsTheCloseGo) {
  TempDir dir;
  auto st = make_state(dir.path(), {entry("job_1", EntryState::Running, false)});
  auto app = std::make_shared<RecordingApp>();
  app->emit_fails = true;
  auto guard = std::make_shared<CloseGuard>([st] { return st; }, app);
  EXPECT_TRUE(guard->on_close_requested());  // held for the flush
  EXPECT_TRUE(app->emitted.empty());
  EXPECT_EQ(app->exits, std::vector<int>{0});
}

TEST(CloseGuard, AFlushAnsweredAfterTheGuardWentAwayDoesNothing) {
  TempDir dir;
  auto st = make_state(dir.path());
  auto app = std::make_shared<RecordingApp>();
  app->flush_at_once = false;
  auto guard = std::make_shared<CloseGuard>([st] { return st; }, app);
  EXPECT_TRUE(guard->on_close_requested());
  guard.reset();
  app->finish_flush();
  EXPECT_TRUE(app->exits.empty());
}

TEST(CloseGuard, EventNameAndCount) {
  EXPECT_EQ(events::kConfirmClose, "confirm-close");
  EXPECT_EQ(count_unfinished({entry("a", EntryState::Running, false), entry("b", EntryState::Failed, false),
                              entry("c", EntryState::Running, true), entry("d", EntryState::Running, false)}),
            2u);
}

}  // namespace
}  // namespace close_guard_test_cases
}  // namespace orvek::testing
