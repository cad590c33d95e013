/*
 * Translates a run of cues in one request by numbering them, then takes the answer apart into one
 * text per cue. If the markers come back intact they decide the split; otherwise the words are
 * dealt out in proportion to the length of the source cues. A batch that is too long is halved
 * until it fits or a single cue is left, which is then cut into pieces of words. Requests go out
 * one after another through the same pacer, and the first failure discards the texts gathered so
 * far.
 */
#include "engine/backend/translate/translate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numtext.h"
#include "base/utf8.h"
#include "engine/backend/translate/words.h"

namespace orvek {
namespace {

struct Marker {
  std::size_t start = 0;  // at "["
  std::size_t end = 0;    // just past "]"
  std::optional<std::uint64_t> number;  // none: too big for 64 bits
};

// "[" + ASCII digits + "]" starting at `at`, if there is one.
std::optional<Marker> marker_at(std::string_view text, std::size_t at) {
  // Reads without a bounds check, so `at` must be below text.size(); the loops that call this
  // ensure it.
  if (text[at] != '[') return std::nullopt;
  std::size_t i = at + 1;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Turns down "[]", "[a1]" and a "[12" cut off by the end of the text.
  if (i == at + 1 || i >= text.size() || text[i] != ']') return std::nullopt;
  return Marker{at, i + 1, parse_u64(text.substr(at + 1, i - at - 1))};
}

// The punctuation a proportional boundary prefers to follow.
bool ends_with_punctuation(std::string_view word) {
  // Compared as whole suffixes because the Ethiopic marks take three bytes each in UTF-8, so
  // looking at the last byte would not do.
  static constexpr std::string_view kMarks[] = {
      "?", ",", ".", "!", ":", ";",
      "\u1362", "\u1363", "\u1364", "\u1365", "\u1367",
  };
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view mark) { return word.ends_with(mark); });
}

// Returns exactly one text on success. The cue is first tried whole, and only a TooLong answer
// leads to the piecewise loop below.
EngineResult<std::vector<std::string>> translate_one_cue(const CloudClient& client, const Cue& cue,
                                                         std::string_view source,
                                                         std::string_view target,
                                                         TranslatePacer& pacer,
                                                         const CancelFlag& cancel, StopFlag stop) {
  const std::string text = cue_text(cue);
  TranslateOutcome outcome = translate_request(client, text, source, target, pacer, cancel, stop);
  switch (outcome.kind) {
    case TranslateOutcome::Kind::Translated:
      return std::vector<std::string>{clean_text_for_translation(outcome.text)};
    case TranslateOutcome::Kind::Failed:
      return fail(std::move(*outcome.error));
    case TranslateOutcome::Kind::TooLong:
      break;
  }
  const std::vector<std::string_view> words = split_words(text);
  std::string joined;
  for (std::size_t from = 0; from < words.size(); from += kTranslatePieceWords) {
    const std::size_t to = std::min(words.size(), from + kTranslatePieceWords);
    TranslateOutcome piece =
        translate_request(client, join_range(words, from, to), source, target, pacer, cancel, stop);
    switch (piece.kind) {
      case TranslateOutcome::Kind::Translated: {
        const std::string cleaned = clean_text_for_translation(piece.text);
        // Cleaning may strip the edges of a piece, so the space between pieces is put back here.
        if (from != 0) joined.push_back(' ');
        joined += cleaned;
        break;
      }
      case TranslateOutcome::Kind::TooLong:
        // Pieces are not cut any further, so one that is still too long ends the translation with
        // an error.
        return fail(EngineError::message("text too long to translate"));
      case TranslateOutcome::Kind::Failed:
        return fail(std::move(*piece.error));
    }
  }
  return std::vector<std::string>{std::move(joined)};
}

}  // namespace

std::string cue_text(const Cue& cue) {
  std::string out;
  for (std::size_t k = 0; k < cue.lines.size(); ++k) {
    if (k != 0) out.push_back(' ');
    out += cue.lines[k];
  }
  return out;
}

// Two cues "Hi" and "Go on" become "[1] Hi", a line break and "[2] Go on". Numbers restart at 1 in
// each call, so a halved batch still matches what split_by_markers expects.
std::string batch_text(std::span<const Cue> cues) {
  std::string out;
  for (std::size_t k = 0; k < cues.size(); ++k) {
    if (k != 0) out.push_back('\n');
    out.push_back('[');
    append_uint(out, k + 1);
    out += "] ";
    out += cue_text(cues[k]);
  }
  return out;
}

// Accepts the answer only if it holds exactly the markers 1 to n in order, each followed by text:
// "[1] Ja [2] Nein" with n = 2 gives "Ja" and "Nein". A bracketed number kept from a cue's own
// text adds a marker and so makes it refuse. Text before the first marker is dropped.
std::optional<std::vector<std::string>> split_by_markers(std::string_view answer, std::size_t n) {
  std::vector<Marker> markers;
  for (std::size_t i = 0; i < answer.size();) {
    if (auto m = marker_at(answer, i)) {
      if (!m->number) return std::nullopt;
      markers.push_back(*m);
      i = m->end;
    } else {
      ++i;
    }
  }
  if (markers.size() != n) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (*markers[k].number != k + 1) return std::nullopt;
    const std::size_t from = markers[k].end;
    const std::size_t to = k + 1 < n ? markers[k + 1].start : answer.size();
    std::string text = join_words(answer.substr(from, to - from));
    // A blank cue suggests that its words ended up under another number, so the whole split is
    // refused.
    if (text.empty()) return std::nullopt;
    texts.push_back(std::move(text));
  }
  return texts;
}

// Returns one text per cue, in order. For two cues with weights 10 and 30 and 8 words, the cut
// aims at 10 / 40 * 8 = 2 words; cuts after 2, 3, 1 and 4 words are tried in that order, and the
// first that follows punctuation wins, else 2 stands.
std::vector<std::string> split_by_proportion(std::string_view answer, std::span<const Cue> cues) {
  const std::size_t n = cues.size();
  std::vector<std::string> texts;
  if (n == 0) return texts;
  std::vector<std::uint64_t> weights;
  std::uint64_t total = 0;
  for (const Cue& cue : cues) {
    weights.push_back(scalar_count(cue_text(cue)));
    total += weights.back();
  }
  // Avoids dividing zero by zero when the cues are all empty.
  const double t_total = total == 0 ? 1.0 : static_cast<double>(total);
  const std::string stripped = strip_bracket_tags(answer);
  const std::vector<std::string_view> words = split_words(stripped);
  const std::uint64_t w = words.size();

  std::uint64_t prev = 0;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    cumulative += weights[i];
    const std::uint64_t t =
        saturate_u64(std::round(static_cast<double>(cumulative) / t_total * static_cast<double>(w)));
    // Leaves at least one word for each later cue if there are enough words. With fewer words than
    // cues, later cues may get an empty text.
    std::uint64_t hi = w >= n ? w - (n - 1 - i) : w;
    hi = std::max(hi, prev);
    // Normally one word past the previous cut; once the words have run out it equals the previous
    // cut and the cue stays empty.
    const std::uint64_t lo = std::min(hi, prev + 1);
    // The target can lie behind the previous cut when that one was moved forward to a punctuation
    // mark; this cue then aims for a single word.
    std::uint64_t k = t >= lo ? t : prev + 1;
    k = std::min(k, hi);
    std::uint64_t boundary = k;
    // k, k + 1, k - 1, k + 2, k - 2: the nearest boundary after a punctuation mark.
    const std::int64_t offsets[] = {0, 1, -1, 2, -2};
    for (std::int64_t offset : offsets) {
      // The positions are unsigned, so subtracting more than `k` would wrap to a huge number.
      if (offset < 0 && k < static_cast<std::uint64_t>(-offset)) continue;
      const std::uint64_t c = offset < 0 ? k - static_cast<std::uint64_t>(-offset)
                                         : k + static_cast<std::uint64_t>(offset);
      // Staying within `lo` and `hi` keeps the cuts in order. The test for zero protects words[c -
      // 1], because `lo` can be 0 when there are no words.
      if (c < lo || c > hi || c < 1) continue;
      if (ends_with_punctuation(words[c - 1])) {
        boundary = c;
        break;
      }
    }
    texts.push_back(join_range(words, prev, boundary));
    prev = boundary;
  }
  // The last cue takes whatever remains, so no word of the answer is lost.
  texts.push_back(join_range(words, prev, w));
  return texts;
}

// Copying byte by byte keeps UTF-8 intact, since brackets and digits do not occur inside a
// multibyte character. No space is put in place of a tag: "a[1]b" becomes "ab".
std::string strip_bracket_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto m = marker_at(text, i)) {
      i = m->end;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string clean_text_for_translation(std::string_view text) {
  return join_words(strip_bracket_tags(text));
}

// On success the result has as many texts as there are cues, in the same order. An answer with
// unusable markers is not an error; it falls back to the proportional split.
EngineResult<std::vector<std::string>> translate_batch(const CloudClient& client,
                                                       std::span<const Cue> cues,
                                                       std::string_view source,
                                                       std::string_view target,
                                                       TranslatePacer& pacer,
                                                       const CancelFlag& cancel, StopFlag stop) {
  if (cues.empty()) return std::vector<std::string>{};
  if (cues.size() == 1) return translate_one_cue(client, cues[0], source, target, pacer, cancel, stop);

  TranslateOutcome outcome =
      translate_request(client, batch_text(cues), source, target, pacer, cancel, stop);
  switch (outcome.kind) {
    case TranslateOutcome::Kind::Failed:
      return fail(std::move(*outcome.error));
    case TranslateOutcome::Kind::TooLong: {
      // At least two cues get here, so both halves are non-empty and smaller than the batch, and
      // the recursion ends at single cues. Five cues split into 2 and 3.
      const std::size_t half = cues.size() / 2;
      auto first = translate_batch(client, cues.first(half), source, target, pacer, cancel, stop);
      // A failure in the first half returns before anything is sent for the second.
      if (!first) return first;
      auto rest = translate_batch(client, cues.subspan(half), source, target, pacer, cancel, stop);
      if (!rest) return rest;
      std::vector<std::string> texts = std::move(*first);
      for (std::string& t : *rest) texts.push_back(std::move(t));
      return texts;
    }
    case TranslateOutcome::Kind::Translated:
      break;
  }
  if (auto texts = split_by_markers(outcome.text, cues.size())) return std::move(*texts);
  return split_by_proportion(outcome.text, cues);
}

}  // namespace orvek
