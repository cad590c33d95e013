#pragma once
// For tests only: a cloud client with a short wait unit, another official
// host and an HTTP client that reaches the local fake. Production code never
// includes this header.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/http_test_hooks.h"
#include "engine/backend/cloud.h"

namespace orvek {

struct CloudTestOptions {
  std::chrono::nanoseconds wait_unit{std::chrono::seconds(1)};
  std::string official_host;  // empty: the built-in official API host
  http::TestHooks http;
  // Runs on the request thread instead of request_thread_body.
  RequestThreadBody thread_body;
};

EngineResult<CloudClient> make_cloud_client_for_tests(CloudConfig config, CloudTestOptions options);

// check_api_base_url against another official host.
EngineResult<std::string> check_api_base_url_for_host(std::string_view base_url,
                                                      std::string_view official_host);

// Request threads that have started and not yet released what they hold.
std::size_t running_request_threads();

}  // namespace orvek
