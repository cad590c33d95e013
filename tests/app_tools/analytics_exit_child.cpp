// Returns from main while four detached analytics senders are inside HTTPS
// requests that their fake never answers: the exit must still be clean.
//
//   analytics_exit_child CA CERT KEY DATA_FOLDER
//
// Exit code 0 on a clean exit; 2 when the set-up failed.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/analytics/analytics_test_hooks.h"
#include "base/http.h"
#include "tests/fakes/fake_ingestion.h"
#include "tests/fakes/test_certs.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using namespace orvek;
  if (argc != 5) {
    std::fprintf(stderr, "usage: analytics_exit_child CA CERT KEY DATA_FOLDER\n");
    return 2;
  }
  // As the program does before any thread starts.
  if (!http::global_init().ok()) return 2;
  constexpr int kSenders = 4;
  const std::string key = "phc_" + std::string(44, 'K');
  // Never freed: its connection threads keep the requests held while the process exits.
  auto* fake = new orvek::testing::FakeIngestion(key, orvek::testing::FakeCloud::Options{orvek::testing::TlsIdentity{argv[2], argv[3]}, {}});
  if (!fake->cloud().running()) return 2;
  fake->cloud().script("POST", orvek::testing::kBatchPath,
                       std::vector<orvek::testing::Reply>(kSenders, orvek::testing::Reply::json(200, "{}").stall_after(0)));
  std::vector<std::shared_ptr<Analytics>> states;
  for (int i = 0; i < kSenders; ++i) {
    AnalyticsTestHooks hooks;
    hooks.host = "https://" + std::string(orvek::testing::kTestApiHost);
    hooks.key = key;
    hooks.http.ca_file = argv[1];
    hooks.http.connect_to = {fake->cloud().connect_all_here()};
    auto state = start_analytics_for_tests(std::string(argv[4]) + "/" + std::to_string(i), true, hooks);
    capture_event(*state, "e", json::Value::empty_object());
    (void)flush_analytics(*state, 0ms);
    states.push_back(std::move(state));
  }
  if (!fake->cloud().wait_for_stalls(kSenders, 10s)) return 2;
  return 0;
}
