// Quiet-point chunk planning and the part plan of long runs.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <limits>

#include "engine/audio.h"
#include "engine/chunk.h"
#include "tests/engine/audio_support.h"

namespace orvek {
namespace {

using testing::Noise;

// Exact zeros are replaced, so a window of pure zeros exists only where a test writes one.
std::vector<float> loud_noise(std::size_t n, std::uint64_t seed) {
  Noise gen(seed);
  std::vector<float> x(n);
  for (float& v : x) {
    v = gen.next(0.5f);
    if (v == 0.0f) v = 0.25f;  // no accidental zero runs
  }
  return x;
}

// Pieces start at 0, follow each other and end at the sample count.
void expect_contiguous(const std::vector<Piece>& pieces, std::size_t count) {
  // This has to come first, because front() and back() on an empty vector are undefined. A failed
  // ASSERT leaves this helper only, and the calling test goes on.
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().start, 0u);
  EXPECT_EQ(pieces.back().end, count);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_LE(pieces[i].start, pieces[i].end) << i;
    if (i > 0) {
      EXPECT_EQ(pieces[i].start, pieces[i - 1].end) << i;
    }
  }
}

TEST(ChunkPlan, ShortInputsAreOnePiece) {
  EXPECT_EQ(plan_chunks({}, 120.0, 30.0), (std::vector<Piece>{{0, 0}}));
  // The limit is inclusive: 150 x 16000 = 2400000 samples still make one piece, and a cut is
  // looked for only when more than T + W remain.
  const std::vector<float> x = loud_noise(150 * 16000, 1);  // T + W exactly
  EXPECT_EQ(plan_chunks(x, 120.0, 30.0), (std::vector<Piece>{{0, x.size()}}));
  const std::vector<float> tiny(10, 0.1f);
  EXPECT_EQ(plan_chunks(tiny, 120.0, 30.0), (std::vector<Piece>{{0, 10}}));
}

// With T = 48000 and W = 16000 the first search starts at 32000. All-zero windows tie, so the
// first one wins and the cut falls 400 samples into it. After the cut at 97200 only 62800 samples
// remain, under T + W = 64000, so the rest is the last piece.
TEST(ChunkPlan, SilentSearchSpanCutsAtItsStart) {
  const std::vector<float> x(16000 * 10, 0.0f);
  const std::vector<Piece> pieces = plan_chunks(x, 3.0, 1.0);
  // pos + T - W + 400 every time.
  EXPECT_EQ(pieces, (std::vector<Piece>{{0, 32400}, {32400, 64800}, {64800, 97200}, {97200, 160000}}));
}

// Windows are 800 samples long and the cut goes to the middle of the quietest. The search span
// here is 48000 to 80000; a quiet window starting at 48001 must give a cut at 48401, which a
// search in steps larger than one sample could miss.
TEST(ChunkPlan, CutsInTheMiddleOfTheQuietestWindow) {
  const std::size_t t = 16000 * 4;
  const std::size_t w = 16000 * 1;
  // Quiet windows anywhere in the first search span [t - w, t + w], also at its edges.
  for (const std::size_t quiet : {t - w, t - w + 1, t - 5000, t, t + 12345, t + w - 800}) {
    // Seven seconds are 112000 samples, more than T + W = 80000, so one cut is made. At most 63600
    // are left after it, so there is no second one.
    std::vector<float> x = loud_noise(16000 * 7, quiet);
    for (std::size_t i = quiet; i < quiet + 800; ++i) x[i] = 0.001f;
    const std::vector<Piece> pieces = plan_chunks(x, 4.0, 1.0);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].end, quiet + 400) << quiet;
    expect_contiguous(pieces, x.size());
  }
}

TEST(ChunkPlan, EqualQuietWindowsTakeTheEarliest) {
  std::vector<float> x = loud_noise(16000 * 7, 5);
  for (const std::size_t quiet : {std::size_t{60000}, std::size_t{70000}}) {
    for (std::size_t i = quiet; i < quiet + 800; ++i) x[i] = 0.0f;
  }
  const std::vector<Piece> pieces = plan_chunks(x, 4.0, 1.0);
  EXPECT_EQ(pieces[0].end, 60400u);
}

// A window has to fit inside the span from T - W to T + W, so its middle stays 400 samples away
// from either end. With 3.0 and 0.025 the span is just 800 samples wide and holds a single window,
// so the pieces before the last are exactly 48000 long.
TEST(ChunkPlan, PieceLengthsStayWithinTheWindow) {
  const std::vector<float> x = loud_noise(16000 * 100, 9);
  const struct {
    double target;
    double window;
  } cases[] = {{10.0, 2.5}, {7.3, 0.5}, {5.0, 5.0}, {3.0, 0.025}};
  for (const auto& c : cases) {
    const std::vector<Piece> pieces = plan_chunks(x, c.target, c.window);
    expect_contiguous(pieces, x.size());
    const auto t = static_cast<std::uint64_t>(c.target * 16000);
    const auto w = static_cast<std::uint64_t>(c.window * 16000);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      const std::uint64_t len = pieces[i].end - pieces[i].start;
      EXPECT_GE(len, t - w + 400) << c.target << " " << i;
      EXPECT_LE(len, t + w - 400) << c.target << " " << i;
    }
    // The last piece is what the cuts leave over. A cut needs more than T + W samples ahead and
    // takes at most T + W - 400 of them, so more than 400 remain.
    EXPECT_LE(pieces.back().end - pieces.back().start, t + w);
    EXPECT_GT(pieces.back().end - pieces.back().start, 400u);
  }
}

// A window wider than the target (a backend part limit under about 3.3 s) used
// to wrap the search start around; cuts must still move forward.
TEST(ChunkPlan, WindowWiderThanTheTarget) {
  const std::vector<float> x = loud_noise(16000 * 20, 13);
  // For a target of 0.3 s, T - W is 4800 - 16000, which unsigned positions cannot hold. The search
  // may not begin before the piece itself, so the shortest piece is half a window, 400 samples,
  // and the longest 1.3 s, 20800 samples.
  for (const double target : {0.0, 0.3, 0.7}) {
    const std::vector<Piece> pieces = plan_chunks(x, target, 1.0);
    expect_contiguous(pieces, x.size());
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_GE(pieces[i].end - pieces[i].start, 400u) << target << " " << i;
      EXPECT_LE(pieces[i].end - pieces[i].start, static_cast<std::uint64_t>((target + 1.0) * 16000)) << i;
    }
  }
}

// Outside what callers pass: still pieces that cover the samples, and an end.
TEST(ChunkPlan, DegenerateArgumentsStillEnd) {
  const std::vector<float> x = loud_noise(3000, 17);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double target;
    double window;
  } cases[] = {{0.0, 0.0}, {nan, nan}, {-5.0, -1.0}, {0.01, 0.001}, {inf, 1.0}, {1e30, 1e30}};
  for (const auto& c : cases) {
    const std::vector<Piece> pieces = plan_chunks(x, c.target, c.window);
    expect_contiguous(pieces, x.size());
    // One piece per sample and one more is the ceiling, so a plan that keeps cutting without
    // moving forward would exceed it.
    EXPECT_LE(pieces.size(), x.size() + 1);
  }
}

// espeak-ng speech over a -60 dB noise floor, with silences inserted at known
// places; every cut lands inside one of them.
TEST(ChunkPlan, SpeechIsCutInsideTheInsertedSilences) {
  std::atomic<bool> never{false};
  auto phrase = decode_media(testing::media("phrase-16000-1.wav"), {}, never);
  ASSERT_TRUE(phrase.ok()) << phrase.error().display();
  const std::size_t p = phrase->size();
  // Two phrases and a silence must outlast T + W = p + 22400 samples for the third cut to be made;
  // phrases of more than 3 s do.
  ASSERT_GT(p, 3u * 16000);
  const std::size_t s = 6400;  // 0.4 s
  for (const bool exact_zeros : {true, false}) {
    Noise gen(21);
    std::vector<float> x;
    std::vector<std::size_t> starts;
    for (int k = 0; k < 4; ++k) {
      if (k > 0) {
        starts.push_back(x.size());
        // Exact zeros, or a floor 20 dB under the speech's.
        for (std::size_t i = 0; i < s; ++i) x.push_back(exact_zeros ? 0.0f : gen.next(0.0001f));
      }
      x.insert(x.end(), phrase->begin(), phrase->end());
    }
    // In samples T = p + 3200 and W = 19200, so the first search runs from p - 16000 to p + 22400:
    // the silence from p to p + 6400, with one second of speech on either side.
    const double target = (static_cast<double>(p) + s / 2.0) / 16000.0;
    const double window = s / 2.0 / 16000.0 + 1.0;
    const std::vector<Piece> pieces = plan_chunks(x, target, window);
    ASSERT_EQ(pieces.size(), 4u);
    expect_contiguous(pieces, x.size());
    for (std::size_t k = 0; k < 3; ++k) {
      if (exact_zeros) {
        EXPECT_EQ(pieces[k].end, starts[k] + 400) << k;  // the earliest of the silent windows
      } else {
        EXPECT_GE(pieces[k].end, starts[k] + 400) << k;
        EXPECT_LE(pieces[k].end, starts[k] + s - 400) << k;
      }
    }
  }
}

// Gives the planner a fixed part limit and counts how often it asks for it. The counter is mutable
// because the query is const.
class FixedJobs final : public LongFileJobs {
 public:
  explicit FixedJobs(double max) : max_(max) {}
  double max_part_seconds() const override {
    ++calls;
    return max_;
  }
  double min_file_seconds() const override { return 170.0; }
  EngineResult<std::vector<Word>> run_part(const PartRequest&, JobSave&) override {
    return fail(EngineError::message("not used"));
  }
  mutable int calls = 0;

 private:
  double max_;
};

// The audio lasts 30 s but the caller says 29.5: seconds is taken over as given, while spans and
// cuts follow the sample count. Even a single part gets a blank JobSave and an unset word list,
// one entry for each span.
TEST(ChunkSpans, ShortRunIsOnePart) {
  const std::vector<float> x = loud_noise(16000 * 30, 3);
  const std::vector<Segment> segments = {{0.0, 12.0, 5.0}, {12.5, 17.5, 100.0}};
  FixedJobs jobs(10740.0);
  const RunRecord r = plan_chunk_spans(x, segments, 29.5, jobs);
  EXPECT_EQ(jobs.calls, 1);
  RunRecord want;
  want.seconds = 29.5;
  want.segments = segments;
  want.spans = {{0.0, 30.0}};
  want.cuts = {0.0, 30.0};
  want.jobs = {JobSave{}};
  want.words = {std::nullopt};
  EXPECT_EQ(r, want);
}

// Six hours, in memory only where the planner looks: a zero-filled mapping
// that is never written outside the two search spans.
TEST(ChunkSpans, SixHoursGiveThreeParts) {
  const std::size_t n = std::size_t{6} * 3600 * 16000;
  void* mem = ::mmap(nullptr, n * sizeof(float), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::span<float> x(static_cast<float*>(mem), n);
  // The longest part these numbers allow, overlap included, is 90 + T + W = 10417.8 s, below the
  // limit of 10740.
  const std::size_t t = 160089600;  // (10740 - 90 - 2 x 322.2) s
  const std::size_t w = 5155200;    // 322.2 s
  Noise gen(1);
  // Fills one search span with a level around 0.3 and 800 zeros at quiet. The span must be filled
  // whole: untouched zeros inside it would be just as quiet and could take the cut by lying
  // earlier.
  auto fill = [&](std::size_t from, std::size_t to, std::size_t quiet) {
    for (std::size_t i = from; i < to; ++i) x[i] = (i >= quiet && i < quiet + 800) ? 0.0f : 0.3f + gen.next(0.1f);
  };
  const std::size_t q1 = 160000000;
  fill(t - w, t + w, q1);
  const std::size_t c1 = q1 + 400;
  // The second search is placed from the first cut: 160000400 + 160089600 + 1000000 = 321090000.
  // After c2 only 24509600 samples are left, less than T + W, so no third cut follows.
  const std::size_t q2 = c1 + t + 1000000;
  fill(c1 + t - w, c1 + t + w, q2);
  const std::size_t c2 = q2 + 400;

  const std::vector<Segment> segments = {{0.0, 21600.0, 0.0}};
  FixedJobs jobs(10740.0);
  const RunRecord r = plan_chunk_spans(x, segments, 21600.0, jobs);
  ::munmap(mem, n * sizeof(float));

  EXPECT_EQ(jobs.calls, 1);
  EXPECT_EQ(r.seconds, 21600.0);
  EXPECT_EQ(r.segments, segments);
  const double cut1 = static_cast<double>(c1) / 16000.0;  // 10000.025
  const double cut2 = static_cast<double>(c2) / 16000.0;  // 20068.15
  EXPECT_EQ(r.cuts, (std::vector<double>{0.0, cut1, cut2, 21600.0}));
  // Spans overlap but cuts do not: the second part starts 90 s before its cut, at 9910.025 s, and
  // still ends at the next cut.
  const std::vector<std::pair<double, double>> spans = {{0.0, cut1}, {cut1 - 90.0, cut2}, {cut2 - 90.0, 21600.0}};
  EXPECT_EQ(r.spans, spans);
  EXPECT_EQ(r.jobs, std::vector<JobSave>(3));
  EXPECT_EQ(r.words, (std::vector<std::optional<std::vector<Word>>>(3)));
  EXPECT_FALSE(r.approximate);
}

// A test backend's tiny part limit makes the window wider than the target.
TEST(ChunkSpans, TinyPartLimits) {
  const std::vector<float> x = loud_noise(16000 * 30, 8);
  for (const double max : {3.0, 1.0, 0.0, -4.0, std::numeric_limits<double>::quiet_NaN()}) {
    const RunRecord r = plan_chunk_spans(x, {}, 30.0, max);
    ASSERT_GE(r.spans.size(), 2u) << max;
    ASSERT_EQ(r.cuts.size(), r.spans.size() + 1);
    EXPECT_EQ(r.jobs.size(), r.spans.size());
    EXPECT_EQ(r.words.size(), r.spans.size());
    EXPECT_EQ(r.cuts.front(), 0.0);
    EXPECT_EQ(r.cuts.back(), 30.0);
    for (std::size_t i = 0; i < r.spans.size(); ++i) {
      // Strictly rising cuts mean that no part is empty, even for a limit that is zero, negative
      // or NaN.
      EXPECT_LT(r.cuts[i], r.cuts[i + 1]) << max << " " << i;
      EXPECT_EQ(r.spans[i].second, r.cuts[i + 1]);
      // The overlap may pull a start back before its cut, but not before the start of the audio.
      EXPECT_LE(r.spans[i].first, r.cuts[i]);
      EXPECT_GE(r.spans[i].first, 0.0);
    }
  }
}

}  // namespace
}  // namespace orvek
