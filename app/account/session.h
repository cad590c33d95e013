#pragma once
// The account state as far as the window's commands need it today: the
// signed-in user, if any, and the stored API key behind a small store
// interface. The sign-in flows fill these in.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/json_record.h"
#include "base/result.h"

namespace orvek {

struct AccountInfo {
  std::string id;
  std::string email;

  bool operator==(const AccountInfo&) const = default;
};

struct Session {
  AccountInfo user;
};

// Where the API key is kept between runs.
class ApiKeyStore {
 public:
  virtual ~ApiKeyStore() = default;
  // None when no key is stored or the store cannot be read.
  virtual std::optional<std::string> read_api_key() = 0;
};

class AuthClient {
 public:
  AuthClient(std::string origin, std::shared_ptr<ApiKeyStore> store)
      : origin_(std::move(origin)), store_(std::move(store)) {}
  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  const std::string& origin() const { return origin_; }
  ApiKeyStore* store() const { return store_.get(); }

  // Taken before the session lock, never after it.
  std::mutex& operation_lock() { return operation_mutex_; }

  std::optional<Session> session() const {
    std::lock_guard lock(session_mutex_);
    return session_;
  }
  void replace_session(std::optional<Session> next) {
    std::lock_guard lock(session_mutex_);
    session_ = std::move(next);
  }

 private:
  std::string origin_;
  std::shared_ptr<ApiKeyStore> store_;
  std::mutex operation_mutex_;
  mutable std::mutex session_mutex_;
  std::optional<Session> session_;
};

// The signed-in user, from the session in memory (no store read).
std::optional<AccountInfo> current_account(const AuthClient& auth);

// The stored API key; none without a store.
std::optional<std::string> get_api_key_entry(const AuthClient& auth);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::AccountInfo> {
  static constexpr std::string_view name = "AccountInfo";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields = std::make_tuple(field("id", &AccountInfo::id, kRequired),
                                                 field("email", &AccountInfo::email, kRequired));
};
