/*
 * Plays a sign-in service from memory: the constructor ties each route to a handler, and the
 * stateful handlers check the request, take mutex_ and then read or change the shared maps. A
 * mailed code redeemed in verify, or an authorize code redeemed in pkce, appends a session and
 * hands its index to token_answer, which issues the token pair that refresh later rotates.
 * Sessions are not removed, logout just clears their live flag, so an index stored with a token
 * stays valid. token_answer and now expect the caller to hold mutex_, which is not recursive.
 */
#include "tests/fakes/fake_auth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"

namespace orvek::testing {
namespace {

// Malformed JSON, a body that is not an object, a missing key and a value of another type all give
// nullopt, so callers answer them alike. An empty string counts as present.
std::optional<std::string> body_string(const RecordedRequest& r, std::string_view key) {
  auto body = json::parse(r.body);
  if (!body || body->kind() != json::Kind::Object) return std::nullopt;
  const json::Value* v = body->find(key);
  if (v == nullptr || v->kind() != json::Kind::String) return std::nullopt;
  return v->as_string();
}

Reply error(std::uint16_t status, std::string_view code, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.number(static_cast<std::uint64_t>(status));
  w.key("error_code");
  w.string(code);
  w.key("msg");
  w.string(message);
  w.end_object();
  return Reply::json(status, w.take());
}

}  // namespace

FakeAuth::FakeAuth(std::string publishable_key, FakeCloud::Options options)
    : key_(std::move(publishable_key)), cloud_(std::move(options)) {
  const std::string p(kAuthPrefix);
  cloud_.on("POST", p + "/otp", [this](const RecordedRequest& r) {
    if (!key_ok(r)) return Reply::json(401, R"({"message":"Invalid API key"})");
    auto email = body_string(r, "email");
    if (!email || email->find('@') == std::string::npos) {
      return error(400, "validation_failed", "Unable to validate email address");
    }
    std::lock_guard lock(mutex_);
    char code[8];
    // The multiplier shares no factor with 1000000, so a code repeats only after a million counter
    // steps. With counter_ at 1 the sum is 7919 + 104729, giving "112648". Tokens and authorize
    // codes advance the same counter, so the digits depend on what was issued before.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>((++counter_ * 7919 + 104729) % 1000000));
    mailbox_[*email].push_back(code);
    // verify takes codes out of this list, while mailbox_ keeps the full history for the test to
    // read. A new code does not cancel earlier ones.
    open_codes_[*email].push_back(code);
    return Reply::json(200, "{}");
  });
  cloud_.on("POST", p + "/verify", [this](const RecordedRequest& r) { return verify(r); });
  cloud_.on("POST", p + "/token", [this](const RecordedRequest& r) {
    // Any other grant type, or none, goes to refresh, which refuses what it does not know with a
    // 400.
    return r.query_value("grant_type") == std::optional<std::string>("pkce") ? pkce(r) : refresh(r);
  });
  cloud_.on("GET", p + "/authorize", [this](const RecordedRequest& r) { return authorize(r); });
  cloud_.on("GET", "/connect/lumetra/google", [](const RecordedRequest& r) { return return_page(r); });
  cloud_.on("POST", p + "/logout", [this](const RecordedRequest& r) { return logout(r); });
}

bool FakeAuth::key_ok(const RecordedRequest& r) const {
  const std::string* key = r.header("apikey");
  return key != nullptr && *key == key_;
}

// Called with mutex_ held, since it reads clock_. The clock function therefore must not call back
// into this object's locking methods, or it would deadlock.
std::uint64_t FakeAuth::now() const {
  if (clock_) return clock_();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The expiry is fixed when a token is issued, so tokens already handed out keep theirs.
void FakeAuth::set_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  lifetime_ = seconds;
}

void FakeAuth::set_clock(std::function<std::uint64_t()> unix_now) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(unix_now);
}

std::vector<std::string> FakeAuth::mailbox(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = mailbox_.find(email);
  return it == mailbox_.end() ? std::vector<std::string>{} : it->second;
}

// Looks at the session alone: an expired token of a live session still gives true here, while
// token_accepted refuses it.
bool FakeAuth::session_live(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(access_token);
  return it != access_tokens_.end() && sessions_[it->second].live;
}

std::size_t FakeAuth::live_sessions() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const SessionState& s : sessions_) n += s.live ? 1 : 0;
  return n;
}

bool FakeAuth::token_accepted(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(access_token);
  if (it == access_tokens_.end() || !sessions_[it->second].live) return false;
  // at() finds an entry because token_answer fills both token maps under one lock. The expiry
  // second itself is refused: a token issued at 1000 for 3600 seconds passes at 4599 and fails at
  // 4600.
  return now() < access_expiry_.at(access_token);
}

void FakeAuth::set_google_email(std::string email) {
  std::lock_guard lock(mutex_);
  google_email_ = std::move(email);
}

void FakeAuth::refuse_google(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_google_ = refuse;
}

// Read when a code is redeemed, so a change also applies to codes already issued.
void FakeAuth::set_code_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  code_lifetime_ = seconds;
}

Reply FakeAuth::authorize(const RecordedRequest& r) {
  auto redirect_to = r.query_value("redirect_to");
  auto challenge = r.query_value("code_challenge");
  if (r.query_value("provider") != std::optional<std::string>("google") || !redirect_to || !challenge) {
    return error(400, "validation_failed", "Unsupported authorize request");
  }
  // A redirect target that already has a query is extended, not given a second '?': "/back?port=1"
  // continues with "&code=...".
  const char joiner = redirect_to->find('?') == std::string::npos ? '?' : '&';
  std::lock_guard lock(mutex_);
  if (refuse_google_) {
    return Reply::redirect(302, *redirect_to + joiner + form_encode_pairs({{"error", "access_denied"}}));
  }
  // The counter keeps codes distinct even when two requests send the same challenge.
  const std::string code = "code-" + std::to_string(++counter_) + "-" + sha256_hex(*challenge).substr(0, 8);
  // The account is fixed here, so a later set_google_email does not change whom this code signs
  // in. A missing method is stored as empty and refused when the code is redeemed.
  flows_[code] = Flow{*challenge, r.query_value("code_challenge_method").value_or(""), google_email_, now()};
  return Reply::redirect(302, *redirect_to + joiner + form_encode_pairs({{"code", code}}));
}

Reply FakeAuth::pkce(const RecordedRequest& r) {
  if (!key_ok(r)) return Reply::json(401, R"({"message":"Invalid API key"})");
  auto code = body_string(r, "auth_code");
  auto verifier = body_string(r, "code_verifier");
  if (!code || !verifier) return error(400, "validation_failed", "A code and a verifier are required");
  std::lock_guard lock(mutex_);
  auto it = flows_.find(*code);
  if (it == flows_.end()) return error(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
  // Copied because the erase below destroys the map entry, and the checks after it still need the
  // values.
  const Flow flow = it->second;
  flows_.erase(it);  // single use, whatever the outcome
  // With a code issued at 1000 and a lifetime of 300, 1299 works and 1300 is expired. Trying again
  // after this or the next failure gives "flow_state_not_found", as the code is already gone.
  if (now() >= flow.issued + code_lifetime_) return error(400, "flow_state_expired", "invalid flow state, flow state has expired");
  // The method is taken in either case, as the service does.
  const bool s256 = flow.method == "s256" || flow.method == "S256";
  // The challenge is the encoding of the raw digest bytes, not of their hex text. A flow with
  // another method, or none, fails here with the same error as a wrong verifier.
  if (!s256 || base64url(sha256_raw(*verifier)) != flow.challenge) {
    return error(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
  }
  // The refresh token starts empty and token_answer fills it in. The lock is held across both
  // steps, so size() - 1 is still the session just added.
  sessions_.push_back(SessionState{flow.email, {}, true});
  return Reply::json(200, token_answer(sessions_.size() - 1));
}

Reply FakeAuth::return_page(const RecordedRequest& r) {
  auto port = r.query_value("port");
  auto state = r.query_value("state");
  // The port is pasted into the redirect address as text, so anything but one to five digits is
  // refused before it can alter the host or path.
  if (!port || !state || port->empty() || port->size() > 5 ||
      port->find_first_not_of("0123456789") != std::string::npos) {
    return Reply::text(400, "bad return");
  }
  QueryPairs pairs{{"state", *state}};
  // An error wins when both are given; with neither, the callback receives the state alone.
  if (auto e = r.query_value("error")) {
    pairs.emplace_back("error", *e);
  } else if (auto c = r.query_value("code")) {
    pairs.emplace_back("code", *c);
  }
  return Reply::redirect(302, "http://127.0.0.1:" + *port + "/callback?" + form_encode_pairs(pairs));
}

std::string FakeAuth::user_id_for(std::string_view email) {
  std::uint64_t h = 1469598103934665603ULL;
  // The hash depends on the address bytes alone, so the same spelling gets the same id in any run.
  // The cast keeps bytes above 127 from being sign-extended where char is signed, and the
  // multiplication wraps modulo 2^64.
  for (char c : email) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char id[40];
  std::snprintf(id, sizeof id, "user-%016llx", static_cast<unsigned long long>(h));
  return id;
}

// The caller holds mutex_ and passes a valid index. Both tokens carry the session and the counter:
// a first sign-in by mail uses counter 1 for the code, then gets "access-0-2" and "refresh-0-2".
std::string FakeAuth::token_answer(std::size_t session_id) {
  SessionState& s = sessions_[session_id];
  ++counter_;
  std::string access = "access-" + std::to_string(session_id) + "-" + std::to_string(counter_);
  std::string refresh = "refresh-" + std::to_string(session_id) + "-" + std::to_string(counter_);
  access_tokens_[access] = session_id;
  refresh_tokens_[refresh] = session_id;
  // Replacing the current token is what makes the previous one "already used". The old one stays
  // in refresh_tokens_ so refresh can tell it from an unknown one, and earlier access tokens run
  // on to their own expiry.
  s.refresh_token = refresh;
  std::uint64_t expires_at = now() + lifetime_;
  access_expiry_[access] = expires_at;
  json::Writer w;
  w.begin_object();
  w.key("access_token");
  w.string(access);
  w.key("token_type");
  w.string("bearer");
  w.key("expires_in");
  w.number(lifetime_);
  w.key("expires_at");
  w.number(expires_at);
  w.key("refresh_token");
  w.string(refresh);
  w.key("user");
  w.begin_object();
  w.key("id");
  w.string(user_id_for(s.email));
  w.key("aud");
  w.string("authenticated");
  w.key("email");
  w.string(s.email);
  w.key("app_metadata");
  w.begin_object();
  w.key("provider");
  w.string("email");
  w.end_object();
  w.end_object();
  w.key("weak_password");
  w.null();
  w.end_object();
  return w.take();
}

Reply FakeAuth::verify(const RecordedRequest& r) {
  if (!key_ok(r)) return Reply::json(401, R"({"message":"Invalid API key"})");
  auto email = body_string(r, "email");
  auto token = body_string(r, "token");
  auto type = body_string(r, "type");
  if (!email || !token || type != std::optional<std::string>("email")) {
    return error(400, "validation_failed", "Verify requires an email, a token and a type");
  }
  std::lock_guard lock(mutex_);
  // An address that never asked for a code gets an empty list here, so it is answered just like a
  // wrong code.
  auto& codes = open_codes_[*email];
  auto it = std::find(codes.begin(), codes.end(), *token);
  if (it == codes.end()) return error(403, "otp_expired", "Token has expired or is invalid");
  codes.erase(it);
  sessions_.push_back(SessionState{*email, {}, true});
  return Reply::json(200, token_answer(sessions_.size() - 1));
}

Reply FakeAuth::refresh(const RecordedRequest& r) {
  if (!key_ok(r)) return Reply::json(401, R"({"message":"Invalid API key"})");
  if (r.query_value("grant_type") != std::optional<std::string>("refresh_token")) {
    return error(400, "validation_failed", "Unsupported grant type");
  }
  auto token = body_string(r, "refresh_token");
  if (!token) return error(400, "validation_failed", "A refresh token is required");
  std::lock_guard lock(mutex_);
  auto it = refresh_tokens_.find(*token);
  if (it == refresh_tokens_.end()) return error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  SessionState& s = sessions_[it->second];
  // Checked before the reuse test, so a token of a logged-out session reports "session_not_found"
  // even if it was also used before.
  if (!s.live) return error(400, "session_not_found", "Session not found");
  // Reuse refuses this request only; the session stays live and its current refresh token still
  // works.
  if (s.refresh_token != *token) {
    return error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  return Reply::json(200, token_answer(it->second));
}

Reply FakeAuth::logout(const RecordedRequest& r) {
  if (!key_ok(r)) return Reply::json(401, R"({"message":"Invalid API key"})");
  const std::string* auth = r.header("authorization");
  const std::string prefix = "Bearer ";
  if (auth == nullptr || auth->compare(0, prefix.size(), prefix) != 0) {
    return error(401, "no_authorization", "This endpoint requires a bearer token");
  }
  std::lock_guard lock(mutex_);
  // Expiry is not looked at, so an access token past its time can still end its session.
  auto it = access_tokens_.find(auth->substr(prefix.size()));
  if (it == access_tokens_.end()) return error(403, "bad_jwt", "invalid JWT");
  SessionState& s = sessions_[it->second];
  if (!s.live) return error(404, "session_not_found", "Session not found");
  if (r.query_value("scope") == std::optional<std::string>("local")) s.live = false;
  return Reply{204, {}, {}, {}, Reply::Fault::None, 0};
}

}  // namespace orvek::testing
