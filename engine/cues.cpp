#include "engine/cues.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {

CueOptions cue_options_for_length(std::string_view length, const CueOptions& custom,
                                  bool raw_timing) {
  CueOptions result = custom;
  for (const auto& preset : CAPTION_LENGTH_PRESETS) {
    if (preset.name == length) {
      result = preset.options;
      break;
    }
  }
  if (raw_timing) {
    result.lead = 0.0;
    result.tail = 0.0;
    result.word_shift = 0.0;
  }
  return result;
}

std::string debug_text(const CueOptions& o) {
  std::string out = "CueOptions { max_line_chars: ";
  append_uint(out, o.max_line_chars);
  out += ", max_lines: ";
  append_uint(out, o.max_lines);
  const std::pair<const char*, double> doubles[] = {
      {", min_duration: ", o.min_duration}, {", max_duration: ", o.max_duration},
      {", pause: ", o.pause},               {", lead: ", o.lead},
      {", tail: ", o.tail},                 {", word_shift: ", o.word_shift},
      {", gap: ", o.gap},
  };
  for (const auto& [label, value] : doubles) {
    out += label;
    append_debug_number(out, value);
  }
  out += " }";
  return out;
}

namespace {

// Greedy line-breaking state after some texts: `done` finished lines and the
// character count of the current line (0 means the current line is empty).
// Appending texts one at a time gives exactly what wrap_lines gives for the
// whole list, so groups can grow without re-wrapping.
struct WrapState {
  std::uint64_t done = 0;
  std::uint64_t cur = 0;

  void add(std::uint64_t chars, std::uint64_t max_line_chars) {
    if (cur != 0) {
      if (cur + 1 + chars > max_line_chars) {
        ++done;
        cur = 0;
      } else {
        ++cur;
      }
    }
    cur += chars;
  }
  std::uint64_t lines() const { return done + (cur != 0 ? 1 : 0); }
};

// Greedy wrap of `count` texts: the k-th is text_at(k), of chars_at(k) scalar values.
template <class TextAt, class CharsAt>
std::vector<std::string> wrap_impl(std::size_t count, TextAt text_at, CharsAt chars_at,
                                   std::uint64_t max_line_chars) {
  std::vector<std::string> lines;
  std::string line;
  std::uint64_t length = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view text = text_at(k);
    const std::uint64_t chars = chars_at(k);
    if (length != 0) {
      if (length + 1 + chars > max_line_chars) {
        lines.push_back(std::move(line));
        line.clear();
        length = 0;
      } else {
        line.push_back(' ');
        ++length;
      }
    }
    line.append(text);
    length += chars;
  }
  if (length != 0) lines.push_back(std::move(line));
  return lines;
}

bool in_range(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Written so that NaN fails every test.
bool options_valid(const CueOptions& o) {
  return o.max_line_chars >= 8 && o.max_lines >= 1 && o.min_duration >= 0.0 &&
         o.max_duration > o.min_duration && o.pause >= 0.0 && in_range(o.lead, 0.0, 2.0) &&
         in_range(o.tail, 0.0, 2.0) && in_range(o.word_shift, 0.0, 2.0) &&
         in_range(o.gap, 0.0, 1.0);
}

constexpr double kCloseSeconds = 1.5;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds cues over the kept (non-blank) words.
//
// Groups are contiguous, non-empty runs of the kept words, in order and
// covering all of them, so a group is just the index of its first word and
// ends where the next one starts. The repair walk only ever changes the
// current group and the one before it: groups behind those are final, groups
// after the current one are still as grouping made them. So `starts_` is
// compacted in place as the walk goes (committed groups at the front, the
// untouched ones from i + 1 on), and nothing is erased from the middle.
//
// Every group has one speaker (grouping splits on a speaker change and every
// merge or borrow passes the speaker test), so its speaker is its first word's.
class CueBuilder {
 public:
  CueBuilder(std::vector<const Word*> kept, const CueOptions& o) : w_(std::move(kept)), o_(o) {
    chars_.reserve(w_.size());
    for (const Word* w : w_) chars_.push_back(scalar_count(w->text));
  }

  std::vector<Cue> build() {
    group();
    repair();
    return time_cues();
  }

 private:
  double start_of(std::size_t k) const { return w_[k]->start; }
  double end_of(std::size_t k) const { return w_[k]->end; }
  const std::optional<std::uint32_t>& speaker_of(std::size_t k) const { return w_[k]->speaker; }

  // Leaves starts_ = first word of each group, then the word count.
  void group() {
    const std::size_t n = w_.size();
    starts_.push_back(0);
    std::size_t first = 0;
    WrapState wrap;
    wrap.add(chars_[0], o_.max_line_chars);
    for (std::size_t k = 1; k < n; ++k) {
      WrapState grown = wrap;
      bool split = start_of(k) - end_of(k - 1) >= o_.pause || speaker_of(k) != speaker_of(k - 1) ||
                   end_of(k) - start_of(first) > o_.max_duration;
      if (!split) {
        grown.add(chars_[k], o_.max_line_chars);
        split = grown.lines() > o_.max_lines;
      }
      if (split) {
        starts_.push_back(k);
        first = k;
        wrap = WrapState{};
        wrap.add(chars_[k], o_.max_line_chars);
      } else {
        wrap = grown;
      }
    }
    starts_.push_back(n);
  }

  // Time on screen of the group [b, e) as repair judges it: span plus lead and
  // tail, capped by the reach to the next group's first word (word e) if any.
  double group_time(std::size_t b, std::size_t e, bool has_next) const {
    const double span = end_of(e - 1) - start_of(b);
    const double reach = has_next ? start_of(e) - start_of(b) : kInf;
    return std::min(span + o_.lead + o_.tail, reach);
  }

  WrapState wrap_of(std::size_t b, std::size_t e) const {
    WrapState wrap;
    for (std::size_t k = b; k < e; ++k) wrap.add(chars_[k], o_.max_line_chars);
    return wrap;
  }

  // words_fit_one_cue for words [ab, bb) followed by [bb, be), given the wrap
  // of the first run; `merged` gets the wrap of both. Costs O(be - bb).
  bool fits_joined(std::size_t ab, const WrapState& a_wrap, std::size_t bb, std::size_t be,
                   WrapState& merged) const {
    if (speaker_of(ab) != speaker_of(bb)) return false;
    if (!(end_of(be - 1) - start_of(ab) <= o_.max_duration)) return false;
    merged = a_wrap;
    for (std::size_t k = bb; k < be; ++k) {
      merged.add(chars_[k], o_.max_line_chars);
      if (merged.lines() > o_.max_lines) return false;
    }
    return true;
  }

  void repair() {
    const std::size_t groups = starts_.size() - 1;
    std::size_t out = 0;       // committed groups: starts_[0, out); the last is the previous group
    std::size_t i = 0;         // the current group ends at starts_[i + 1]
    std::size_t cb = starts_[0];  // and starts at cb
    // Wraps of the previous and current group, filled when first needed (each
    // group's at most once) and kept up to date through merges.
    std::optional<WrapState> prev_wrap;
    std::optional<WrapState> cur_wrap;

    auto commit = [&] {
      starts_[out++] = cb;  // out <= i, so no untouched start is overwritten
      prev_wrap = cur_wrap;
      cur_wrap.reset();
      if (++i < groups) cb = starts_[i];
    };

    while (i < groups) {
      const std::size_t ce = starts_[i + 1];
      const bool has_next = i + 1 < groups;
      const std::size_t live = out + (groups - i);
      if (!(live >= 2 && ce - cb <= 2 && group_time(cb, ce, has_next) < o_.min_duration)) {
        commit();
        continue;
      }
      // The previous group's last word is cb - 1.
      const bool close_prev = out > 0 && start_of(cb) - end_of(cb - 1) <= kCloseSeconds;
      const bool close_next = has_next && start_of(ce) - end_of(ce - 1) <= kCloseSeconds;
      WrapState merged;
      if (close_prev) {
        const std::size_t pb = starts_[out - 1];
        if (!prev_wrap) prev_wrap = wrap_of(pb, cb);
        if (fits_joined(pb, *prev_wrap, cb, ce, merged)) {
          // The previous group now ends where the current one ended.
          prev_wrap = merged;
          ++i;
          cb = ce;
          cur_wrap.reset();
          continue;
        }
      }
      if (close_next) {
        if (!cur_wrap) cur_wrap = wrap_of(cb, ce);
        // The next group is untouched until now and is looked at this way
        // only once, so these walks add up to the number of words.
        if (fits_joined(cb, *cur_wrap, ce, starts_[i + 2], merged)) {
          cur_wrap = merged;
          ++i;  // the merged group keeps cb and is tested again as a whole
          continue;
        }
      }
      if (close_prev && borrow(starts_[out - 1], cb, ce, has_next)) {
        // The previous group is final now; only the current wrap is needed.
        cur_wrap.reset();
      }
      commit();
    }
    starts_.resize(out);
    starts_.push_back(w_.size());
  }

  // Moves the last words of the previous group [pb, cb) to the front of the
  // short group [cb, ce). Returns whether any word moved.
  //
  // Line counts are kept from the back: the end stays put while borrowing, the
  // first line from word k is the longest run [k, q) that fits (at least one
  // word), and q never moves right as k moves left (more text in front fits
  // less after it). So each borrowed word costs O(1) amortised.
  bool borrow(std::size_t pb, std::size_t& cb, std::size_t ce, bool has_next) {
    tail_lines_.assign(1, 0);  // tail_lines_[ce - k]: line count of words [k, ce)
    std::size_t q = ce;
    std::uint64_t width = 0;  // characters of words [k, q) without spaces
    auto lines_from = [&](std::size_t k) {
      width += chars_[k];
      while (q > k + 1 && width + (q - k - 1) > o_.max_line_chars) {
        --q;
        width -= chars_[q];
      }
      return 1 + tail_lines_[ce - q];
    };
    for (std::size_t k = ce; k-- > cb;) tail_lines_.push_back(lines_from(k));

    bool moved = false;
    while (cb - pb >= 4) {
      const std::size_t k = cb - 1;
      if (speaker_of(k) != speaker_of(cb)) break;
      if (!(end_of(ce - 1) - start_of(k) <= o_.max_duration)) break;
      const std::uint64_t lines = lines_from(k);
      if (lines > o_.max_lines) break;
      tail_lines_.push_back(lines);
      cb = k;
      moved = true;
      if (group_time(cb, ce, has_next) >= o_.min_duration) break;
    }
    return moved;
  }

  // fmax/fmin rather than std::max/min: a NaN word time then drops out of the
  // comparison instead of turning the cue and every later floor into NaN.
  std::vector<Cue> time_cues() const {
    const std::size_t groups = starts_.size() - 1;
    std::vector<Cue> cues;
    cues.reserve(groups);
    double stored_end = 0.0;
    for (std::size_t j = 0; j < groups; ++j) {
      const std::size_t b = starts_[j];
      const std::size_t e = starts_[j + 1];
      const Word& f = *w_[b];
      const Word& l = *w_[e - 1];
      const double floor = j == 0 ? 0.0 : stored_end + o_.gap;
      const double start = std::fmax(std::fmax(f.start - o_.lead, floor), 0.0);
      const double limit =
          j + 1 < groups ? std::fmax(start_of(e) - o_.lead, l.end) - o_.gap : kInf;
      double end = std::fmin(l.end + o_.tail, limit);
      if (end - start < o_.min_duration) {
        end = std::fmax(l.end, std::fmin(start + o_.min_duration, limit));
      }
      end = std::fmax(end, start + 0.01);

      Cue cue;
      cue.start = round_to_ms(start);
      cue.end = round_to_ms(end);
      cue.speaker = f.speaker;
      cue.words.reserve(e - b);
      for (std::size_t k = b; k < e; ++k) {
        const Word& w = *w_[k];
        cue.words.push_back(Word{w.text, round_to_ms(std::fmax(w.start - o_.word_shift, start)),
                                 round_to_ms(std::fmin(end, std::fmax(w.end - o_.word_shift, start))),
                                 w.speaker});
      }
      cue.lines = wrap_impl(
          e - b, [&](std::size_t k) { return std::string_view(w_[b + k]->text); },
          [&](std::size_t k) { return chars_[b + k]; }, o_.max_line_chars);
      stored_end = cue.end;
      cues.push_back(std::move(cue));
    }
    return cues;
  }

  std::vector<const Word*> w_;
  std::vector<std::uint64_t> chars_;
  const CueOptions& o_;
  std::vector<std::size_t> starts_;
  std::vector<std::uint64_t> tail_lines_;
};

}  // namespace

std::vector<std::string> wrap_lines(const std::vector<std::string_view>& texts,
                                    std::uint64_t max_line_chars) {
  return wrap_impl(
      texts.size(), [&](std::size_t k) { return std::string_view(texts[k]); },
      [&](std::size_t k) { return scalar_count(texts[k]); }, max_line_chars);
}

std::vector<std::string> wrap_lines(const std::vector<std::string>& texts,
                                    std::uint64_t max_line_chars) {
  return wrap_impl(
      texts.size(), [&](std::size_t k) { return std::string_view(texts[k]); },
      [&](std::size_t k) { return scalar_count(texts[k]); }, max_line_chars);
}

bool words_fit_one_cue(const CueOptions& options, const Word* words, std::size_t count) {
  if (count == 0) return false;
  const Word& first = words[0];
  if (!(words[count - 1].end - first.start <= options.max_duration)) return false;
  WrapState wrap;
  for (std::size_t k = 0; k < count; ++k) {
    if (words[k].speaker != first.speaker) return false;
    wrap.add(scalar_count(words[k].text), options.max_line_chars);
    if (wrap.lines() > options.max_lines) return false;
  }
  return true;
}

EngineResult<std::vector<Cue>> build_cues(const std::vector<Word>& words,
                                          const CueOptions& options) {
  if (!options_valid(options)) {
    return fail(EngineError::message("invalid caption options: " + debug_text(options)));
  }
  std::vector<const Word*> kept;
  kept.reserve(words.size());
  for (const Word& w : words) {
    if (!is_blank(w.text)) kept.push_back(&w);
  }
  if (kept.empty()) return std::vector<Cue>{};
  return CueBuilder(std::move(kept), options).build();
}

}  // namespace orvek
