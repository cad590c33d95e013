#pragma once
// For tests only: how many threads started by start_thread have not yet
// finished, so a test can wait for its detached workers to end before the
// process exits. Production code never includes this header.

#include <cstddef>

namespace orvek {

// A thread counts until its body has returned and its OpenSSL state is freed.
std::size_t running_threads();

}  // namespace orvek
