#pragma once
// Memory that is about to be written whole.

#include <cstddef>

namespace orvek {

// Faults in the whole pages of [data, data + bytes) for writing in one call
// where the kernel offers it (Linux 5.14 and later); elsewhere, or when the
// kernel refuses, nothing happens and the pages fault in one by one as they
// are first written. A first touch costs a trap per 4 KiB page, which on a
// virtual machine is most of the time of filling a large buffer.
void populate_for_write(void* data, std::size_t bytes);

}  // namespace orvek
