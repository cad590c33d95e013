#pragma once
// The hosted authentication service, stateful, on a FakeCloud (HTTP or
// HTTPS). Every route wants the "apikey" header (else 401).
//   POST /auth/v1/otp      {"email"}: a 6-digit code goes to the mailbox.
//   POST /auth/v1/verify   {"email","token","type":"email"}: a code works
//                          once; the answer is a token answer (with extra
//                          fields a client ignores), else 403 "otp_expired".
//   POST /auth/v1/token?grant_type=refresh_token {"refresh_token"}: rotates;
//                          a used token is 400 "refresh_token_already_used",
//                          an unknown one "refresh_token_not_found", one of a
//                          logged-out session "session_not_found".
//   POST /auth/v1/logout?scope=local with a bearer: ends that session (204).
//   GET  /auth/v1/authorize?provider&redirect_to&code_challenge&code_challenge_method
//                          (a browser's request: no "apikey"): 302 to
//                          redirect_to with "code" appended, or "error" =
//                          "access_denied" after refuse_google().
//   POST /auth/v1/token?grant_type=pkce {"auth_code","code_verifier"}: a code
//                          works once and for code_lifetime seconds; the
//                          verifier must match the challenge. Failures:
//                          "flow_state_not_found", "flow_state_expired",
//                          "bad_code_verifier".
//   GET  /connect/lumetra/google?port&state&(code|error): the maker's return
//                          page, 302 to http://127.0.0.1:{port}/callback with
//                          "state" unchanged and "code" or "error" as received.
// Faults: the core's scripted replies, which come before these handlers.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_cloud.h"

namespace orvek::testing {

inline constexpr std::string_view kAuthPrefix = "/auth/v1";

class FakeAuth {
 public:
  explicit FakeAuth(std::string publishable_key, FakeCloud::Options options = {});

  FakeCloud& cloud() { return cloud_; }
  const FakeCloud& cloud() const { return cloud_; }
  // The origin to use as auth_base_url ("http://127.0.0.1:PORT" or https).
  std::string origin() const { return cloud_.local_url(); }

  // Lifetime of new access tokens, seconds (default 3600).
  void set_token_lifetime(std::uint64_t seconds);
  // Unix seconds for "expires_at"; unset: the system clock.
  void set_clock(std::function<std::uint64_t()> unix_now);

  // The codes sent to `email`, oldest first.
  std::vector<std::string> mailbox(const std::string& email) const;
  // Whether the session of this access token is live.
  bool session_live(const std::string& access_token) const;
  std::size_t live_sessions() const;
  // Whether a service would take this bearer token: issued here, its session
  // live and its expiry not reached (the fake's clock).
  bool token_accepted(const std::string& access_token) const;
  // The Google account that authorize signs in (default "g.user@example.com").
  void set_google_email(std::string email);
  // The next authorize requests answer with "error" = "access_denied".
  void refuse_google(bool refuse = true);
  // Lifetime of authorization codes, seconds (default 300).
  void set_code_lifetime(std::uint64_t seconds);

  // The user id the fake gives this address.
  static std::string user_id_for(std::string_view email);

 private:
  struct SessionState {
    std::string email;
    std::string refresh_token;  // the current one
    bool live = true;
  };

  Reply verify(const RecordedRequest& r);
  Reply refresh(const RecordedRequest& r);
  Reply logout(const RecordedRequest& r);
  Reply authorize(const RecordedRequest& r);
  Reply pkce(const RecordedRequest& r);
  static Reply return_page(const RecordedRequest& r);
  // A new session (or the next tokens of `session_id`) as a token answer.
  std::string token_answer(std::size_t session_id);
  bool key_ok(const RecordedRequest& r) const;
  std::uint64_t now() const;

  std::string key_;
  mutable std::mutex mutex_;
  std::uint64_t lifetime_ = 3600;
  std::function<std::uint64_t()> clock_;
  std::map<std::string, std::vector<std::string>> mailbox_;
  std::map<std::string, std::vector<std::string>> open_codes_;  // email -> unused codes
  std::vector<SessionState> sessions_;
  std::map<std::string, std::size_t> access_tokens_;   // -> session
  std::map<std::string, std::uint64_t> access_expiry_;  // -> expires_at
  std::map<std::string, std::size_t> refresh_tokens_;  // every refresh token ever issued -> session
  struct Flow {
    std::string challenge;
    std::string method;
    std::string email;
    std::uint64_t issued = 0;
  };
  std::map<std::string, Flow> flows_;  // unused codes
  std::string google_email_ = "g.user@example.com";
  bool refuse_google_ = false;
  std::uint64_t code_lifetime_ = 300;
  std::uint64_t counter_ = 0;
  FakeCloud cloud_;  // last: its threads stop before the state above goes
};

}  // namespace orvek::testing
