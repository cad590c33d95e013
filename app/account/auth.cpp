/*
 * Posts JSON to the authentication service and turns its answers into a Session, a sentence for
 * the user, or a verdict on a failed refresh. auth_request fails only when no answer came. An HTTP
 * error status still comes back as an AuthAnswer, so callers must check the status before they
 * read the body as tokens. The readers take an already parsed body and return absence for a
 * missing or wrongly typed field instead of throwing.
 */
#include "app/account/auth.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "base/http.h"

namespace orvek {
namespace {

// Generic objects go out with their keys in byte order, at every depth.
json::Value sorted(const json::Value& v) {
  if (v.kind() == json::Kind::Object) {
    json::Value::Object members;
    members.reserve(v.members().size());
    // Members are rebuilt with sorted values first, then ordered among themselves. The stable sort
    // leaves members with equal keys in the order they came in.
    for (const json::Member& m : v.members()) members.push_back(json::Member{m.key, sorted(m.value)});
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value::object(std::move(members));
  }
  if (v.kind() == json::Kind::Array) {
    json::Value::Array items;
    items.reserve(v.items().size());
    // Array elements keep their positions, because order carries meaning there; only objects
    // inside them are reordered.
    for (const json::Value& item : v.items()) items.push_back(sorted(item));
    return json::Value::array(std::move(items));
  }
  return v;
}

// Null covers three cases alike: the body is not an object, the key is missing, or its value is
// not a string. The pointer refers into `body` and must not outlive it.
const std::string* string_field(const json::Value& body, std::string_view key) {
  if (body.kind() != json::Kind::Object) return nullptr;
  const json::Value* v = body.find(key);
  if (v == nullptr || v->kind() != json::Kind::String) return nullptr;
  return &v->as_string();
}

// A non-negative integer token (1.7e9 and 1700000000.0 are not).
std::optional<std::uint64_t> count_field(const json::Value& body, std::string_view key) {
  // Unlike string_field this makes no object check, so the caller must have made it, as
  // parse_token_response does.
  const json::Value* v = body.find(key);
  if (v == nullptr || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_uint();
}

template <std::size_t N>
bool one_of(std::string_view code, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), code) != words.end();
}

std::uint64_t system_unix_now() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 here; a plain cast would wrap the negative count to a huge
  // time.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

Result<AuthAnswer, std::string> auth_request(const AuthClient& client, std::string_view path,
                                             const json::Value& body, std::optional<std::string_view> bearer) {
  const http::Client* http = client.http();
  // An unset origin (the default build) sends nothing.
  if (http == nullptr || client.auth_base_url().empty()) return fail(std::string(kAuthTransportFailure));

  // `path` is appended as it stands, so it must begin with a slash and may carry its own query, as
  // "/token?grant_type=pkce" does.
  http::Request request("POST", client.auth_base_url() + "/auth/v1" + std::string(path));
  request.set_header("apikey", client.settings().publishable_key, true);
  if (bearer) request.set_header("Authorization", "Bearer " + std::string(*bearer), true);
  request.set_json(json::to_compact(sorted(body)));
  // Checked once, after the headers and the body are set, so that a problem with any of them stops
  // the request before it is sent.
  if (request.build_error) return fail(std::string(kAuthTransportFailure));

  auto sent = http->send(request);
  if (!sent) return fail(std::string(kAuthTransportFailure));
  AuthAnswer answer;
  answer.status = sent->status;
  // A body that was cut short or does not parse is no failure: the status is still returned, with
  // `body` left at its default.
  if (!sent->body_error) {
    auto parsed = json::parse(sent->body);
    if (parsed) answer.body = std::move(*parsed);
  }
  return answer;
}

std::optional<Session> parse_token_response(const json::Value& body, std::uint64_t now) {
  if (body.kind() != json::Kind::Object) return std::nullopt;
  const std::string* access = string_field(body, "access_token");
  const std::string* refresh = string_field(body, "refresh_token");
  if (access == nullptr || access->empty() || refresh == nullptr || refresh->empty()) return std::nullopt;
  // An absolute "expires_at" wins; "expires_in" is read only when the first is missing or not an
  // unsigned integer. With `now` 1700000000 and "expires_in" 3600 the session expires at
  // 1700003600.
  std::optional<std::uint64_t> expires_at = count_field(body, "expires_at");
  if (!expires_at) {
    std::optional<std::uint64_t> expires_in = count_field(body, "expires_in");
    if (!expires_in) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The test subtracts so that it cannot overflow itself; a sum past the 64-bit range is held at
    // the maximum instead of wrapping to a time long past.
    expires_at = *expires_in > kMax - now ? kMax : now + *expires_in;
  }
  const json::Value* user = body.find("user");
  if (user == nullptr) return std::nullopt;
  const std::string* id = string_field(*user, "id");
  if (id == nullptr || id->empty()) return std::nullopt;
  // The e-mail is the one optional field: without it the session is still valid and holds an empty
  // address.
  const std::string* email = string_field(*user, "email");
  return Session{*access, *refresh, *expires_at, *id, email != nullptr ? *email : std::string()};
}

std::optional<Session> parse_token_response(const json::Value& body) {
  return parse_token_response(body, system_unix_now());
}

std::string auth_error_message(std::uint16_t status, const json::Value& body, std::string_view support_email) {
  std::string_view code;
  // "code" is read only when "error_code" is not a string at all. A numeric "code" is passed over,
  // leaving `code` empty, and the status then decides.
  if (const std::string* c = string_field(body, "error_code")) code = *c;
  else if (const std::string* c2 = string_field(body, "code")) code = *c2;

  static constexpr std::array<std::string_view, 2> kRate{"over_request_rate_limit", "over_email_send_rate_limit"};
  static constexpr std::array<std::string_view, 2> kBlocked{"user_banned", "signup_disabled"};
  static constexpr std::array<std::string_view, 2> kAddress{"validation_failed", "email_address_invalid"};
  static constexpr std::array<std::string_view, 3> kGoogle{"bad_code_verifier", "flow_state_expired",
                                                           "flow_state_not_found"};
  // The first match wins, so the order matters: 429 and 403 decide before the later code lists are
  // looked at, while 5xx comes last so that a listed code in a 500 answer keeps its own sentence.
  if (status == 429 || one_of(code, kRate)) return "Too many tries. Wait a minute and try again.";
  if (status == 403 || code == "otp_expired") return "That code is wrong or has expired. Ask for a new one.";
  if (one_of(code, kBlocked)) return "This account cannot sign in. Contact " + std::string(support_email) + ".";
  if (one_of(code, kAddress)) return "That email address does not look right.";
  if (one_of(code, kGoogle)) return "The Google sign-in expired. Try again.";
  if (status >= 500) return "Orvek AI sign-in is not answering right now. Try again in a minute.";
  return "Sign-in did not work. Try again.";
}

std::string auth_error_message(std::uint16_t status, const json::Value& body) {
  return auth_error_message(status, body, build_auth_settings().support_email);
}

bool is_session_revoked(const json::Value& body) {
  static constexpr std::array<std::string_view, 8> kGone{
      "bad_jwt",           "user_banned",       "user_not_found",          "session_expired",
      "session_not_found", "validation_failed", "refresh_token_not_found", "refresh_token_already_used"};
  // An unlisted "error_code" does not settle the matter; the "error" field is still checked. A
  // body with neither gives false, so an unexplained failure is not taken as the end of the
  // session.
  if (const std::string* code = string_field(body, "error_code")) {
    if (one_of(*code, kGone)) return true;
  }
  const std::string* error = string_field(body, "error");
  return error != nullptr && *error == "invalid_grant";
}

}  // namespace orvek
