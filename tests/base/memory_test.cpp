// The write hints on large buffers: contents kept, pages faulted in where the
// OS does it, nothing outside the range touched, and odd ranges refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

#include "base/memory.h"
#include "tests/support/resident.h"

namespace orvek {
namespace {

using testing::resident_bytes;

TEST(Memory, HintsKeepTheContents) {
  std::vector<std::uint8_t> bytes(std::size_t{3} << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  allow_large_pages(bytes.data(), bytes.data() + bytes.size());
  (void)fault_in_for_writing(bytes.data() + 5, bytes.data() + bytes.size() - 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
  }
}

// Fresh memory becomes resident in one call; where the OS refuses, nothing happens.
TEST(Memory, FaultsInFreshMemory) {
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kBytes]);  // left unwritten
  const std::size_t before = resident_bytes();
  const bool done = fault_in_for_writing(block.get(), block.get() + kBytes);
  const std::size_t after = resident_bytes();
  if (!done) GTEST_SKIP() << "the OS does not fault memory in on request";
  EXPECT_GT(after - std::min(before, after), kBytes / 2);
  block[0] = 1;
  block[kBytes - 1] = 2;
  EXPECT_EQ(block[0] + block[kBytes - 1], 3);
}

// No whole page inside: nothing to do.
TEST(Memory, RangesWithoutAWholePageAreRefused) {
  alignas(64) static std::uint8_t small[64];
  EXPECT_FALSE(fault_in_for_writing(small, small + sizeof small));
  EXPECT_FALSE(fault_in_for_writing(small + 10, small + 10));
  EXPECT_FALSE(fault_in_for_writing(small + 10, small));
  EXPECT_FALSE(fault_in_for_writing(nullptr, nullptr));
  allow_large_pages(small + 10, small);
  allow_large_pages(nullptr, nullptr);
}

}  // namespace
}  // namespace orvek
