/*
 * Keeps the account's access token usable, ends the session on the service and picks the
 * credentials for a cloud job. A refresh and a sign-out each read the session, make their request
 * and store the outcome under the operation lock, so neither can undo the other with a session it
 * read earlier. cloud_credentials makes no request itself; its provider comes back to
 * refresh_access_token each time a token is asked for.
 */
#include "app/account/refresh.h"

#include <mutex>
#include <utility>

#include "app/account/auth.h"
#include "app/state/settings.h"
#include "app/state/state.h"
#include "base/json.h"

namespace orvek {
namespace {

// expires_at > now + margin without overflow.
bool more_than_left(std::uint64_t expires_at, std::uint64_t now, std::uint64_t margin) {
  // The subtraction is unsigned, so it may run only once expires_at is known to be larger. With
  // expires_at 1000, now 800 and margin 300, the 200 seconds left are too few; exactly 300 would
  // be too few as well.
  return expires_at > now && expires_at - now > margin;
}

json::Value one_string(std::string key, std::string value) {
  json::Value::Object members;
  members.push_back(json::Member{std::move(key), json::Value::string(std::move(value))});
  return json::Value::object(std::move(members));
}

}  // namespace

Result<std::string, std::string> refresh_access_token(AuthClient& client) {
  std::lock_guard operation(client.operation_lock());
  std::optional<Session> session = client.session();
  if (!session) return fail(std::string(kNotSignedIn));
  if (more_than_left(session->expires_at, client.unix_now(), kRefreshMargin)) return session->access_token;

  auto answer = auth_request(client, "/token?grant_type=refresh_token",
                             one_string("refresh_token", session->refresh_token));
  if (!answer) {
    if (more_than_left(session->expires_at, client.unix_now(), kGraceMargin)) return session->access_token;
    return fail(std::move(answer).error());
  }
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    if (auto renewed = parse_token_response(answer->body, client.unix_now())) {
      // An answer without an email must not wipe the known one.
      if (renewed->email.empty()) renewed->email = session->email;
      std::string token = renewed->access_token;
      store_session(client, std::move(*renewed));
      return token;
    }
  } else if ((status == 400 || status == 401) && is_session_revoked(answer->body)) {
    // Forgetting the session lets later calls end at kNotSignedIn without another request.
    store_session(client, std::nullopt);
    return fail(std::string(kSignedOutByService));
  }
  // Reached after any other status and after a 2xx answer that could not be parsed.
  if (more_than_left(session->expires_at, client.unix_now(), kGraceMargin)) return session->access_token;
  return fail(auth_error_message(status, answer->body, client.settings().support_email));
}

std::optional<platform::CredentialError> sign_out_remote(AuthClient& client) {
  std::lock_guard operation(client.operation_lock());
  if (std::optional<Session> session = client.session()) {
    // Whatever the service answers, the user is signed out here.
    (void)auth_request(client, "/logout?scope=local", json::Value::empty_object(),
                       std::string_view(session->access_token));
  }
  return store_session(client, std::nullopt);
}

Result<CloudConfig, std::string> cloud_credentials(const AppState& state, const Settings& settings) {
  const std::shared_ptr<AuthClient>& auth = state.sign_in_session;
  CloudConfig config;
  if (current_account(*auth)) {
    config = default_cloud_config(std::make_shared<AccountTokenProvider>(auth));
  } else if (std::optional<std::string> key = get_api_key_entry(*auth)) {
    config = default_cloud_config(nullptr);
    config.api_key = std::move(*key);
  } else {
    return fail(std::string(kSignInFirst));
  }
  config.base_url = settings.cloud_base_url;
  return config;
}

}  // namespace orvek
