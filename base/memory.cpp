#include "base/memory.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace orvek {

void populate_for_write(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (data == nullptr || page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Whole pages only: the partly covered first and last page may belong to
  // other allocations, and a first write faults them in anyway.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last <= first) return;
  // Refused on older kernels (EINVAL) and for some mappings: a hint only.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace orvek
