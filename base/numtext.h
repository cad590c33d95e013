#pragma once
// Locale-free number texts and the rounding and conversion rules shared by
// every file format. Never printf: it follows LC_NUMERIC and rounds ties to even.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek {

// JSON number: shortest digits that read back to the same double. Plain
// decimal for 1e-5 <= |v| < 1e16 (whole numbers keep ".0": 3.0, 100000.0,
// 0.00001), otherwise exponent form without "+" or leading zeros (1e16,
// 1.5e-7). Non-finite values give "null".
std::string json_number(double v);
void append_json_number(std::string& out, double v);

// Debug text: shortest digits; plain decimal with ".0" on whole numbers for
// 1e-4 <= |v| < 1e16 and for zero, exponent form otherwise (1e-5, 1e16,
// 1.5e-5); NaN, inf, -inf.
std::string debug_number(double v);
void append_debug_number(std::string& out, double v);

// ASS number: shortest digits that read back to the same double, never an
// exponent, whole numbers without a decimal point (96, 73.5, 400, -0 for -0.0).
// Callers never pass non-finite values; should one slip through it shows as
// NaN, inf or -inf (as in debug texts) so the fault is visible in the file
// instead of passing for a real 0.
std::string ass_number(double v);
void append_ass_number(std::string& out, double v);

// The value of an ASCII hex digit of either case; -1 for any other byte.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

// Rounding to the nearest whole number with halves away from zero.
inline double round_half_away(double v);
// Seconds put on whole milliseconds (halves away from zero). Non-finite values
// come back unchanged, and so do values too large to scale by 1000.
double round_to_ms(double seconds);

// Saturating float-to-integer conversions: the fraction is cut off (towards
// zero), out-of-range values clamp to the type's bounds, NaN gives
// `nan_value`. A plain cast of these is undefined.
std::int64_t saturate_i64(double v, std::int64_t nan_value = 0);
std::uint64_t saturate_u64(double v, std::uint64_t nan_value = 0);
std::uint32_t saturate_u32(double v, std::uint32_t nan_value = 0);
std::int32_t saturate_i32(double v, std::int32_t nan_value = 0);

// Locale-free parsing of a whole text; nullopt unless the text is entirely a
// number. One leading "+" or "-" is allowed ("-" not for parse_u64); no white
// space. Integers out of range give nullopt. parse_double takes decimal and
// exponent forms (1.5, .5, 2e-3) and gives only finite values: "nan", "inf"
// and numbers beyond the double range give nullopt.
std::optional<double> parse_double(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);

}  // namespace orvek

#include <cmath>
inline double orvek::round_half_away(double v) { return std::round(v); }
