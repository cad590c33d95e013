#include "app/account/session.h"

namespace orvek {

std::optional<AccountInfo> current_account(const AuthClient& auth) {
  auto session = auth.session();
  if (!session) return std::nullopt;
  return session->user;
}

std::optional<std::string> get_api_key_entry(const AuthClient& auth) {
  if (auth.store() == nullptr) return std::nullopt;
  return auth.store()->read_api_key();
}

}  // namespace orvek
