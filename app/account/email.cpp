/*
 * Signs a user in with a mailed code: send_email_code asks for it and verify_email_code trades it
 * for tokens. Both normalise what was typed first, so pasted spaces and capitals do no harm, and
 * both refuse plainly malformed input without a request. finish_sign_in, which the Google sign-in
 * uses too, turns the token answer into a session and stores it under the client's operation lock.
 */
#include "app/account/email.h"

#include <mutex>
#include <utility>

#include "app/account/auth.h"
#include "base/unicode_case.h"
#include "base/utf8.h"

namespace orvek {
namespace {

// Counted in bytes of UTF-8, not characters.
constexpr std::size_t kMaxEmailBytes = 254;

bool has_white_space(std::string_view s) {
  // next_scalar moves `i` past a whole code point, which is why the loop has no step of its own
  // and why a multi-byte space such as U+00A0 is found.
  for (std::size_t i = 0; i < s.size();) {
    if (is_white_space(next_scalar(s, i))) return true;
  }
  return false;
}

json::Value object_of(json::Value::Object members) { return json::Value::object(std::move(members)); }

}  // namespace

std::string normalize_email(std::string_view email) { return unicode_lower(trim_white_space(email)); }

bool email_looks_right(std::string_view address) {
  if (address.size() > kMaxEmailBytes) return false;
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = address.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
  if (address.back() == '.') return false;
  return !has_white_space(address);
}

std::string normalize_sign_in_code(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size();) {
    const std::size_t start = i;
    // Copies the bytes of each code point kept, so "123 456" becomes "123456". Other characters
    // stay: "123-456" keeps its dash and is refused later by sign_in_code_looks_right.
    if (!is_white_space(next_scalar(code, i))) out.append(code.substr(start, i - start));
  }
  return out;
}

bool sign_in_code_looks_right(std::string_view code) {
  if (code.size() < 6 || code.size() > 10) return false;
  for (char c : code) {
    // Tests bytes, so digits of other scripts fail as well.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status<std::string> send_email_code(const AuthClient& client, std::string_view email) {
  std::string address = normalize_email(email);
  if (!email_looks_right(address)) return fail(std::string(kBadEmailAddress));
  json::Value::Object body;
  body.push_back(json::Member{"create_user", json::Value::boolean(true)});
  body.push_back(json::Member{"email", json::Value::string(std::move(address))});
  auto answer = auth_request(client, "/otp", object_of(std::move(body)));
  if (!answer) return fail(std::move(answer).error());
  // Any 2xx will do and its body is not read; the code itself reaches the user by mail only.
  if (answer->status < 200 || answer->status > 299) {
    return fail(auth_error_message(answer->status, answer->body, client.settings().support_email));
  }
  return Ok{};
}

Result<AccountInfo, std::string> verify_email_code(AuthClient& client, std::string_view email,
                                                   std::string_view code) {
  // The address is not checked again: the service judges it.
  std::string address = normalize_email(email);
  std::string digits = normalize_sign_in_code(code);
  // A code of the wrong shape ends here, without a request to the service.
  if (!sign_in_code_looks_right(digits)) return fail(std::string(kBadSignInCode));
  json::Value::Object body;
  body.push_back(json::Member{"email", json::Value::string(std::move(address))});
  body.push_back(json::Member{"token", json::Value::string(std::move(digits))});
  body.push_back(json::Member{"type", json::Value::string("email")});
  auto answer = auth_request(client, "/verify", object_of(std::move(body)));
  if (!answer) return fail(std::move(answer).error());
  return finish_sign_in(client, answer->status, answer->body);
}

Result<AccountInfo, std::string> finish_sign_in(AuthClient& client, std::uint16_t status, const json::Value& body) {
  if (status < 200 || status > 299) return fail(auth_error_message(status, body, client.settings().support_email));
  // "expires_in" is counted from the client's clock, not directly from the system's.
  std::optional<Session> session = parse_token_response(body, client.unix_now());
  if (!session) return fail(std::string(kSignInDidNotWork));
  // Copied out before the session is moved into the store below, after which its strings can no
  // longer be relied on.
  AccountInfo account{session->user_id, session->email};
  {
    // Waits for a refresh or sign-out in progress, then replaces its session.
    std::lock_guard operation(client.operation_lock());
    store_session(client, std::move(*session));
  }
  return account;
}

}  // namespace orvek
