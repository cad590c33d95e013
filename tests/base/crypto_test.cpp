/*
 * Checks the SHA-256 functions, the random byte sources and the hex writer. The one-shot hex
 * digest is compared with known vectors first, and then serves as the reference for the raw digest
 * and for the incremental Sha256 class. Random output can't be compared with fixed values, so
 * those tests look at length, character set and how unlikely a result would be.
 */
#include "base/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace orvek {
namespace {

TEST(Sha256, StandardVectors) {
  // The third text is 56 bytes long: with the end marker and the 8-byte length it no longer fits
  // one 64-byte block, so the padding spills into a second.
  const struct {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.size();
}

TEST(Sha256, RawDigestIsTheHexDigestsBytes) {
  for (const std::string in : {"", "abc", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"}) {
    const std::string raw = sha256_raw(in);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(hex_lower(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), sha256_hex(in));
  }
}

TEST(Sha256, IncrementalEqualsOneShot) {
  // A fixed seed gives the same bytes in each run. The top byte of x is taken because the low bits
  // of such a generator repeat after short periods.
  std::string data(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  Sha256 digest;
  std::size_t at = 0;
  // Uneven pieces, including empty ones and ones across block boundaries.
  for (std::size_t piece : {0u, 1u, 63u, 64u, 65u, 1000u, 0u, 4097u, 77777u}) {
    // The piece of 1 and then 63 fill one block exactly, 64 is a whole block, and 65 leaves one
    // byte over.
    digest.update(std::string_view(data).substr(at, piece));
    at += piece;
  }
  // The pieces add up to 83067 bytes; the remaining 965509 go in through the pointer and length
  // form.
  digest.update(data.data() + at, data.size() - at);
  EXPECT_EQ(digest.finish_hex(), sha256_hex(data));
}

TEST(Random, HexLengthCharsetAndFreshness) {
  for (std::size_t count : {0u, 1u, 16u, 24u, 1000u}) {
    auto hex = random_hex(count);
    ASSERT_TRUE(hex.ok()) << hex.error();
    // The count is in bytes, and each byte gives two digits.
    EXPECT_EQ(hex.value().size(), 2 * count);
    EXPECT_EQ(hex.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto a = random_hex(16);
  auto b = random_hex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two draws of 16 random bytes agree with a chance of 1 in 2^128.
  EXPECT_NE(a.value(), b.value());
}

TEST(Random, LargeRequestIsFilled) {
  // getrandom returns at most 32 MiB per call; the rest must be fetched too.
  auto bytes = random_bytes(40u << 20);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  ASSERT_EQ(bytes.value().size(), 40u << 20);
  std::size_t zeros_at_end = 0;
  for (std::size_t i = bytes.value().size() - 4096; i < bytes.value().size(); ++i) {
    // Random data has about 4096 / 256 = 16 zero bytes here, far below the limit of 200.
    zeros_at_end += bytes.value()[i] == 0;
  }
  EXPECT_LT(zeros_at_end, 200u);  // an unfilled tail would be all zeros
}

TEST(HexLower, Bytes) {
  // 0x0f must keep its leading zero, or the digits of later bytes would shift.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(hex_lower(nullptr, 0), "");
}

}  // namespace
}  // namespace orvek
