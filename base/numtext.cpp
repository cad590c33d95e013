#include "base/numtext.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace orvek {
namespace {

// Shortest round-trip digits of a finite, non-negative value, as 0.d x 10^kk.
struct Shortest {
  char digits[20];
  int count;
  int kk;
};

Shortest shortest_digits(double magnitude) {
  // Scientific form always: plain to_chars picks whichever of fixed and
  // exponent form is shorter, which would make the layout depend on it.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const char* end = res.ptr;
  Shortest out{};
  const char* p = buf;
  while (p != end && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      ++p;
    }
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  // d.ddd x 10^exponent == 0.dddd x 10^(exponent + 1)
  out.kk = exponent + 1;
  return out;
}

void append_zeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// "1e16", "1.234e33", "1e-7": no "+" and no leading zeros in the exponent.
void append_exponent_form(std::string& out, const Shortest& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  append_int(out, d.kk - 1);
}

// Plain decimal, never an exponent; whole numbers get ".0" when `point_zero`.
void append_plain_form(std::string& out, const Shortest& d, bool point_zero) {
  if (d.kk <= 0) {
    out.append("0.");
    append_zeros(out, -d.kk);
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (d.kk < d.count) {
    out.append(d.digits, static_cast<std::size_t>(d.kk));
    out.push_back('.');
    out.append(d.digits + d.kk, static_cast<std::size_t>(d.count - d.kk));
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    append_zeros(out, d.kk - d.count);
    if (point_zero) out.append(".0");
  }
}

void append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else {
    out.append(v < 0 ? "-inf" : "inf");
  }
}

// from_chars takes "-" but not "+"; a "+" is allowed in front, but not
// followed by another sign.
bool strip_plus(std::string_view& text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

template <class T>
std::optional<T> parse_integer(std::string_view text) {
  if (!strip_plus(text)) return std::nullopt;
  T value{};
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  const Shortest d = shortest_digits(std::fabs(v));
  // Plain for 1e-5 <= v < 1e16, the range of serde_json's (ryu's) layout.
  if (d.kk > -5 && d.kk <= 16) {
    append_plain_form(out, d, true);
  } else {
    append_exponent_form(out, d);
  }
}

std::string json_number(double v) {
  std::string out;
  append_json_number(out, v);
  return out;
}

void append_debug_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    append_non_finite(out, v);
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  const Shortest d = shortest_digits(a);
  if ((a != 0.0 && a < 1e-4) || a >= 1e16) {
    append_exponent_form(out, d);
  } else {
    append_plain_form(out, d, true);
  }
}

std::string debug_number(double v) {
  std::string out;
  append_debug_number(out, v);
  return out;
}

void append_ass_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    append_non_finite(out, v);
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  append_plain_form(out, shortest_digits(std::fabs(v)), false);
}

std::string ass_number(double v) {
  std::string out;
  append_ass_number(out, v);
  return out;
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

double round_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  // So large that x 1000 overflows: already far beyond millisecond precision,
  // and turning a finite time into infinity would be wrong.
  if (std::isfinite(seconds) && !std::isfinite(ms)) return seconds;
  return round_half_away(ms) / 1000.0;
}

// The bounds are powers of two, so they are exact doubles; anything below the
// upper bound truncates to a representable value.
std::int64_t saturate_i64(double v, std::int64_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturate_u64(double v, std::uint64_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (v <= 0.0) return 0;
  return static_cast<std::uint64_t>(v);
}

std::uint32_t saturate_u32(double v, std::uint32_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  if (v <= 0.0) return 0;
  return static_cast<std::uint32_t>(v);
}

std::int32_t saturate_i32(double v, std::int32_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::optional<double> parse_double(std::string_view text) {
  if (!strip_plus(text)) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value,
                             std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  // "nan" and "inf" parse, but no caller wants them from a text.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_integer<std::uint64_t>(text);
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  return parse_integer<std::int64_t>(text);
}

}  // namespace orvek
