#pragma once
// For tests only: an AuthClient with chosen settings, store, clock, request
// limit and HTTP test hooks (a fake's connect_all_here(), the test CA).
// Production code never includes this header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/account/session.h"
#include "base/http_test_hooks.h"

namespace orvek {

struct AccountTestHooks {
  AuthSettings settings;  // empty unless a test sets them
  std::shared_ptr<platform::CredentialStore> store;
  std::function<std::uint64_t()> unix_now;  // unset: the system clock
  std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
  http::TestHooks http;
};

// A signed-out client over `store`, nothing read, no requests possible.
inline std::shared_ptr<AuthClient> signed_out_client(std::shared_ptr<platform::CredentialStore> store) {
  AuthConfig config;
  config.store = std::move(store);
  return std::make_shared<AuthClient>(std::move(config), std::nullopt);
}

// load_session over these parts.
inline std::shared_ptr<AuthClient> load_session_for_tests(AccountTestHooks hooks) {
  AuthConfig config;
  config.settings = std::move(hooks.settings);
  config.store = std::move(hooks.store);
  config.unix_now = std::move(hooks.unix_now);
  config.request_limit = hooks.request_limit;
  http::ClientOptions options;
  options.timeout = hooks.request_limit;
  options.whole_request = true;
  auto client = http::make_client_for_tests(std::move(options), std::move(hooks.http));
  if (client) config.http = std::move(*client);
  return load_session(std::move(config));
}

}  // namespace orvek
