#pragma once
// Keeping a signed-in session usable: the token refresh behind the cloud
// client's TokenProvider, the sign-out on the service, and the credentials a
// cloud job runs with.

#include <memory>
#include <optional>
#include <string>

#include "app/account/session.h"
#include "base/result.h"
#include "engine/backend/cloud.h"
#include "platform/credential_store.h"

namespace orvek {

struct AppState;
struct Settings;

inline constexpr std::string_view kNotSignedIn = "not signed in";
inline constexpr std::string_view kSignedOutByService = "you were signed out. Sign in again";
inline constexpr std::string_view kSignInFirst = "Sign in to Orvek AI first (Settings).";

// The token is used as it is while its expiry is more than this far away.
inline constexpr std::uint64_t kRefreshMargin = 300;
// After a failed refresh the old token still serves while it has more left.
inline constexpr std::uint64_t kGraceMargin = 5;

// A current access token or a message. Holds the operation lock for the whole
// call, so callers that arrive during a refresh get its new token without a
// second request. Blocking; at most one request.
Result<std::string, std::string> refresh_access_token(AuthClient& client);

// The cloud client's provider over the shared account state: always the
// session of the moment, from any thread.
class AccountTokenProvider final : public TokenProvider {
 public:
  explicit AccountTokenProvider(std::shared_ptr<AuthClient> client) : client_(std::move(client)) {}
  Result<std::string, std::string> access_token() override { return refresh_access_token(*client_); }

 private:
  std::shared_ptr<AuthClient> client_;
};

// Logs the session out on the service (the answer is ignored) and deletes it
// here. Never fails for the user; the store's outcome is returned for callers
// that report it.
std::optional<platform::CredentialError> sign_out_remote(AuthClient& client);

// The session's provider when signed in, else the stored API key, else
// kSignInFirst. `base_url` is the setting exactly as entered. No request.
Result<CloudConfig, std::string> cloud_credentials(const AppState& state, const Settings& settings);

}  // namespace orvek
