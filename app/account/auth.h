#pragma once
// The one client of the hosted authentication service ("/auth/v1" under the
// build's origin) and the pure readers of its answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/session.h"
#include "base/json.h"
#include "base/result.h"

namespace orvek {

inline constexpr std::string_view kAuthTransportFailure =
    "Could not reach Orvek AI. Check the internet connection and try again.";

// An answer of any status; `body` is null when it is not JSON.
struct AuthAnswer {
  std::uint16_t status = 0;
  json::Value body;
};

// Blocking POST of `body` (compact, keys in alphabetical order) to
// auth_base_url + "/auth/v1" + path, with the "apikey" header and, with a
// bearer, "Authorization". No answer at all (nothing to send to, no
// connection, a header that cannot be sent, the time limit): the transport
// failure text. Redirects are never followed.
Result<AuthAnswer, std::string> auth_request(const AuthClient& client, std::string_view path,
                                             const json::Value& body,
                                             std::optional<std::string_view> bearer = std::nullopt);

// A token answer as a Session; `now` (Unix seconds) places "expires_in".
std::optional<Session> parse_token_response(const json::Value& body, std::uint64_t now);
std::optional<Session> parse_token_response(const json::Value& body);

// The one sentence shown for a failed answer.
std::string auth_error_message(std::uint16_t status, const json::Value& body, std::string_view support_email);
std::string auth_error_message(std::uint16_t status, const json::Value& body);

// Whether a failed refresh means the session is gone for good.
bool is_session_revoked(const json::Value& body);

}  // namespace orvek
