#pragma once
// Small readers for written caption files: the SRT block rule, the SRT line
// scan of ffmpeg and readers like it, the WebVTT parsing rules as far as they
// decide where cues begin and end, and the Dialogue events of an ASS script. Shared by the read-back tests and the
// writers' fuzz target, so nothing here needs a test framework.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace orvek::writer_readers {

struct ReadCue {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;  // lines joined by "\n"

  bool operator==(const ReadCue&) const = default;
  auto operator<=>(const ReadCue&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ReadCue& c) {
  return os << "{" << c.start_ms << ", " << c.end_ms << ", \"" << c.text << "\"}";
}

// CR, LF and CRLF all end a line, as in every reader.
inline std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(s[i]);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

inline std::string join(const std::vector<std::string>& lines, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) s += '\n';
    s += lines[i];
  }
  return s;
}

inline bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (!all_digits(s) || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// "H+:MM:SS<sep>mmm" as milliseconds.
inline std::optional<std::uint64_t> srt_time(std::string_view s, char sep) {
  std::size_t c1 = s.find(':');
  if (c1 == std::string_view::npos || s.size() != c1 + 10 || s[c1 + 3] != ':' || s[c1 + 6] != sep) {
    return std::nullopt;
  }
  auto h = digits_value(s.substr(0, c1));
  auto m = digits_value(s.substr(c1 + 1, 2));
  auto sec = digits_value(s.substr(c1 + 4, 2));
  auto ms = digits_value(s.substr(c1 + 7, 3));
  if (!h || !m || !sec || !ms || *m > 59 || *sec > 59) return std::nullopt;
  return ((*h * 60 + *m) * 60 + *sec) * 1000 + *ms;
}

inline std::optional<std::pair<std::uint64_t, std::uint64_t>> srt_timing(std::string_view line, char sep) {
  std::size_t arrow = line.find(" --> ");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto a = srt_time(line.substr(0, arrow), sep);
  auto b = srt_time(line.substr(arrow + 5), sep);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// The SRT block rule: blocks are separated by blank lines; each is a number
// line, a timing line and the text lines.
struct SrtRead {
  std::vector<ReadCue> cues;
  std::vector<std::string> errors;
};

inline SrtRead read_srt(std::string_view text) {
  SrtRead out;
  std::vector<std::string> block;
  std::uint64_t expected = 1;
  auto finish = [&] {
    if (block.empty()) return;
    auto number = block.size() >= 2 ? digits_value(block[0]) : std::nullopt;
    auto timing = block.size() >= 2 ? srt_timing(block[1], ',') : std::nullopt;
    if (!number || !timing || *number != expected) {
      out.errors.push_back("bad block: " + join(block, 0));
    } else {
      out.cues.push_back({timing->first, timing->second, join(block, 2)});
    }
    ++expected;
    block.clear();
  };
  for (const std::string& line : split_lines(text)) {
    if (is_blank(line)) finish();
    else block.push_back(line);
  }
  finish();
  return out;
}

// A timing line as ffmpeg's SRT reader scans it, with its own pattern: white
// space around the arrow and before each number, hours of any length, "," or
// "." before the milliseconds, anything after the end time.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> scanned_srt_timing(const std::string& line) {
  int h1 = 0, m1 = 0, s1 = 0, ms1 = 0, h2 = 0, m2 = 0, s2 = 0, ms2 = 0;
  if (std::sscanf(line.c_str(), "%d:%d:%d%*1[,.]%d --> %d:%d:%d%*1[,.]%d", &h1, &m1, &s1, &ms1, &h2, &m2, &s2,
                  &ms2) != 8) {
    return std::nullopt;
  }
  auto ms = [](long long h, long long m, long long sec, long long milli) {
    return static_cast<std::uint64_t>(((h * 60 + m) * 60 + sec) * 1000 + milli);
  };
  return std::make_pair(ms(h1, m1, s1, ms1), ms(h2, m2, s2, ms2));
}

// SRT as ffmpeg and readers like it split it: blank lines are not looked at;
// every line that scans as a timing line starts a cue, and the number line
// before it is dropped from the cue before.
inline std::vector<ReadCue> read_srt_by_timing_lines(std::string_view text) {
  std::vector<ReadCue> cues;
  std::vector<std::string> body;
  auto flush = [&] {
    while (!body.empty() && is_blank(body.back())) body.pop_back();
    if (!cues.empty()) cues.back().text = join(body, 0);
    body.clear();
  };
  for (const std::string& line : split_lines(text)) {
    auto timing = scanned_srt_timing(line);
    if (!timing) {
      body.push_back(line);
      continue;
    }
    if (!body.empty() && all_digits(trim_white_space(body.back()))) body.pop_back();
    flush();
    cues.push_back({timing->first, timing->second, {}});
  }
  flush();
  return cues;
}

// WebVTT timestamp as the parsing rules collect it.
inline std::optional<std::uint64_t> vtt_timestamp(std::string_view s, std::size_t& i) {
  auto digits = [&](std::size_t& at) {
    std::size_t b = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return s.substr(b, at - b);
  };
  std::string_view v1 = digits(i);
  if (v1.empty() || i >= s.size() || s[i] != ':') return std::nullopt;
  bool hours = v1.size() != 2 || *digits_value(v1) > 59;
  ++i;
  std::string_view v2 = digits(i);
  if (v2.size() != 2) return std::nullopt;
  std::string_view v3;
  if (hours || (i < s.size() && s[i] == ':')) {
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    v3 = digits(i);
    if (v3.size() != 2) return std::nullopt;
  } else {
    v3 = v2;
    v2 = v1;
    v1 = "0";
  }
  if (i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  std::string_view v4 = digits(i);
  if (v4.size() != 3) return std::nullopt;
  auto h = digits_value(v1), m = digits_value(v2), sec = digits_value(v3), ms = digits_value(v4);
  if (!h || *m > 59 || *sec > 59) return std::nullopt;
  return ((*h * 60 + *m) * 60 + *sec) * 1000 + *ms;
}

inline std::optional<std::pair<std::uint64_t, std::uint64_t>> vtt_timing(std::string_view line) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip_ws();
  auto a = vtt_timestamp(line, i);
  if (!a) return std::nullopt;
  skip_ws();
  if (line.substr(i, 3) != "-->") return std::nullopt;
  i += 3;
  skip_ws();
  auto b = vtt_timestamp(line, i);
  if (!b) return std::nullopt;
  return std::make_pair(*a, *b);
}

struct VttRead {
  bool header = false;
  std::vector<ReadCue> cues;
  std::vector<std::string> dropped;  // blocks that are not cues
};

// The WebVTT parsing rules, as far as they decide where cues begin and end:
// NUL becomes U+FFFD; a block ends at an empty line, or before a line holding
// "-->" unless that is the block's timing line.
inline VttRead read_vtt(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == '\0') clean += "\uFFFD";
    else clean += c;
  }
  VttRead out;
  std::vector<std::string> lines = split_lines(clean);
  std::size_t i = 0;
  if (lines.empty()) return out;
  out.header = lines[0] == "WEBVTT" || lines[0].rfind("WEBVTT ", 0) == 0 || lines[0].rfind("WEBVTT\t", 0) == 0;
  ++i;
  while (i < lines.size() && !lines[i].empty()) ++i;
  while (i < lines.size()) {
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i >= lines.size()) break;
    std::vector<std::string> block;
    std::optional<std::size_t> timing;
    while (i < lines.size() && !lines[i].empty()) {
      if (lines[i].find("-->") != std::string::npos) {
        if (!timing && (block.empty() || block.size() == 1)) {
          timing = block.size();
        } else {
          break;  // starts the next block
        }
      }
      block.push_back(lines[i]);
      ++i;
    }
    auto times = timing ? vtt_timing(block[*timing]) : std::nullopt;
    if (!times) out.dropped.push_back(join(block, 0));
    else out.cues.push_back({times->first, times->second, join(block, *timing + 1)});
  }
  return out;
}

// The Dialogue events of an ASS script, times in milliseconds, text as written.
struct AssRead {
  std::size_t lines = 0;
  std::size_t style_lines = 0;
  std::vector<ReadCue> cues;
  std::vector<std::string> errors;
};

inline std::optional<std::uint64_t> ass_time(std::string_view s) {
  std::size_t c1 = s.find(':');
  if (c1 == std::string_view::npos || s.size() != c1 + 9 || s[c1 + 3] != ':' || s[c1 + 6] != '.') {
    return std::nullopt;
  }
  auto h = digits_value(s.substr(0, c1)), m = digits_value(s.substr(c1 + 1, 2)),
       sec = digits_value(s.substr(c1 + 4, 2)), cs = digits_value(s.substr(c1 + 7, 2));
  if (!h || !m || !sec || !cs || *m > 59 || *sec > 59) return std::nullopt;
  return (((*h * 60 + *m) * 60 + *sec) * 100 + *cs) * 10;
}

inline AssRead read_ass(std::string_view script) {
  AssRead out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) {
      out.errors.push_back("last line without a line feed");
      end = script.size();
    }
    lines.emplace_back(script.substr(start, end - start));
    start = end + 1;
  }
  out.lines = lines.size();
  for (const std::string& l : lines) {
    if (l.find('\r') != std::string::npos || l.find('\0') != std::string::npos) {
      out.errors.push_back("CR or NUL in: " + l);
    }
    if (l.rfind("Style:", 0) == 0) {
      ++out.style_lines;
      if (std::count(l.begin(), l.end(), ',') != 22) out.errors.push_back("style fields: " + l);
    }
    if (l.rfind("Dialogue: 0,", 0) != 0) continue;
    std::vector<std::string> fields;
    std::size_t at = 10;
    for (int f = 0; f < 9; ++f) {
      std::size_t comma = l.find(',', at);
      if (comma == std::string::npos) break;
      fields.push_back(l.substr(at, comma - at));
      at = comma + 1;
    }
    auto a = fields.size() == 9 ? ass_time(fields[1]) : std::nullopt;
    auto b = fields.size() == 9 ? ass_time(fields[2]) : std::nullopt;
    if (!a || !b || fields[3] != "Orvek") {
      out.errors.push_back("bad event: " + l);
      continue;
    }
    std::string text = l.substr(at);
    // Braces only come from the writer's own override tags.
    for (std::size_t p = text.find('{'); p != std::string::npos; p = text.find('{', p + 1)) {
      std::size_t close = text.find('}', p);
      std::size_t next = text.find('{', p + 1);
      if (p + 1 >= text.size() || text[p + 1] != '\\' || close == std::string::npos ||
          (next != std::string::npos && next < close)) {
        out.errors.push_back("stray brace in: " + text);
        break;
      }
    }
    if (std::count(text.begin(), text.end(), '}') != std::count(text.begin(), text.end(), '{')) {
      out.errors.push_back("unbalanced braces in: " + text);
    }
    out.cues.push_back({*a, *b, text});
  }
  return out;
}

inline std::string strip_between(std::string_view s, char open, char close) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == open) {
      std::size_t end = s.find(close, i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

}  // namespace orvek::writer_readers
