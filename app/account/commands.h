#pragma once
// The window's account commands: the API key, the e-mail code and Google
// sign-ins, the sign-out and the cancel of a waiting Google sign-in, with
// the analytics each raises. The dispatcher runs every one but
// cancel_sign_in on a thread of its own, so their blocking steps run inline.

#include <functional>
#include <string>
#include <string_view>

#include "app/account/google.h"
#include "app/account/session.h"
#include "base/result.h"
#include "platform/opener.h"

namespace orvek {

struct AppState;

inline constexpr std::string_view kSignInMethodEmail = "email";
inline constexpr std::string_view kSignInMethodGoogle = "google";
// "operation_failed" of the account commands.
inline constexpr std::string_view kAuthFailureFeature = "auth";
inline constexpr std::string_view kSendCodeStage = "send_code";

// Opens an address in the default browser; `done` is called once, from any
// thread, with ok or the opener's error text.
using UrlOpener = std::function<void(std::string url, platform::OpenDone done)>;
// platform::open_url.
UrlOpener system_url_opener();

// Stores the key, then signs out any session so that key and session never
// both stand. The key stays stored when a later step fails.
Status<std::string> set_api_key(AppState& st, std::string_view key);
Status<std::string> send_sign_in_code(AppState& st, std::string_view email);
Result<AccountInfo, std::string> verify_sign_in_code(AppState& st, std::string_view email, std::string_view code);
// Cancels an earlier Google sign-in still waiting, opens the authorize page
// with `open` and waits on this thread for the browser's return.
Result<AccountInfo, std::string> sign_in_google(AppState& st, const UrlOpener& open, GoogleWaitLimits limits = {});
// Every step runs; a stored session that could not be deleted is reported
// (it would sign the user back in at the next start), else a failed key delete.
Status<std::string> sign_out(AppState& st);
void cancel_sign_in(AppState& st);

// The analytics of a finished sign-in (and, on success, the stored API key
// deleted); the outcome comes back unchanged.
Result<AccountInfo, std::string> report_sign_in_result(AppState& st, std::string_view method,
                                                       Result<AccountInfo, std::string> outcome);

}  // namespace orvek
