// The hints of base/memory.h: madvise on Linux, nothing elsewhere.

#include "base/memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
// Linux 5.14 and later; older headers lack the name.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

namespace orvek {
namespace {

#if defined(__linux__)
// The whole pages inside [begin, end); false when there is none.
bool inner_pages(void* begin, void* end, void** first, std::size_t* bytes) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || begin == nullptr || end <= begin) return false;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (to <= from) return false;
  *first = reinterpret_cast<void*>(from);
  *bytes = to - from;
  return true;
}
#endif

}  // namespace

void allow_large_pages(void* begin, void* end) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* first = nullptr;
  std::size_t bytes = 0;
  if (inner_pages(begin, end, &first, &bytes)) (void)::madvise(first, bytes, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)end;
#endif
}

bool fault_in_for_writing(void* begin, void* end) {
#if defined(__linux__)
  void* first = nullptr;
  std::size_t bytes = 0;
  if (!inner_pages(begin, end, &first, &bytes)) return false;
  return ::madvise(first, bytes, MADV_POPULATE_WRITE) == 0;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

}  // namespace orvek
