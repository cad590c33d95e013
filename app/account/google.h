#pragma once
// Google sign-in through the authentication service: PKCE, a one-shot
// listener on 127.0.0.1 that the maker's return page sends the browser to,
// and the small page the browser is answered with. All of it blocks; the
// caller opens the browser between build_google_auth_url and the wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/session.h"
#include "base/result.h"
#include "base/url.h"
#include "platform/loopback.h"

namespace orvek {

inline constexpr std::string_view kGoogleReturnPath = "/connect/lumetra/google";
inline constexpr std::string_view kGoogleCallbackPath = "/callback";

inline constexpr std::string_view kGoogleCancelled = "cancelled";
inline constexpr std::string_view kGoogleTimedOut = "Sign-in timed out. Try again.";
inline constexpr std::string_view kGoogleRefused = "Sign-in was cancelled.";
inline constexpr std::string_view kGoogleDidNotFinish = "Google sign-in did not finish. Try again.";
inline constexpr std::string_view kGoogleIncomplete = "The sign-in answer was incomplete. Try again.";

// Move-only: dropping it closes the listener, so every way out of the wait
// (and a browser that could not be opened) closes it.
struct PendingGoogleSignIn {
  std::string authorize_url;
  std::string verifier;  // never logged
  std::string state;
  platform::LoopbackListener listener;
};

// Limits of the wait; tests shorten them.
struct GoogleWaitLimits {
  std::chrono::milliseconds whole{std::chrono::seconds(900)};
  std::chrono::milliseconds read_request{std::chrono::seconds(3)};
};
inline constexpr std::chrono::milliseconds kGoogleAcceptPause{100};
inline constexpr std::size_t kGoogleReadBytes = 1024;
inline constexpr std::size_t kGoogleRequestBytes = 8192;

// base64url without padding of SHA-256 of the verifier's text.
std::string google_code_challenge(std::string_view verifier);

// Binds the listener and makes the PKCE values and both URLs. With the
// service's or the site's origin unset, the transport failure text and no
// listener: a browser is never sent to a relative address.
Result<PendingGoogleSignIn, std::string> build_google_auth_url(const AuthClient& client);

// Answers requests on the listener until one with the right state arrives
// on "/callback", then exchanges its code; stray requests leave it waiting.
// "cancelled" once `cancel` is set. The listener is closed on return.
Result<AccountInfo, std::string> wait_for_google_redirect(AuthClient& client, PendingGoogleSignIn pending,
                                                          const std::atomic<bool>& cancel,
                                                          GoogleWaitLimits limits = {});

// The callback's "error", then its "code", then the token request.
Result<AccountInfo, std::string> exchange_google_code(AuthClient& client, std::string_view verifier,
                                                      const NormalizedUrl& callback);

// One answer page; the reason phrase is "OK" whatever the status. A write
// failure is ignored (the browser may be gone).
void write_loopback_response(platform::LoopbackConnection& connection, std::uint16_t status,
                             std::string_view title, std::string_view message);
// The whole answer: status line, headers and page.
std::string loopback_response(std::uint16_t status, std::string_view title, std::string_view message);
std::string loopback_page(std::string_view title, std::string_view message);

// "&", "<", ">" and the double quote as entities, "&" first.
std::string escape_html(std::string_view text);

// The form-decoded value of the first pair whose decoded key is `key`.
std::optional<std::string> find_query_param(const NormalizedUrl& url, std::string_view key);
std::optional<std::string> find_query_param(std::string_view query, std::string_view key);

}  // namespace orvek
