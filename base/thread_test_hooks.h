#pragma once
// For tests only: how many threads started by start_thread have not yet
// finished, so a test can wait for its detached workers to end before the
// process exits; and a refusal to start a named thread, so a test can see
// what a failed start leaves behind. Production code never includes this
// header.

#include <cstddef>
#include <string>

namespace orvek {

// A thread counts until its body has returned and its OpenSSL state is freed.
std::size_t running_threads();

// Makes start_thread fail, as the OS would refuse, for every thread given
// this name until it is set again; empty: none.
void fail_thread_starts_named(std::string name);

}  // namespace orvek
