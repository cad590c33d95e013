#pragma once
// Signing in with a one-time code sent by e-mail, and the common end of
// every sign-in. All of it blocks; callers run it on a worker thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/account/session.h"
#include "base/json.h"
#include "base/result.h"

namespace orvek {

inline constexpr std::string_view kBadEmailAddress = "That email address does not look right.";
inline constexpr std::string_view kBadSignInCode = "Type the 6-digit code from the email.";
inline constexpr std::string_view kSignInDidNotWork = "Sign-in did not work. Try again.";

// Trimmed of Unicode white space, then lower-cased (full Unicode mapping).
std::string normalize_email(std::string_view email);
// The address rules a normalised address must meet before a code is asked for.
bool email_looks_right(std::string_view normalized);
// Every Unicode white-space character removed.
std::string normalize_sign_in_code(std::string_view code);
// 6 to 10 ASCII digits.
bool sign_in_code_looks_right(std::string_view normalized);

// Asks the service to mail a code to the address (creating the account).
Status<std::string> send_email_code(const AuthClient& client, std::string_view email);
// Trades the code for a session, stored through finish_sign_in.
Result<AccountInfo, std::string> verify_email_code(AuthClient& client, std::string_view email,
                                                   std::string_view code);
// A token request's answer to a stored session, replacing any earlier one.
Result<AccountInfo, std::string> finish_sign_in(AuthClient& client, std::uint16_t status, const json::Value& body);

}  // namespace orvek
