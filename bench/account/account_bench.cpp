// The account reads that the window's main thread and the panel status writer
// make, on the real secret service (bench/run starts this through
// tests/with-keyring): get_api_key_entry with a key stored, and load_session
// (the program's own, with its HTTP client) with a session stored. A connection opened per call shows as a p99 far
// above the p50.
//
//   orvek_account_bench [--calls N]
//
// Prints "name: value" lines: p50 and p99 per call in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/account/session.h"
#include "app/account/session_test_hooks.h"

namespace {

using namespace orvek;
using Clock = std::chrono::steady_clock;

std::shared_ptr<AuthClient> start() {
  AccountTestHooks hooks;
  hooks.store = platform::system_credential_store();
  return load_session_for_tests(std::move(hooks));
}

template <class F>
std::vector<double> timed(int calls, F&& call) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    auto begin = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double at(const std::vector<double>& sorted, double q) {
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void report(const char* name, const std::vector<double>& ms) {
  std::printf("account_%s_p50_ms: %.3f\n", name, at(ms, 0.5));
  std::printf("account_%s_p99_ms: %.3f\n", name, at(ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::max(10, std::atoi(argv[i + 1]));
  }
  auto client = start();
  if (!set_api_key_entry(*client, "bench-key-0123456789").ok()) {
    std::fprintf(stderr, "account bench: no secret service (run through tests/with-keyring)\n");
    return 1;
  }
  (void)store_session(*client, Session{std::string(900, 'a'), std::string(40, 'r'), 1700000000, "user-1",
                                       "bench@orvek.invalid"});
  bool all_read = true;
  auto key = timed(calls, [&] { all_read = get_api_key_entry(*client).has_value() && all_read; });
  auto load = timed(calls, [&] { all_read = load_session()->session().has_value() && all_read; });
  if (!all_read) {
    std::fprintf(stderr, "account bench: a read came back empty\n");
    return 1;
  }
  report("get_api_key_entry", key);
  report("load_session", load);
  return 0;
}
