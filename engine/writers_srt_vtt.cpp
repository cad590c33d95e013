#include "engine/writers.h"

#include <algorithm>
#include <cmath>

#include "base/numtext.h"
#include "base/utf8.h"
#include "engine/writers_common.h"

namespace orvek {

using namespace writers_detail;

namespace {

constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";  // U+2060

// Reads a line the way the most lenient SRT readers look for a timing line.
// ffmpeg scans "%d:%d:%d%*1[,.]%d --> %d:%d:%d%*1[,.]%d": white space before
// each number and around the arrow, a sign, any number of digits, "," or "."
// before the milliseconds, anything after the end time (position text).
// Others take three numbers (no milliseconds) or ":" before the milliseconds.
class TimingLineScan {
 public:
  explicit TimingLineScan(std::string_view line) : s_(line) {}

  // Where the arrow of a timing line starts, or npos.
  std::size_t arrow() {
    if (!clock()) return std::string_view::npos;
    skip_space();
    if (s_.substr(i_, 3) != "-->") return std::string_view::npos;
    const std::size_t at = i_;
    i_ += 3;
    return clock() ? at : std::string_view::npos;
  }

 private:
  void skip_space() {
    while (i_ < s_.size()) {
      std::size_t j = i_;
      if (!is_white_space(next_scalar(s_, j))) return;
      i_ = j;
    }
  }

  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool number() {
    skip_space();
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }

  // Three or four numbers apart by ":", "," or ".".
  bool clock() {
    if (!number()) return false;
    int parts = 1;
    while (parts < 4) {
      const std::size_t back = i_;
      skip_space();
      if (i_ < s_.size() && (s_[i_] == ':' || s_[i_] == ',' || s_[i_] == '.')) {
        ++i_;
        if (number()) {
          ++parts;
          continue;
        }
      }
      i_ = back;
      break;
    }
    return parts >= 3;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Writes the text lines of one cue so that a reader gets the cue back whole:
// a CR or LF inside a text starts a new line, lines that are empty or only
// white space are left out (an empty line ends the cue), NUL and invalid UTF-8
// become U+FFFD (ffmpeg drops cues holding them). A line that reads as a
// timing line would start a new cue: in WebVTT every "-->" becomes "--&gt;";
// in SRT, which has no escapes, the arrow of such a line gets U+2060 WORD
// JOINER between "--" and ">", which looks the same.
class CueTextWriter {
 public:
  CueTextWriter(std::string& out, std::string_view eol, bool vtt)
      : out_(out), eol_(eol), vtt_(vtt), line_start_(out.size()) {}

  void text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t j = i;
      while (j < s.size() && !special(s[j])) ++j;
      plain(s.substr(i, j - i));
      if (j == s.size()) break;
      char c = s[j++];
      if (c == '\r' || c == '\n') {
        if (c == '\r' && j < s.size() && s[j] == '\n') ++j;
        end_line();
      } else if (c == '\0') {
        out_.append(kReplacement);
        visible_ = true;
      } else {  // '>' in WebVTT
        bool arrow = out_.size() - line_start_ >= 2 && out_.ends_with("--");
        out_.append(arrow ? "&gt;" : ">");
        visible_ = true;
      }
      i = j;
    }
  }

  // The writer's own markup (time tags, separators): not text of its own.
  void markup(std::string_view s) { out_.append(s); }

  void end_line() {
    if (visible_) {
      if (!vtt_) {
        const std::size_t arrow = TimingLineScan(std::string_view(out_).substr(line_start_)).arrow();
        if (arrow != std::string_view::npos) out_.insert(line_start_ + arrow + 2, kWordJoiner);
      }
      out_.append(eol_);
      wrote_line_ = true;
    } else {
      out_.resize(line_start_);
    }
    line_start_ = out_.size();
    visible_ = false;
  }

  bool wrote_line() const { return wrote_line_; }

 private:
  bool special(char c) const { return c == '\r' || c == '\n' || c == '\0' || (vtt_ && c == '>'); }

  void plain(std::string_view s) {
    if (s.empty()) return;
    if (!visible_ && !is_blank(s)) visible_ = true;
    append_valid_utf8(out_, s);
  }

  std::string& out_;
  std::string_view eol_;
  bool vtt_;
  std::size_t line_start_;
  bool visible_ = false;
  bool wrote_line_ = false;
};

// The later of the two times; when one is not a number, the other.
double tag_time(double word_start, double cue_start) {
  if (std::isnan(word_start)) return cue_start;
  if (std::isnan(cue_start)) return word_start;
  return std::max(word_start, cue_start);
}

void append_vtt_words(CueTextWriter& text, std::string& tag, const Cue& cue) {
  const std::size_t n = cue.words.size();
  std::size_t w = 0;
  for (const std::string& line : cue.lines) {
    const std::size_t k = count_spaces(line) + 1;
    const std::size_t first = std::min(w, n);
    const std::size_t last = std::min(w + k, n);
    for (std::size_t j = first; j < last; ++j) {
      if (j > first) text.markup(" ");
      if (j != 0) {
        tag.assign("<");
        append_ms_clock(tag, tag_time(cue.words[j].start, cue.start), '.');
        tag.push_back('>');
        text.markup(tag);
      }
      text.text(cue.words[j].text);
    }
    text.end_line();
    w += k;
  }
}

}  // namespace

std::string write_srt(const std::vector<Cue>& cues) {
  std::string out;
  out.reserve(guess_size(cues, {.per_cue = 40, .per_line = 2}));
  std::uint64_t number = 0;
  for (const Cue& cue : cues) {
    append_uint(out, ++number);
    out.append("\r\n");
    append_ms_clock(out, cue.start, ',');
    out.append(" --> ");
    append_ms_clock(out, cue.end, ',');
    out.append("\r\n");
    CueTextWriter text(out, "\r\n", false);
    for (const std::string& line : cue.lines) {
      text.text(line);
      text.end_line();
    }
    out.append("\r\n");
  }
  return out;
}

std::string write_vtt(const std::vector<Cue>& cues, bool word_timing) {
  std::string out;
  out.reserve(guess_size(cues, {.per_cue = 32,
                                .per_line = 1,
                                .per_word = 16,
                                .lines = !word_timing,
                                .words = word_timing}));
  out.append("WEBVTT\n\n");
  std::string tag;
  for (const Cue& cue : cues) {
    append_ms_clock(out, cue.start, '.');
    out.append(" --> ");
    append_ms_clock(out, cue.end, '.');
    out.push_back('\n');
    CueTextWriter text(out, "\n", true);
    if (word_timing && !cue.words.empty()) {
      append_vtt_words(text, tag, cue);
    } else {
      for (const std::string& line : cue.lines) {
        text.text(line);
        text.end_line();
      }
    }
    // A cue without text keeps an empty text line before the empty line.
    out.append(text.wrote_line() ? "\n" : "\n\n");
  }
  return out;
}

}  // namespace orvek
