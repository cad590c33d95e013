#pragma once
// Hints to the OS about large buffers that are about to be written whole.
// Both are only hints: where the OS has no such call or refuses it, they do
// nothing, and the memory behaves as it would without them. Only whole pages
// inside [begin, end) are touched, and their contents stay as they are.

#include <cstddef>

namespace orvek {

// The size of the large pages the OS may back such a buffer with.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Lets the OS back the range with large pages: fewer faults, each cheaper.
void allow_large_pages(void* begin, void* end);

// Faults the range in for writing with one call instead of one trap per
// page. False where it was not done.
bool fault_in_for_writing(void* begin, void* end);

}  // namespace orvek
