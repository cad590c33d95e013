// Resident bytes of this process, for tests that bound what an operation
// keeps in memory.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace orvek::testing {

inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace orvek::testing
