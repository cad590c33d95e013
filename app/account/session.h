#pragma once
// The account state: the signed-in session kept in memory and in the
// credential store, the stored API key, and the build's settings of the
// hosted authentication service. No network here (app/account/auth.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/credential_store.h"

namespace orvek {

namespace http {
class Client;
}

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
  std::string user_id;
  std::string email;  // may be empty

  bool operator==(const Session&) const = default;
};

struct AccountInfo {
  std::string id;
  std::string email;

  bool operator==(const AccountInfo&) const = default;
};

std::string serialize_account(const AccountInfo& account);

// Names in the credential store.
inline constexpr std::string_view kCredentialService = "ai.orvek.captions";
inline constexpr std::string_view kSessionEntry = "orvek-session";
inline constexpr std::string_view kApiKeyEntry = "orvek-api-key";

// Fixed for a build (CMake cache variables, empty by default).
struct AuthSettings {
  std::string auth_base_url;    // "https://host", no trailing slash
  std::string publishable_key;  // the "apikey" header
  std::string support_email;
  std::string site_base_url;    // the return page of the Google sign-in
};

// The build's values.
const AuthSettings& build_auth_settings();

// What an AuthClient is made of; tests build one through account_test_hooks.h.
struct AuthConfig {
  AuthSettings settings;
  std::shared_ptr<platform::CredentialStore> store;  // required
  std::function<std::uint64_t()> unix_now;  // unset: the system clock
  std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
  std::shared_ptr<const http::Client> http;  // null: every request fails as transport
};

// One per process, shared by reference counting. Two locks, always taken in
// this order: the operation lock (held across a refresh, a remote sign-out or
// the final store of a sign-in) and the session lock (held only to copy or
// replace the session; never across a store call or a request).
class AuthClient {
 public:
  AuthClient(AuthConfig config, std::optional<Session> session);
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  const std::string& auth_base_url() const { return config_.settings.auth_base_url; }
  const AuthSettings& settings() const { return config_.settings; }
  platform::CredentialStore& store() const { return *config_.store; }
  const http::Client* http() const { return config_.http.get(); }
  // Unix seconds now (0 before 1970).
  std::uint64_t unix_now() const;

  std::mutex& operation_lock() { return operation_mutex_; }

  // A copy of the session in memory.
  std::optional<Session> session() const;

 private:
  friend std::optional<platform::CredentialError> store_session(AuthClient&, std::optional<Session>);
  void replace_session(std::optional<Session> next);

  AuthConfig config_;
  std::mutex operation_mutex_;
  mutable std::mutex session_mutex_;
  std::optional<Session> session_;
};

// Reads the stored session (the one read that may raise the unlock prompt)
// and makes the process's AuthClient. Never fails: anything unreadable means
// signed out, and the stored entry is left as it is.
std::shared_ptr<AuthClient> load_session();
std::shared_ptr<AuthClient> load_session(AuthConfig config);

// Saves (or, with nothing, deletes) the stored session, then replaces the
// session in memory, also when the store failed. A store failure is written
// to standard error as one line and returned; most callers ignore it.
std::optional<platform::CredentialError> store_session(AuthClient& client, std::optional<Session> session);

// Memory only: no store, no network, no expiry check.
std::optional<AccountInfo> current_account(const AuthClient& client);

// Stores the key trimmed of white space; "the API key is empty" for a blank one.
Status<std::string> set_api_key_entry(const AuthClient& client, std::string_view key);
// A missing entry is success.
Status<std::string> delete_api_key_entry(const AuthClient& client);
// The stored key when it is not blank; every failure gives nothing.
std::optional<std::string> get_api_key_entry(const AuthClient& client);

// The kind word of store_session's standard-error line.
std::string_view store_failure_kind(const platform::CredentialError& error);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields = std::make_tuple(field("access_token", &Session::access_token, kRequired),
                                                 field("refresh_token", &Session::refresh_token, kRequired),
                                                 field("expires_at", &Session::expires_at, kRequired),
                                                 field("user_id", &Session::user_id, kRequired),
                                                 field("email", &Session::email, kRequired));
};

template <>
struct orvek::json::RecordTraits<orvek::AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields = std::make_tuple(field("id", &AccountInfo::id, kRequired),
                                                 field("email", &AccountInfo::email, kRequired));
};
