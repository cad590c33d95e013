// Whole caption lists through translate_cues against the fake service:
// language checks, workers, progress, the output cues, a failing group
// stopping the run, and cancelling.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "engine/backend/translate/translate.h"
#include "engine/backend/translate/translate_test_hooks.h"
#include "tests/engine/cloud_test_util.h"
#include "tests/fakes/fake_cloud_translate.h"

namespace orvek {
namespace {


using namespace cloud_test;
using testing::FakeCloud;
using testing::FakeTranslate;
using testing::Reply;
using testing::VirtualClock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Runs caption lists through translate_cues against a local fake of the translation service and
// checks the returned cues, progress reports, request counts and errors. A test scripts replies on
// Rig's fake, starts a run, then reads the result together with the fake's counters and the
// progress log. Most runs pace themselves on a virtual clock; the failure and cancel tests use the
// real one and afterwards drop the client, stop the fake and wait for the request threads, in that
// order. Expected texts rely on the fake's default answer, which puts the target code and a colon
// before each word.
const std::string kWallet = "the Orvek AI wallet has insufficient credit. Top it up, then translate again";

// Thread-safe (done, total) log.
class ProgressCalls {
 public:
  // The callback holds a bare pointer to this log, so the log has to outlive any run that was
  // given it.
  TranslateProgress fn() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(done, total);
    };
  }
  // Hands out a copy made under the lock, so a test can walk it without racing a worker that is
  // still reporting.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls_;
};

// Members are destroyed in reverse order, so the client goes before the service it talks to, and
// the progress log outlives both. The fake is built on cloud and has to stay below it.
struct Rig {
  Rig() {
    EXPECT_TRUE(cloud.running()) << cloud.start_error();
    client = client_for(cloud, key_config(cloud));
  }
  // Pacing in virtual time; the fake's holds stay real.
  EngineResult<std::vector<Cue>> run(const std::vector<Cue>& cues, std::uint64_t max_line_chars = 42,
                                     std::string_view source = "am", std::string_view target = "en") {
    // Runs on one Rig share the cancel flag, the progress log and the fake's counters, so a second
    // run adds to what the first left behind.
    return translate_cues_with_clock(*client, cues, source, target, max_line_chars, progress.fn(), cancel,
                                     vclock.clock());
  }

  VirtualClock vclock;
  ProgressCalls progress;
  FakeCloud cloud;
  FakeTranslate fake{cloud};
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<CloudClient> client;
};

// One group per speaker change.
std::vector<Cue> cues_in_groups(std::size_t groups) {
  std::vector<Cue> out;
  for (std::size_t g = 0; g < groups; ++g) {
    // Two cues per group, 0.1 s apart: group 3 gets 6.0 to 6.9 and 7.0 to 7.9, both with speaker
    // 3. The gaps are equally small between groups, so the speaker is what separates them.
    const double start = static_cast<double>(g) * 2.0;
    out.push_back(line_cue("group" + std::to_string(g) + " first", start, start + 0.9, static_cast<std::uint32_t>(g)));
    out.push_back(line_cue("group" + std::to_string(g) + " second", start + 1.0, start + 1.9,
                      static_cast<std::uint32_t>(g)));
  }
  return out;
}

// A bad pair has to fail before any request goes out, and also when there is nothing to translate.
// Codes are matched exactly, so "AM" and "amh" are refused, as is a pair with the same language
// twice.
TEST(TranslateCues, LanguageCodesAreCheckedFirst) {
  struct Case {
    std::string source;
    std::string target;
    bool ok;
  };
  const Case cases[] = {
      {"am", "en", true}, {"en", "om", true}, {"ti", "am", true}, {"AM", "en", false},
      {"amh", "en", false}, {"am", "fr", false}, {"am", "am", false}, {"", "en", false},
  };
  Rig rig;
  ASSERT_TRUE(rig.client);
  for (const Case& c : cases) {
    for (const bool empty : {true, false}) {
      SCOPED_TRACE(c.source + " -> " + c.target + (empty ? " (empty list)" : ""));
      const std::vector<Cue> cues = empty ? std::vector<Cue>{} : std::vector<Cue>{line_cue("ሰላም", 0, 1)};
      // The counter runs on through all the cases, so each one compares with its own starting
      // value.
      const std::size_t calls_before = rig.fake.call_count();
      auto result = rig.run(cues, 42, c.source, c.target);
      ASSERT_EQ(result.ok(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(result.error(), EngineError::message("cannot translate from " + c.source + " to " + c.target));
        EXPECT_EQ(rig.fake.call_count(), calls_before);
      } else if (empty) {
        EXPECT_TRUE(result->empty());
        EXPECT_EQ(rig.fake.call_count(), calls_before);
      }
    }
  }
  // Only the one-cue runs with good codes reported progress.
  EXPECT_THAT(rig.progress.calls(), ElementsAre(std::pair<std::uint64_t, std::uint64_t>{1, 1},
                                                std::pair<std::uint64_t, std::uint64_t>{1, 1},
                                                std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

// Each group costs one request and at most four are open together: nine groups make nine calls
// with a peak of four, while three groups reach a peak of three.
TEST(TranslateCues, WorkersAndRequestsInFlight) {
  struct Case {
    std::size_t groups;
    std::size_t in_flight;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{9, 4}}) {
    SCOPED_TRACE(std::to_string(c.groups) + " groups");
    Rig rig;
    ASSERT_TRUE(rig.client);
    // Pacing runs in virtual time, so every worker's request reaches the
    // fake at once and stays there while it holds the answers.
    rig.fake.hold_answers(std::chrono::milliseconds(700));
    const auto cues = cues_in_groups(c.groups);
    auto result = rig.run(cues);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->size(), cues.size());
    EXPECT_EQ(rig.fake.call_count(), c.groups);
    EXPECT_EQ(rig.fake.max_in_flight(), c.in_flight);
  }
}

TEST(TranslateCues, OutputCueShape) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // The three cues differ in speaker and so travel in separate requests. In a shared request, one
  // scripted reply would have to serve several cues.
  rig.fake.when_text_contains("source words", {testing::translation_reply("a b c d")});
  rig.fake.when_text_contains("blank", {testing::translation_reply(" \n\u3000 ")});
  const std::vector<Cue> cues = {line_cue("source words", 10.0, 12.0, 7), line_cue("blank", 13.0, 14.0, 8),
                                 line_cue("plain", 15.0, 16.0)};
  // With three characters per line, "a b" just fits and "c d" has to start a new line.
  auto result = rig.run(cues, 3);
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result->size(), 2u);  // the blank translation is left out

  const Cue& first = (*result)[0];
  EXPECT_EQ(first.start, 10.0);
  EXPECT_EQ(first.end, 12.0);
  EXPECT_EQ(first.speaker, std::optional<std::uint32_t>(7));
  EXPECT_THAT(first.lines, ElementsAre("a b", "c d"));
  // The cue's 2 s are split evenly over four words, 0.5 s each, and a word ends after nine tenths
  // of its share: the second runs from 10.5 to 10.5 + 0.45 = 10.95.
  const double starts[] = {10.0, 10.5, 11.0, 11.5};
  const double ends[] = {10.45, 10.95, 11.45, 11.95};
  ASSERT_EQ(first.words.size(), 4u);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(first.words[j].text, std::string(1, static_cast<char>('a' + j)));
    EXPECT_DOUBLE_EQ(first.words[j].start, starts[j]);
    EXPECT_DOUBLE_EQ(first.words[j].end, ends[j]);
    EXPECT_EQ(first.words[j].speaker, std::optional<std::uint32_t>(7));
  }
  const Cue& last = (*result)[1];
  EXPECT_EQ(last.start, 15.0);
  EXPECT_EQ(last.speaker, std::nullopt);
  EXPECT_THAT(last.lines, ElementsAre("en:plain"));
  ASSERT_EQ(last.words.size(), 1u);
  // A single word gets the whole second as its share, so it ends at 15 + 0.9.
  EXPECT_DOUBLE_EQ(last.words[0].end, 15.9);
  // The source list is untouched.
  EXPECT_THAT(cues[1].lines, ElementsAre("blank"));
}

// Twenty cues of one speaker with short gaps still split into two groups of ten. Progress counts
// finished cues rather than groups, hence 10 and then 20 out of 20.
TEST(TranslateCues, ProgressPerGroup) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  std::vector<Cue> cues;
  for (int k = 0; k < 20; ++k) cues.push_back(line_cue("word" + std::to_string(k), k * 1.0, k * 1.0 + 0.8, 1));
  auto result = rig.run(cues);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(rig.fake.call_count(), 2u);
  using Call = std::pair<std::uint64_t, std::uint64_t>;
  // Two workers may log their reports in either order, so just the set of pairs is fixed.
  EXPECT_THAT(rig.progress.calls(), UnorderedElementsAre(Call{10, 20}, Call{20, 20}));
}

// A failed group stops the run: the other workers leave their back-off
// waits, endless busy answers and stalled requests instead of running on.
TEST(TranslateCues, FirstFailureEndsTheRunPromptly) {
  auto rig = std::make_unique<Rig>();
  ASSERT_TRUE(rig->client);
  // Every worker takes its slot before the busy answer comes back, so the
  // 120 s back-off cannot hold the request that fails.
  rig->fake.when_text_contains("STALL", {testing::translation_reply("late").with_delay(std::chrono::seconds(60))});
  rig->fake.when_text_contains("BUSY", {testing::busy_reply("120").with_delay(std::chrono::milliseconds(500))});
  // This answer arrives last of the scripted ones, when the other workers are already stalled or
  // backing off, so the run has something to interrupt.
  rig->fake.when_text_contains("PAY", {testing::translate_error_reply(402, "INSUFFICIENT_CREDITS", "")
                                           .with_delay(std::chrono::milliseconds(1500))});
  const std::vector<Cue> cues = {line_cue("STALL", 0, 1, 0), line_cue("BUSY", 1, 2, 1), line_cue("PAY", 2, 3, 2),
                                 line_cue("fine", 3, 4, 3)};
  const auto started = std::chrono::steady_clock::now();
  auto result = translate_cues(*rig->client, cues, "am", "en", 42, rig->progress.fn(), rig->cancel);
  // Far below the 60 s stall and the 120 s waits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), EngineError::transcription_failed(kWallet));

  // The stalled request may still be open here. Stopping the fake after the client has gone lets
  // its thread end, which the last check waits for.
  rig->client.reset();
  rig->cloud.stop();
  EXPECT_TRUE(request_threads_finish());
}

TEST(TranslateCues, CancelDuringStalledRequests) {
  auto rig = std::make_unique<Rig>();
  ASSERT_TRUE(rig->client);
  // The empty string occurs in every text, so this reply covers all groups.
  rig->fake.when_text_contains("", {testing::translation_reply("late").with_delay(std::chrono::seconds(60))});
  const auto cues = cues_in_groups(6);
  auto pending = std::async(std::launch::async, [&] {
    return translate_cues(*rig->client, cues, "am", "en", 42, rig->progress.fn(), rig->cancel);
  });
  // Cancelling waits until all four workers have a request open. Two of the six groups are then
  // still unsent, and the final count of four shows that they stay so.
  ASSERT_TRUE(rig->cloud.wait_for_requests(4, std::chrono::seconds(20)));
  const auto cancelled_at = std::chrono::steady_clock::now();
  rig->cancel->store(true);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(rig->progress.calls().empty());
  EXPECT_EQ(rig->fake.call_count(), 4u);

  // The abandoned requests outlive the run and then the client.
  EXPECT_GE(running_request_threads(), 1u);
  rig->client.reset();
  rig->cloud.stop();
  EXPECT_TRUE(request_threads_finish());
}

TEST(TranslateCues, ThrowingProgressFailsTheRun) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  // Calls the function directly because Rig::run passes its own recording callback. The exception
  // must come back as a failed result instead of escaping from the run.
  auto result = translate_cues_with_clock(
      *rig.client, cues_in_groups(2), "am", "en", 42,
      [](std::uint64_t, std::uint64_t) { throw std::runtime_error("progress sink closed"); }, rig.cancel,
      rig.vclock.clock());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::TranscriptionFailed);
}

// ---- a long Ethiopic caption list end to end ---------------------------------------------

std::vector<Cue> ethiopic_cues(std::size_t n) {
  static const char* const kWords[] = {"ሰላም", "እንደምን", "አደርክ", "ዛሬ", "ጥሩ", "ቀን", "ነው",
                                       "አመሰግናለሁ", "ወደ", "ቤት", "እሄዳለሁ", "ቡና", "እንጠጣ"};
  std::vector<Cue> out;
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::string> words;
    // Gives 2 to 7 words: cue 0 has 2, cue 1 has 7, cue 2 has 6. Stepping by 7 through 13 words
    // means no word repeats within a cue.
    const std::size_t count = 2 + (i * 5) % 6;
    for (std::size_t k = 0; k < count; ++k) words.push_back(kWords[(i * 3 + k * 7) % 13]);
    // Sentence ends fall at different places from the speaker changes. Cue 76 meets both
    // conditions and gets both marks.
    if (i % 7 == 6) words.back() += "።";
    if (i % 11 == 10) words.back() += "፧";
    Cue c;
    c.start = t;
    c.end = t + 1.0 + static_cast<double>(i % 4) * 0.5;
    c.lines = wrap_lines(words, 20);
    // Speakers change every 23 cues, and each fourth block has none: the blocks run 0, 1, 2, none,
    // 1, 2, 0, none.
    if ((i / 23) % 4 != 3) c.speaker = static_cast<std::uint32_t>((i / 23) % 3);
    out.push_back(std::move(c));
    // A 2 s pause follows every 17th cue; the other gaps are 0.2 s.
    t = out.back().end + (i % 17 == 16 ? 2.0 : 0.2);
  }
  return out;
}

TEST(TranslateCues, EthiopicListEndToEnd) {
  Rig rig;
  ASSERT_TRUE(rig.client);
  rig.fake.set_preamble("ትርጉም:\n");
  // Wide enough for any single word: the longest has 7 letters, so with "en:" and two marks it
  // takes 12 characters.
  const std::uint64_t max_line = 16;
  const std::vector<Cue> cues = ethiopic_cues(300);
  auto result = rig.run(cues, max_line);
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(result->size(), cues.size());

  for (std::size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE("cue " + std::to_string(i));
    const Cue& source = cues[i];
    const Cue& out = (*result)[i];
    EXPECT_EQ(out.start, source.start);
    EXPECT_EQ(out.end, source.end);
    EXPECT_EQ(out.speaker, source.speaker);
    // Rebuilds the fake's answer from the source by prefixing each word, with line breaks counting
    // as spaces. The preamble is not part of it, so any trace of it in a cue shows up as a
    // mismatch.
    std::string expected;
    for (const std::string& line : source.lines) {
      std::size_t at = 0;
      while (at < line.size()) {
        const std::size_t space = line.find(' ', at);
        const std::string word = line.substr(at, space == std::string::npos ? std::string::npos : space - at);
        expected += (expected.empty() ? "en:" : " en:") + word;
        at = space == std::string::npos ? line.size() : space + 1;
      }
    }
    std::string got;
    for (const Word& w : out.words) {
      got += (got.empty() ? "" : " ") + w.text;
      EXPECT_EQ(w.speaker, source.speaker);
      EXPECT_GE(w.start, source.start);
      EXPECT_LE(w.end, source.end);
      EXPECT_LT(w.start, w.end);
    }
    EXPECT_EQ(got, expected);
    std::string from_lines;
    for (const std::string& line : out.lines) {
      // Counts characters rather than bytes, since an Ethiopic letter takes three bytes in UTF-8.
      EXPECT_LE(scalar_count(line), max_line) << line;
      from_lines += (from_lines.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(from_lines, expected);
  }

  const auto groups = group_cues(cues);
  const auto calls = rig.progress.calls();
  EXPECT_EQ(calls.size(), groups.size());
  // Reports may be logged out of order, so the set checks that no done value occurs twice and that
  // the largest covers the full list.
  std::set<std::uint64_t> done;
  for (const auto& [d, total] : calls) {
    EXPECT_EQ(total, 300u);
    done.insert(d);
  }
  EXPECT_EQ(done.size(), calls.size());
  EXPECT_EQ(*done.rbegin(), 300u);
  EXPECT_EQ(rig.fake.call_count(), groups.size());
  // An upper bound here, because answers are not held and the requests need not overlap.
  EXPECT_LE(rig.fake.max_in_flight(), 4u);
}

}  // namespace
}  // namespace orvek
