/*
 * Builds clients and hooks with fixed test settings around a credential store the caller supplies,
 * so a test can seed that store first and inspect it afterwards through its own pointer.
 */
#pragma once
// Shared by the account tests: an AuthClient over the in-memory store, and
// one over a fake authentication service.

#include <memory>
#include <string>

#include "app/account/session.h"
#include "app/account_test_hooks.h"
#include "tests/fakes/fake_auth.h"
#include "tests/fakes/memory_credential_store.h"

namespace orvek {

inline constexpr std::string_view kTestPublishableKey = "sb_publishable_TESTKEY0123456789abcdefghijklmn";
inline constexpr std::string_view kTestSupportEmail = "help@orvek.invalid";

inline Session sample_session(std::string suffix = "") {
  return Session{"access-1" + suffix, "refresh-1" + suffix, 1700000000, "user-1" + suffix, "a@b.example"};
}

inline std::shared_ptr<AuthClient> client_over(std::shared_ptr<fakes::MemoryCredentialStore> store,
                                               std::string base_url = "") {
  AccountTestHooks hooks;
  hooks.settings.auth_base_url = std::move(base_url);
  hooks.settings.publishable_key = std::string(kTestPublishableKey);
  hooks.settings.support_email = std::string(kTestSupportEmail);
  hooks.store = std::move(store);
  return load_session_for_tests(std::move(hooks));
}

// Returns the hooks unloaded, so a caller can still change them before a client is made.
inline AccountTestHooks hooks_for(const fakes::FakeAuth& fake, std::shared_ptr<platform::CredentialStore> store) {
  AccountTestHooks hooks;
  hooks.settings.auth_base_url = fake.origin();
  hooks.settings.publishable_key = std::string(kTestPublishableKey);
  hooks.settings.support_email = std::string(kTestSupportEmail);
  hooks.store = std::move(store);
  return hooks;
}

}  // namespace orvek
