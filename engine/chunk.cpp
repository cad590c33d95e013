#include "engine/chunk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numtext.h"

namespace orvek {
namespace {

constexpr double kRate = 16000.0;
constexpr std::uint64_t kWindow = 800;  // 50 ms
constexpr std::uint64_t kHalfWindow = kWindow / 2;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

}  // namespace

std::vector<Piece> plan_chunks(std::span<const float> samples, double target_seconds,
                               double window_seconds) {
  const std::uint64_t count = samples.size();
  const std::uint64_t target = saturate_u64(target_seconds * kRate);
  const std::uint64_t window = saturate_u64(window_seconds * kRate);
  const std::uint64_t reach = add_saturating(target, window);

  std::vector<Piece> pieces;
  std::vector<double> prefix;  // reused for every cut
  std::uint64_t pos = 0;
  for (;;) {
    const std::uint64_t remaining = pos < count ? count - pos : 0;
    if (remaining <= reach) {
      pieces.push_back({pos, count});
      return pieces;
    }
    // A window wider than the target must not reach back before pos: the cut
    // would then go backwards.
    const std::uint64_t lo = pos + (target > window ? target - window : 0);
    const std::uint64_t hi = pos + reach;  // below count, since remaining > reach
    const std::uint64_t span = hi - lo;

    std::uint64_t cut;
    if (span >= kWindow) {
      prefix.resize(span + 1);
      prefix[0] = 0.0;
      for (std::uint64_t j = 0; j < span; ++j) {
        prefix[j + 1] = prefix[j] + static_cast<double>(std::fabs(samples[lo + j]));
      }
      double best = std::numeric_limits<double>::max();
      std::uint64_t best_k = 0;
      for (std::uint64_t k = 0; k + kWindow <= span; ++k) {
        const double level = (prefix[k + kWindow] - prefix[k]) / static_cast<double>(kWindow);
        if (level < best) {  // strictly lower: the earliest of equal windows wins
          best = level;
          best_k = k;
        }
      }
      cut = lo + best_k + kHalfWindow;
    } else {
      // No whole window fits (a window under 400 samples): cut in the middle,
      // always at least one sample on.
      cut = std::max(lo + span / 2, pos + 1);
    }
    pieces.push_back({pos, cut});
    pos = cut;
  }
}

RunRecord plan_chunk_spans(std::span<const float> samples, const std::vector<Segment>& segments,
                           double seconds, double max_part_seconds) {
  RunRecord record;
  record.seconds = seconds;
  record.segments = segments;

  const double duration = static_cast<double>(samples.size()) / kRate;
  // A limit that is NaN or negative is no limit to plan by; 0 gives the
  // shortest parts the window allows.
  const double limit = max_part_seconds > 0.0 ? max_part_seconds : 0.0;
  if (limit >= duration) {
    record.spans.emplace_back(0.0, duration);
    record.cuts = {0.0, duration};
  } else {
    const double margin = std::min(0.1 * limit, 90.0);
    const double window = std::max(0.03 * limit, 1.0);
    const std::vector<Piece> pieces = plan_chunks(samples, (limit - margin) - (window + window), window);
    record.cuts.push_back(0.0);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const double start = static_cast<double>(pieces[i].start) / kRate;
      const double end = static_cast<double>(pieces[i].end) / kRate;
      record.spans.emplace_back(i == 0 ? start : std::max(start - margin, 0.0), end);
      record.cuts.push_back(end);
    }
  }
  record.jobs.assign(record.spans.size(), JobSave{});
  record.words.assign(record.spans.size(), std::nullopt);
  record.approximate = false;
  return record;
}

RunRecord plan_chunk_spans(std::span<const float> samples, const std::vector<Segment>& segments,
                           double seconds, const LongFileJobs& jobs) {
  return plan_chunk_spans(samples, segments, seconds, jobs.max_part_seconds());
}

}  // namespace orvek
