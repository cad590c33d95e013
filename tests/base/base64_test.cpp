/*
 * Checks base64_encode, base64_decode and base64url against fixed texts and against each other.
 * The decoder returns an optional, so refused input shows up as a missing value; the tests hold it
 * to one accepted spelling for each byte sequence.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvek {
namespace {

TEST(Base64, KnownTextsBothWays) {
  // RFC 4648 section 10, plus bytes that use the last two alphabet letters.
  const struct {
    // These are std::string, not C strings, because some rows hold NUL bytes and need an explicit
    // length.
    std::string bytes;
    std::string text;
  } rows[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(base64_encode(row.bytes), row.text);
    EXPECT_EQ(base64_decode(row.text), row.bytes) << row.text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Cutting 0 to 3 bytes leaves lengths 256, 255, 254 and 253, with remainders 1, 0, 2 and 1
  // modulo 3, so each padding form is met.
  for (std::size_t cut = 0; cut < 4; ++cut) {
    const std::string bytes = all.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
}

TEST(Base64, UrlSafeFormHasNoPaddingAndNoPlusOrSlash) {
  const struct {
    std::string bytes;
    std::string text;
  } rows[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"}, {std::string("\xfb\xff", 2), "-_8"},
  };
  for (const auto& row : rows) EXPECT_EQ(base64url(row.bytes), row.text);
}

TEST(Base64, MalformedTextsAreRefused) {
  // Zh== and Zm9= have the right shape but carry set bits that no byte uses: h is 33, or 100001,
  // and its last four bits must be zero.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm9-", "Zm_v", "Zg==Zg==", "=Zg=", "Zh==", "Zm9=",
                           "Zm 9v"}) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace orvek
