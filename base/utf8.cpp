#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace orvek {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;  // not a scalar: marks an invalid subpart

// Like next_scalar, but tells an invalid subpart (kInvalid) from a real U+FFFD.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The allowed range of the second byte is narrowed for E0, ED, F0 and F4 so
  // that overlong forms, surrogates and values above U+10FFFF stop at the
  // first byte that cannot belong to a well-formed sequence.
  int trailing = 0;
  char32_t value = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++i;  // continuation byte or a byte that never starts a sequence
    return kInvalid;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < trailing; ++k, ++j) {
    if (j >= s.size() || byte(j) < lo || byte(j) > hi) {
      i = j;  // the maximal subpart ends before the offending byte
      return kInvalid;
    }
    value = (value << 6) | (byte(j) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return value;
}

}  // namespace

char32_t next_scalar(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return kReplacementChar;
  const char32_t c = decode(s, i);
  return c == kInvalid ? kReplacementChar : c;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (decode(s, i) == kInvalid) {
      return false;
    }
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      decode(s, i);
    }
    ++count;
  }
  return count;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    // An invalid subpart is not white space: it stays in the text.
    const char32_t c = decode(s, i);
    if (c == kInvalid || !is_white_space(c)) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  if (start == s.size()) return s.substr(s.size());
  return s.substr(start, end - start);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t at = i;
    if (decode(bytes, i) == kInvalid) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(at, i - at));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_bom(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF"; }

std::string collapse_and_cut(std::string_view text, std::size_t max_chars) {
  const std::size_t n = text.size();
  // At most 4 bytes a character, and at most 3 bytes for an input byte.
  std::string out(std::min(n * 3, max_chars * 4), '\0');
  char* const begin = out.data();
  char* w = begin;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < n && chars < max_chars) {
    // Eight ASCII bytes without white space or control characters at once.
    if (!pending_space && i + 8 <= n && max_chars - chars >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
      // A high bit set, or a byte below 0x21 (space and every ASCII white space).
      if (((word | (word - kOnes * 0x21)) & kHighs) == 0) {
        std::memcpy(w, p + i, 8);
        w += 8;
        i += 8;
        chars += 8;
        continue;
      }
    }
    const unsigned char b = p[i];
    char32_t c = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = (static_cast<char32_t>(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      c = (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      len = 3;
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) len = 0;  // overlong or surrogate: the slow path
    }
    if (len == 0) {
      std::size_t j = i;
      c = next_scalar(text, j);
      len = j - i;
    }
    const bool space = c < 0x80 ? c == 0x20 || (c >= 0x09 && c <= 0x0D)
                                : (c == 0x85 || c == 0xA0 || (c >= 0x1680 && c <= 0x3000)) && is_white_space(c);
    if (space) {
      pending_space = w != begin;
      i += len;
      continue;
    }
    if (pending_space) {
      *w++ = ' ';
      pending_space = false;
      if (++chars == max_chars) break;
    }
    if (c == kReplacementChar) {
      // Possibly an invalid sequence: write the replacement, not the bytes.
      *w++ = static_cast<char>(0xEF);
      *w++ = static_cast<char>(0xBF);
      *w++ = static_cast<char>(0xBD);
    } else {
      for (std::size_t k = 0; k < len; ++k) *w++ = static_cast<char>(p[i + k]);
    }
    i += len;
    ++chars;
  }
  out.resize(static_cast<std::size_t>(w - begin));
  return out;
}

}  // namespace orvek
