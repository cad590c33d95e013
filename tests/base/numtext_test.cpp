#include "base/numtext.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace orvek {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NumberCase {
  double value;
  std::string json;
  std::string debug;
  std::string ass;
};

std::vector<NumberCase> number_cases() {
  const std::string tiny_ass = "0." + std::string(323, '0') + "5";
  const std::string max_ass = "17976931348623157" + std::string(292, '0');
  return {
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {3.0, "3.0", "3.0", "3"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {96.0, "96.0", "96.0", "96"},
      {73.5, "73.5", "73.5", "73.5"},
      {4.3, "4.3", "4.3", "4.3"},
      {400.0, "400.0", "400.0", "400"},
      {0.83, "0.83", "0.83", "0.83"},
      {12.34, "12.34", "12.34", "12.34"},
      {100000.0, "100000.0", "100000.0", "100000"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {-1e16, "-1e16", "-1e16", "-10000000000000000"},
      {1.5e16, "1.5e16", "1.5e16", "15000000000000000"},
      {1e20, "1e20", "1e20", "100000000000000000000"},
      {1.2345e20, "1.2345e20", "1.2345e20", "123450000000000000000"},
      {1.234e33, "1.234e33", "1.234e33", "1234" + std::string(30, '0')},
      // Between the JSON and the debug lower limits: plain in JSON only.
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {9.9e-5, "0.000099", "9.9e-5", "0.000099"},
      {1e-5, "0.00001", "1e-5", "0.00001"},
      {1.5e-5, "0.000015", "1.5e-5", "0.000015"},
      {9.99e-6, "9.99e-6", "9.99e-6", "0.00000999"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7", "-0.00000015"},
      {5e-324, "5e-324", "5e-324", tiny_ass},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308", max_ass},
      {-1.7976931348623157e308, "-1.7976931348623157e308", "-1.7976931348623157e308",
       "-" + max_ass},
      {kNaN, "null", "NaN", "NaN"},
      {kInf, "null", "inf", "inf"},
      {-kInf, "null", "-inf", "-inf"},
  };
}

TEST(NumberText, ThreeFormsOfEachValue) {
  for (const auto& c : number_cases()) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_number(c.value), c.json);
    EXPECT_EQ(debug_number(c.value), c.debug);
    EXPECT_EQ(ass_number(c.value), c.ass);
  }
}

TEST(NumberText, AppendFormsAddToExistingText) {
  std::string out = "x=";
  append_json_number(out, 2.0);
  out += ',';
  append_debug_number(out, 1e-5);
  out += ',';
  append_ass_number(out, 2.0);
  out += ',';
  append_uint(out, 7);
  EXPECT_EQ(out, "x=2.0,1e-5,2,7");
}

TEST(NumberText, Integers) {
  const struct {
    std::int64_t value;
    const char* text;
  } signed_cases[] = {{0, "0"},
                      {-1, "-1"},
                      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
                      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"}};
  for (const auto& c : signed_cases) {
    std::string out;
    append_int(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every form must read back to the very same double, sign of zero included.
TEST(NumberText, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> seconds(0.0, 100000.0);
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 2 == 0) {
      v = std::bit_cast<double>(rng());  // the whole range, subnormals included
      if (!std::isfinite(v)) continue;
    } else {
      v = seconds(rng);  // the values files actually hold
    }
    const std::string json = json_number(v);
    const auto back = parse_double(json);
    ASSERT_TRUE(back.has_value()) << json;
    ASSERT_TRUE(same_bits(*back, v)) << json;
    const auto from_debug = parse_double(debug_number(v));
    ASSERT_TRUE(from_debug && same_bits(*from_debug, v)) << debug_number(v);
    const auto from_ass = parse_double(ass_number(v));
    ASSERT_TRUE(from_ass && same_bits(*from_ass, v)) << ass_number(v);
  }
}

TEST(NumberText, RoundToMilliseconds) {
  const struct {
    double in;
    double out;
  } cases[] = {
      {0.0005, 0.001},  {-0.0005, -0.001}, {1.2345, 1.235}, {1.0015, 1.002},
      {2.0004, 2.0},    {7.0, 7.0},        {12.3456, 12.346}, {-1.2346, -1.235},
      // x 1000 overflows: stays as it is instead of turning into infinity
      {1.7e308, 1.7e308}, {-1.7e308, -1.7e308},
      {kInf, kInf},     {-kInf, -kInf},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_ms(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(round_to_ms(kNaN)));
  EXPECT_EQ(round_half_away(2.5), 3.0);  // not ties-to-even
  EXPECT_EQ(round_half_away(-0.5), -1.0);
}

TEST(NumberText, SaturatingConversions) {
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
  constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
  const double two63 = 9223372036854775808.0;
  const double two64 = 18446744073709551616.0;

  const struct {
    double v;
    std::int64_t i64;
    std::uint64_t u64;
    std::uint32_t u32;
    std::int32_t i32;
  } cases[] = {
      {kNaN, 0, 0, 0, 0},
      {kInf, i64_max, u64_max, u32_max, i32_max},
      {-kInf, i64_min, 0, 0, i32_min},
      {1e300, i64_max, u64_max, u32_max, i32_max},
      {-1e300, i64_min, 0, 0, i32_min},
      {2.9, 2, 2, 2, 2},
      {-2.9, -2, 0, 0, -2},
      {-0.5, 0, 0, 0, 0},
      {two63, i64_max, 9223372036854775808u, u32_max, i32_max},
      {std::nextafter(two63, 0.0), 9223372036854774784, 9223372036854774784u, u32_max, i32_max},
      {-two63, i64_min, 0, 0, i32_min},
      {std::nextafter(-two63, -kInf), i64_min, 0, 0, i32_min},
      {two64, i64_max, u64_max, u32_max, i32_max},
      {std::nextafter(two64, 0.0), i64_max, 18446744073709549568u, u32_max, i32_max},
      {4294967295.5, 4294967295, 4294967295u, u32_max, i32_max},
      {4294967296.0, 4294967296, 4294967296u, u32_max, i32_max},
      {2147483647.5, 2147483647, 2147483647u, 2147483647u, i32_max},
      {2147483648.0, 2147483648, 2147483648u, 2147483648u, i32_max},
      {-2147483648.5, -2147483648, 0, 0, i32_min},
      {-2147483649.0, -2147483649, 0, 0, i32_min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_number(c.v));
    EXPECT_EQ(saturate_i64(c.v), c.i64);
    EXPECT_EQ(saturate_u64(c.v), c.u64);
    EXPECT_EQ(saturate_u32(c.v), c.u32);
    EXPECT_EQ(saturate_i32(c.v), c.i32);
  }
  EXPECT_EQ(saturate_i64(kNaN, -1), -1);
  EXPECT_EQ(saturate_u64(kNaN, 7), 7u);
  EXPECT_EQ(saturate_u32(kNaN, 9), 9u);
  EXPECT_EQ(saturate_i32(kNaN, -3), -3);
}

TEST(NumberText, ParseDouble) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5", 1.5},     {"-2", -2.0},     {"+2", 2.0},        {"1e5", 1e5},
      {"2E-3", 2e-3},   {".5", 0.5},      {"5.", 5.0},        {"1e16", 1e16},
      {"0.30000000000000004", 0.1 + 0.2}, {"5e-324", 5e-324},
      {"", std::nullopt},      {"+", std::nullopt},     {"-", std::nullopt},
      {" 1", std::nullopt},    {"1 ", std::nullopt},    {"1,5", std::nullopt},
      {"1.5x", std::nullopt},  {"+-1", std::nullopt},   {"++1", std::nullopt},
      {"0x10", std::nullopt},  {"nan", std::nullopt},   {"inf", std::nullopt},
      {"-infinity", std::nullopt}, {"1e400", std::nullopt}, {"-1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_double(c.text), c.value) << '"' << c.text << '"';
  }
  const auto negative_zero = parse_double("-0.0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

TEST(NumberText, ParseIntegers) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  } cases[] = {
      {"0", 0u, 0},
      {"007", 7u, 7},
      {"+12", 12u, 12},
      {"-12", std::nullopt, -12},
      {"-0", std::nullopt, 0},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807},
      {"-9223372036854775808", std::nullopt, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"0x1f", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.u64);
    EXPECT_EQ(parse_i64(c.text), c.i64);
  }
}

TEST(HexDigit, BothCasesAndNothingElse) {
  EXPECT_EQ(hex_digit('0'), 0);
  EXPECT_EQ(hex_digit('9'), 9);
  EXPECT_EQ(hex_digit('a'), 10);
  EXPECT_EQ(hex_digit('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xEF'}) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

}  // namespace
}  // namespace orvek
