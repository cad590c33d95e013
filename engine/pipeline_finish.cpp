// Finishing a run: the parts' overlapping word lists become one list on the
// caller's timeline (speakers renumbered across parts, one seam per overlap),
// short speaker changes are smoothed out and the cues are built.

#include "engine/pipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace orvek {
namespace {

// The reach applies to both sides and includes its ends: a word at 10.0 s can pair with words
// starting from 9.65 s to 10.35 s.
constexpr double kPairReach = 0.35;  // seconds between words heard "at the same moment"

// Numeric order with words whose start is not a number last, so that sorting
// and bisection see a proper ordering.
bool start_before(const Word& a, const Word& b) {
  const bool a_nan = std::isnan(a.start);
  const bool b_nan = std::isnan(b.start);
  // Plain < would make NaN equivalent to all numbers, which is no valid sort order. Here two NaN
  // starts are equal and a number precedes NaN.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.start < b.start;
}

void sort_by_start(std::vector<Word>& words) { std::stable_sort(words.begin(), words.end(), start_before); }

// The first word whose start is at least t (t finite).
std::vector<Word>::const_iterator first_at_or_after(const std::vector<Word>& sorted, double t) {
  return std::lower_bound(sorted.begin(), sorted.end(), t, [](const Word& w, double value) {
    // NaN starts count as not before t, matching their place at the end of the list. The result
    // can therefore be such a word; the callers' upper-bound test on start is false for it and
    // ends their loops.
    return !std::isnan(w.start) && w.start < value;
  });
}

// Stays at the maximum instead of wrapping to 0, a number an earlier speaker may already have.
std::uint32_t next_number(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

std::uint64_t pair_key(std::uint32_t mine, std::uint32_t previous) {
  return (static_cast<std::uint64_t>(mine) << 32) | previous;
}

// Renumbers part k's speakers after the (already renumbered) previous part by
// who speaks at the same moments in the overlap [a, b].
void renumber(std::vector<Word>& part, const std::vector<Word>& previous, double a, double b,
              std::uint32_t& fresh) {
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  for (const Word& x : part) {
    // Written as a negated range test so that a NaN start is skipped too.
    if (!x.speaker || !(x.start >= a && x.start <= b)) continue;
    for (auto it = first_at_or_after(previous, x.start - kPairReach);
         it != previous.end() && it->start <= x.start + kPairReach; ++it) {
      if (it->speaker) {
        ++counts[pair_key(*x.speaker, *it->speaker)];
        // One word casts at most one vote, for the earliest labelled word in reach, so a dense
        // stretch of the previous part cannot inflate the count.
        break;
      }
    }
  }

  struct Pair {
    std::uint64_t count;
    std::uint32_t mine;
    std::uint32_t previous;
  };
  std::vector<Pair> pairs;
  pairs.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    pairs.push_back({count, static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)});
  }
  // Highest count first, then the lower numbers. The full tie-break matters because the hash map's
  // iteration order is unspecified and would otherwise decide between equal counts.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& l, const Pair& r) {
    return std::make_tuple(r.count, l.mine, l.previous) < std::make_tuple(l.count, r.mine, r.previous);
  });

  std::unordered_map<std::uint32_t, std::uint32_t> mapping;
  std::unordered_set<std::uint32_t> taken;
  for (const Pair& p : pairs) {
    if (p.count < 2) break;  // sorted by count: the rest are single sightings
    // Greedy one-to-one matching. With votes 0→1 five times, 1→1 three times and 1→0 twice, 0
    // becomes 1, the second pair is skipped because 1 is taken, and 1 becomes 0.
    if (mapping.count(p.mine) != 0 || taken.count(p.previous) != 0) continue;
    mapping.emplace(p.mine, p.previous);
    taken.insert(p.previous);
  }

  std::vector<std::uint32_t> numbers;
  for (const Word& w : part) {
    if (w.speaker) numbers.push_back(*w.speaker);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // Speakers left unmatched get new numbers in ascending order; emplace keeps an existing match
  // and then leaves fresh alone. With fresh at 3, unmatched 0 and 4 become 3 and 4. The counter is
  // shared across parts, so later parts continue from it.
  for (const std::uint32_t n : numbers) {
    if (mapping.emplace(n, fresh).second) fresh = next_number(fresh);
  }
  for (Word& w : part) {
    if (w.speaker) w.speaker = mapping.at(*w.speaker);
  }
}

// The middle of the widest pause between consecutive words of the earlier
// part in the middle half of the overlap; the later of equal pauses wins.
double seam(const std::vector<Word>& previous, double a, double b) {
  // For an overlap from 100 to 120, q is 5 and only words starting from 105 to 115 are considered.
  const double q = (b - a) * 0.25;
  const double lo = a + q;
  const double hi = b - q;
  double best_pause = -std::numeric_limits<double>::infinity();
  std::optional<double> best;
  const Word* last = nullptr;
  for (auto it = first_at_or_after(previous, lo); it != previous.end() && it->start <= hi; ++it) {
    if (last != nullptr) {
      // Negative when the two words overlap; starting best_pause at minus infinity lets such a
      // pair still set the seam.
      const double pause = it->start - last->end;
      if (pause >= best_pause) {
        best_pause = pause;
        best = (last->end + it->start) * 0.5;
      }
    }
    last = &*it;
  }
  // With fewer than two words in the middle half there is no pause to measure, so the overlap's
  // midpoint is used.
  return best ? *best : (a + b) * 0.5;
}

// Limited to [0, len]; a time that is not a number goes to 0.
double limit_to(double v, double len) {
  const double hi = len > 0.0 ? len : 0.0;
  if (!(v > 0.0)) return 0.0;
  return v < hi ? v : hi;
}

}  // namespace

std::vector<Word> stitch_parts(const RunRecord& record) {
  std::vector<const std::vector<Word>*> present;
  for (const auto& part : record.words) {
    if (part) present.push_back(&*part);
  }
  const std::size_t n = present.size();
  // Stitching reads spans and cuts by part index, so a missing part would shift them. Three parts
  // need three spans and four cuts; otherwise the words are joined in part order, unsorted and
  // with their speaker numbers unchanged.
  if (n < 2 || n != record.spans.size() || record.cuts.size() != n + 1) {
    std::vector<Word> joined;
    for (const auto* part : present) joined.insert(joined.end(), part->begin(), part->end());
    return joined;
  }

  std::vector<std::vector<Word>> parts;
  parts.reserve(n);
  for (const auto* part : present) {
    parts.push_back(*part);
    sort_by_start(parts.back());
  }

  std::optional<std::uint32_t> highest;
  for (const Word& w : parts[0]) {
    if (w.speaker && (!highest || *w.speaker > *highest)) highest = w.speaker;
  }
  // New numbers start above those of the first part, whose speakers keep theirs, or at 0 when it
  // has no labels.
  std::uint32_t fresh = highest ? next_number(*highest) : 0;

  std::vector<double> seams(n + 1);
  seams[0] = -std::numeric_limits<double>::infinity();
  seams[n] = std::numeric_limits<double>::infinity();
  // Must run in ascending order: part k is matched against part k - 1, which has to carry its
  // final numbers by then.
  for (std::size_t k = 1; k < n; ++k) {
    renumber(parts[k], parts[k - 1], record.spans[k].first, record.cuts[k], fresh);
  }
  for (std::size_t k = 1; k < n; ++k) {
    seams[k] = seam(parts[k - 1], record.spans[k].first, record.cuts[k]);
  }

  std::vector<Word> joined;
  for (std::size_t p = 0; p < n; ++p) {
    for (Word& w : parts[p]) {
      // The range is half-open, so a word starting exactly on a seam comes from the later part
      // only. A NaN start fails both tests and is dropped.
      if (w.start >= seams[p] && w.start < seams[p + 1]) joined.push_back(std::move(w));
    }
  }
  return joined;
}

std::optional<Word> map_to_file_time(const Word& word, const std::vector<Segment>& segments) {
  if (segments.empty()) return std::nullopt;
  std::size_t index = 0;
  if (!std::isnan(word.start)) {
    const auto after = std::upper_bound(segments.begin(), segments.end(), word.start,
                                        [](double t, const Segment& s) { return t < s.at; });
    // Picks the last segment starting at or before the word; a word before the first segment, or
    // with a NaN start, uses segment 0. With segments at 0 (length 10) and 10.5, a word at 10.2
    // falls in the gap and is held at the end of the first.
    if (after != segments.begin()) index = static_cast<std::size_t>(after - segments.begin()) - 1;
  }
  const Segment& s = segments[index];
  Word moved = word;
  // An end that is NaN or earlier than the start becomes the start, giving a word of zero length.
  const double end = word.end > word.start ? word.end : word.start;
  moved.start = s.timeline + limit_to(word.start - s.at, s.len);
  moved.end = s.timeline + limit_to(end - s.at, s.len);
  return moved;
}

void smooth_speakers(std::vector<Word>& words) {
  if (std::none_of(words.begin(), words.end(), [](const Word& w) { return w.speaker.has_value(); })) {
    return;
  }
  struct Run {
    std::size_t begin;
    std::size_t end;  // exclusive
    std::optional<std::uint32_t> speaker;
    bool short_run;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i + 1;
    while (j < words.size() && words[j].speaker == words[i].speaker) ++j;
    const double length = words[j - 1].end - words[i].start;  // NaN is not short
    runs.push_back({i, j, words[i].speaker, j - i <= 2 && length < 1.0});
    i = j;
  }

  // The outer optional says whether the run changes, the inner one is the new speaker, which may
  // be none. Deciding for all runs before writing keeps one change from influencing the next.
  std::vector<std::optional<std::optional<std::uint32_t>>> decisions(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!runs[r].short_run) continue;
    const bool has_prev = r > 0;
    const bool has_next = r + 1 < runs.size();
    if (!has_prev) {
      // A run at either edge follows its single neighbour if that one is long; a run in between
      // needs two long neighbours with the same speaker. Adjacent short runs thus leave each other
      // alone.
      if (has_next && !runs[r + 1].short_run) decisions[r] = runs[r + 1].speaker;
    } else if (!has_next) {
      if (!runs[r - 1].short_run) decisions[r] = runs[r - 1].speaker;
    } else if (runs[r - 1].speaker == runs[r + 1].speaker && !runs[r - 1].short_run &&
               !runs[r + 1].short_run) {
      decisions[r] = runs[r - 1].speaker;
    }
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (!decisions[r]) continue;
    for (std::size_t i = runs[r].begin; i < runs[r].end; ++i) words[i].speaker = *decisions[r];
  }
}

EngineResult<RunResult> finalize_run(RunRecord record, const TranscriptionBackend& backend,
                                     const CueOptions& options, bool reused) {
  std::vector<Word> stitched = stitch_parts(record);
  std::vector<Word> words;
  words.reserve(stitched.size());
  for (const Word& w : stitched) {
    if (auto moved = map_to_file_time(w, record.segments)) words.push_back(std::move(*moved));
  }
  stitched.clear();
  // Sorted again because the move to the caller's timeline can change the order, and smoothing
  // relies on neighbours in time.
  sort_by_start(words);
  smooth_speakers(words);
  auto cues = build_cues(words, options);
  if (!cues) return fail(std::move(cues).error());

  RunResult result;
  result.cues = std::move(cues).value();
  result.words = std::move(words);
  result.backend = backend.backend_label();
  result.audio_seconds = record.seconds;
  result.approximate = record.approximate;
  result.reused = reused;
  return result;
}

}  // namespace orvek
