/*
 * Runs the account commands on the AuthClient held by AppState and reports them to analytics when
 * that state exists. The stored API key and the session exclude each other: set_api_key signs the
 * session out, and report_sign_in_result deletes the key after a successful sign-in.
 * sign_in_google and cancel_sign_in meet in one cancel flag in AppState, guarded by
 * sign_in_cancel_lock. Failures travel as text, and a throw from a step run through `blocking`
 * becomes such text too.
 */
#include "app/account/commands.h"

#include <exception>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "app/account/email.h"
#include "app/account/refresh.h"
#include "app/analytics/analytics.h"
#include "app/state/state.h"
#include "base/json.h"

namespace orvek {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;

// The commands call this outside `blocking`, so a missing account state leaves them as an
// exception, not as a failure text.
AuthClient& account_of(AppState& st) {
  if (!st.sign_in_session) throw std::logic_error("no account state");
  return *st.sign_in_session;
}

json::Value text_props(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  json::Value::Object members;
  for (const auto& [key, value] : pairs) {
    members.push_back(json::Member{std::string(key), json::Value::string(std::string(value))});
  }
  return json::Value::object(std::move(members));
}

void capture(AppState& st, std::string_view event, json::Value properties) {
  if (st.analytics_state) capture_event(*st.analytics_state, event, std::move(properties));
}

void track_failure(AppState& st, std::string_view stage, std::string_view message) {
  if (!st.analytics_state) return;
  // Only the stage, the kind's name and whether it was expected go into the event; the message
  // itself is used just to classify.
  const ClassifiedError kind = classify_error_kind(message);
  track_operation_failed(*st.analytics_state, kAuthFailureFeature, stage, error_kind_name(kind.kind), kind.expected);
}

void reset_identity(AppState& st) {
  if (st.analytics_state) reset_analytics_identity(*st.analytics_state);
}

// A throw out of a blocking step ends the command with its text, as a task
// that failed would; the command still answers once.
template <class F>
auto blocking(F&& step) -> decltype(step()) {
  // The return type is that of `step`, so each lambda passed in must spell out a Result or Status
  // whose error can be built from a string.
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string("the account task failed: ") + e.what());
  } catch (...) {
    return fail(std::string("the account task failed"));
  }
}

using StoreOutcome = Result<std::optional<CredentialError>, std::string>;

// Two layers of outcome: the failure side holds the text of a throw, while the success side may
// still hold the error met when deleting the stored session. Callers check both, the second
// through session_left.
StoreOutcome sign_out_step(AuthClient& auth) {
  return blocking([&]() -> StoreOutcome { return sign_out_remote(auth); });
}

// The text for a stored session that is still there after its delete: the
// next start would read it and sign the user straight back in.
std::optional<std::string> session_left(const std::optional<CredentialError>& removed) {
  // NoEntry counts as deleted, since nothing is left for the next start to read.
  if (!removed || removed->kind == CredentialErrorKind::NoEntry) return std::nullopt;
  return removed->text();
}

// The opener's answer, waited for on this thread (never the main thread,
// which delivers it). An answer that can never come is a failure too.
Status<std::string> open_and_wait(const UrlOpener& open, const std::string& url) {
  // The promise and the flag sit behind shared pointers so that the callback can be copied;
  // neither type can be copied itself.
  auto answer = std::make_shared<std::promise<Status<std::string>>>();
  std::future<Status<std::string>> answered = answer->get_future();
  // A second set_value would throw inside the opener's thread, so call_once lets the first answer
  // stand and drops later ones.
  auto once = std::make_shared<std::once_flag>();
  try {
    // The callback holds the only promise: dropped unanswered, it breaks.
    open(url, [answer = std::move(answer), once](Status<std::string> result) {
      std::call_once(*once, [&] { answer->set_value(std::move(result)); });
    });
    // Throws future_error when the last copy of the callback is destroyed unanswered. That handler
    // has to come before the one for std::exception, which is its base and would catch it first.
    return answered.get();
  } catch (const std::future_error&) {
    return fail(std::string("the browser could not be opened"));
  } catch (const std::exception& e) {
    return fail(std::string("the browser could not be opened: ") + e.what());
  }
}

}  // namespace

UrlOpener system_url_opener() {
  return [](std::string url, platform::OpenDone done) { platform::open_url(std::move(url), std::move(done)); };
}

Status<std::string> set_api_key(AppState& st, std::string_view key) {
  AuthClient& auth = account_of(st);
  // The key is stored before the session is touched, so a failed write leaves the user signed in
  // as before.
  if (auto stored = set_api_key_entry(auth, key); !stored) return stored;
  capture(st, analytics_event::kSettingChanged, text_props({{"setting", "credential"}, {"value", "api_key"}}));
  // Must be read before the sign-out, which ends the session. The analytics identity is reset only
  // if there was a user to forget.
  const bool had_session = current_account(auth).has_value();
  StoreOutcome removed = sign_out_step(auth);
  if (!removed) return fail(std::move(removed).error());
  if (had_session) reset_identity(st);
  // A session left in the store would win over the new key at the next start.
  if (auto text = session_left(*removed)) return fail(std::move(*text));
  return Ok{};
}

Status<std::string> send_sign_in_code(AppState& st, std::string_view email) {
  AuthClient& auth = account_of(st);
  // Marked before the request, so an attempt that fails counts as use of the feature too.
  if (st.analytics_state) mark_feature_used(*st.analytics_state, analytics_feature::kSignIn);
  Status<std::string> sent = blocking([&]() -> Status<std::string> { return send_email_code(auth, email); });
  if (!sent) track_failure(st, kSendCodeStage, sent.error());
  return sent;
}

Result<AccountInfo, std::string> verify_sign_in_code(AppState& st, std::string_view email, std::string_view code) {
  AuthClient& auth = account_of(st);
  // Raised before the code is checked: a mistyped code counts as a started sign-in and then as a
  // failure.
  capture(st, analytics_event::kSignInStarted, text_props({{"method", kSignInMethodEmail}}));
  auto outcome = blocking([&]() -> Result<AccountInfo, std::string> { return verify_email_code(auth, email, code); });
  return report_sign_in_result(st, kSignInMethodEmail, std::move(outcome));
}

Result<AccountInfo, std::string> sign_in_google(AppState& st, const UrlOpener& open, GoogleWaitLimits limits) {
  AuthClient& auth = account_of(st);
  // Held to the end: this sign-in's own flag, whatever replaces it later.
  const CancelFlag cancel = new_cancel_flag();
  {
    std::lock_guard lock(st.sign_in_cancel_lock);
    // Swapping in the new flag and raising the old one happen under one lock, so cancel_sign_in
    // sees either sign-in but never a gap. If A waits and B starts, A ends as cancelled, and a
    // later cancel reaches B alone.
    CancelFlag earlier = std::exchange(st.sign_in_cancel, cancel);
    if (earlier) earlier->store(true);
  }
  if (st.analytics_state) mark_feature_used(*st.analytics_state, analytics_feature::kSignIn);
  capture(st, analytics_event::kSignInStarted, text_props({{"method", kSignInMethodGoogle}}));

  // A failure here or in opening the browser is returned directly; only the outcome of the wait
  // goes through report_sign_in_result.
  auto pending = build_google_auth_url(auth);
  if (!pending) return fail(std::move(pending).error());
  // The listener is already bound at this point, so a browser that returns at once finds its port
  // open.
  if (auto opened = open_and_wait(open, pending->authorize_url); !opened) {
    pending->listener.close();
    return fail(std::move(opened).error());
  }
  auto outcome = blocking([&]() -> Result<AccountInfo, std::string> {
    // `cancel` is passed by reference, which holds because the local flag above lives until this
    // call has returned.
    return wait_for_google_redirect(auth, std::move(*pending), *cancel, limits);
  });
  return report_sign_in_result(st, kSignInMethodGoogle, std::move(outcome));
}

Status<std::string> sign_out(AppState& st) {
  AuthClient& auth = account_of(st);
  StoreOutcome removed = sign_out_step(auth);
  if (!removed) return fail(std::move(removed).error());
  // Raised even if the stored session could not be deleted; only a throw in the sign-out step
  // returns before this.
  capture(st, analytics_event::kSignedOut, text_props({{"auth_event", "SIGNED_OUT"}}));
  reset_identity(st);
  // The result is kept, not returned at once, so the key is deleted even when a leftover session
  // is the error that gets reported.
  Status<std::string> key_removed = delete_api_key_entry(auth);
  // The session first: one left in the store signs the user back in.
  if (auto text = session_left(*removed)) return fail(std::move(*text));
  return key_removed;
}

void cancel_sign_in(AppState& st) {
  std::lock_guard lock(st.sign_in_cancel_lock);
  // Raising the flag after its sign-in has ended does no harm to the next one, which brings a
  // fresh flag.
  if (st.sign_in_cancel) st.sign_in_cancel->store(true);
}

Result<AccountInfo, std::string> report_sign_in_result(AppState& st, std::string_view method,
                                                       Result<AccountInfo, std::string> outcome) {
  // The outcome is sorted by its text: the two Google texts mean the user stopped and count as a
  // cancel, anything else as a failure. On success the result of deleting the key is dropped, so a
  // sign-in stands even if that fails.
  if (outcome) {
    (void)delete_api_key_entry(account_of(st));
    if (st.analytics_state) identify_user(*st.analytics_state, outcome->id);
    capture(st, analytics_event::kSignInSucceeded, text_props({{"method", method}}));
  } else if (outcome.error() == kGoogleCancelled || outcome.error() == kGoogleRefused) {
    capture(st, analytics_event::kSignInCancelled, text_props({{"method", method}}));
  } else {
    track_failure(st, method, outcome.error());
  }
  return outcome;
}

}  // namespace orvek
