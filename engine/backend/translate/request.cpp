/*
 * Sends one text to the translation service and turns what happens into one outcome. Each round of
 * translate_request takes a slot from the shared pacer, sleeps in short steps until it is due,
 * then authenticates and runs a request. classify sorts the reply into a verdict that either ends
 * the call or leads to another round. A success speeds the pacer up, while busy replies and
 * retried failures slow it down for every worker sharing it. The cancel and stop flags can end the
 * call early.
 */
#include "engine/backend/translate/translate.h"

#include <algorithm>

#include "base/json.h"
#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTranslatePath = "/api/v1/translate";
// Longest sleep between two looks at the flags, so a cancel during a long back-off is noticed
// within about 100 ms.
constexpr auto kSlotWaitStep = std::chrono::milliseconds(100);
constexpr auto kFirstRetryWait = std::chrono::seconds(1);
constexpr auto kRetryWaitCap = std::chrono::seconds(15);

constexpr std::string_view kSignInRefused = "Orvek AI did not accept your sign-in or API key. Sign in again";
constexpr std::string_view kWalletEmpty =
    "the Orvek AI wallet has insufficient credit. Top it up, then translate again";

bool flag_set(const CancelFlag& cancel) { return cancel && cancel->load(); }
bool flag_set(StopFlag stop) { return stop != nullptr && stop->load(); }

// Why a wait ended early. A stop is not the user's cancel: the run already
// holds the error that caused it and drops this one.
std::optional<TranslateOutcome> halted(const CancelFlag& cancel, StopFlag stop) {
  if (flag_set(cancel)) return TranslateOutcome::failed(EngineError::cancelled());
  if (flag_set(stop)) {
    return TranslateOutcome::failed(
        EngineError::message("translation stopped because another part of it failed"));
  }
  return std::nullopt;
}

// A slot 250 ms away is slept as 100, 100 and 50 ms. The time is read again after each sleep, so
// one that returns early only adds a round.
std::optional<TranslateOutcome> wait_for_slot(const TranslatePacer& pacer,
                                              TranslatePacer::TimePoint slot,
                                              const CancelFlag& cancel, StopFlag stop) {
  const TranslateClock& clock = pacer.clock();
  for (;;) {
    const auto now = clock.now();
    if (now >= slot) break;
    if (auto h = halted(cancel, stop)) return h;
    clock.sleep(std::min<std::chrono::nanoseconds>(slot - now, kSlotWaitStep));
  }
  // Checked even when the slot is already due, so a flag raised during the last sleep stops the
  // request before it is sent.
  return halted(cancel, stop);
}

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.kind() == json::Kind::Object ? v.find(key) : nullptr;
}

// Takes null so that lookups can be nested: a missing object, a missing key and a value of another
// type all come out as null. The result points into the JSON value and must not outlive it.
const std::string* string_member(const json::Value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const json::Value* m = member(*v, key);
  return m != nullptr && m->kind() == json::Kind::String ? &m->as_string() : nullptr;
}

// "error"."message" when it is a string, else the top-level "message";
// empty means none.
std::string api_message(const json::Value& body) {
  const std::string* message = string_member(member(body, "error"), "message");
  if (message == nullptr) message = string_member(&body, "message");
  return message != nullptr ? *message : std::string();
}

std::string with_status(std::string_view text, std::uint16_t status) {
  std::string out(text);
  append_uint(out, status);
  return out;
}

struct Verdict {
  enum class Kind : std::uint8_t { Translated, TooLong, Fail, Busy, Retry };
  Kind kind = Kind::Fail;
  std::string text;  // Translated: the translation; Fail, Retry: the message
  std::chrono::nanoseconds wait{0};  // Busy
};

Verdict classify(const ApiResponse& response) {
  const std::uint16_t status = response.status;
  const json::Value& body = response.body;
  if (http::is_success(status)) {
    if (const std::string* t = string_member(member(body, "data"), "translation")) {
      return {Verdict::Kind::Translated, *t, {}};
    }
    // A success status alone is not enough: without a string at data.translation the attempt
    // counts as failed and may be tried again.
    return {Verdict::Kind::Retry, "the translation answer had no text", {}};
  }
  if (status == 413) return {Verdict::Kind::TooLong, {}, {}};
  // Tested ahead of the status rules below, so a 400 or 403 with this code counts as too long and
  // not as a failure.
  if (const std::string* code = string_member(member(body, "error"), "code");
      code != nullptr && *code == "text_too_long") {
    return {Verdict::Kind::TooLong, {}, {}};
  }
  if (status == 401 || status == 403) return {Verdict::Kind::Fail, std::string(kSignInRefused), {}};
  if (status == 402) return {Verdict::Kind::Fail, std::string(kWalletEmpty), {}};
  if (status == 429) {
    // A retry_after of 0 becomes 1 s and 600 becomes 120 s; without one the wait is 5 s.
    const std::uint64_t seconds =
        response.retry_after ? std::clamp<std::uint64_t>(*response.retry_after, 1, 120) : 5;
    return {Verdict::Kind::Busy, {}, std::chrono::seconds(seconds)};
  }
  std::string message = api_message(body);
  // A 5xx may be tried again; any other status that gets this far, such as 400 or 404, ends the
  // call.
  if (status >= 500 && status <= 599) {
    if (message.empty()) message = with_status("translation service error ", status);
    return {Verdict::Kind::Retry, std::move(message), {}};
  }
  if (message.empty()) message = with_status("translation error ", status);
  return {Verdict::Kind::Fail, std::move(message), {}};
}

std::string request_body(std::string_view text, std::string_view source, std::string_view target) {
  json::Writer w;
  w.begin_object();
  w.key("source_language");
  w.string(source);
  w.key("target_language");
  w.string(target);
  w.key("text");
  w.string(text);
  w.end_object();
  return w.take();
}

}  // namespace

TranslateOutcome TranslateOutcome::translated(std::string text) {
  TranslateOutcome o;
  o.kind = Kind::Translated;
  o.text = std::move(text);
  return o;
}

TranslateOutcome TranslateOutcome::too_long() {
  TranslateOutcome o;
  o.kind = Kind::TooLong;
  return o;
}

TranslateOutcome TranslateOutcome::failed(EngineError error) {
  TranslateOutcome o;
  o.kind = Kind::Failed;
  o.error = std::move(error);
  return o;
}

TranslateOutcome translate_request(const CloudClient& client, std::string_view text,
                                   std::string_view source, std::string_view target,
                                   TranslatePacer& pacer, const CancelFlag& cancel, StopFlag stop) {
  const bool too_long = scalar_count(text) > kTranslateMaxChars;
  // Built once, then sent unchanged on every retry.
  const std::string body = too_long ? std::string() : request_body(text, source, target);
  const CancelCheck stopped = [&cancel, stop] { return flag_set(cancel) || flag_set(stop); };
  std::uint64_t attempts = 0;
  std::chrono::nanoseconds retry_wait = kFirstRetryWait;
  for (;;) {
    if (auto h = wait_for_slot(pacer, pacer.take_slot(), cancel, stop)) return std::move(*h);
    if (too_long) return TranslateOutcome::too_long();

    http::Request request("POST", client.api_url(kTranslatePath));
    request.set_json(body);
    // The request is moved away in each round, so a retry needs a new one with its own
    // authentication.
    auto authed = authenticate_request(std::move(request), client);
    if (!authed) return TranslateOutcome::failed(std::move(authed).error());

    RequestOutcome outcome = run_authenticated_request_thread(client, std::move(*authed), stopped);
    Verdict verdict;
    switch (outcome.kind) {
      case RequestOutcome::Kind::Abandoned:
        if (auto h = halted(cancel, stop)) return std::move(*h);
        // Abandoned only on a flag; should it have been cleared since, say so plainly.
        return TranslateOutcome::failed(
            EngineError::transcription_failed("the translation request was abandoned"));
      case RequestOutcome::Kind::Failed:
        return TranslateOutcome::failed(std::move(*outcome.error));
      case RequestOutcome::Kind::TransportFailed:
        // No answer arrived to classify, so this takes the same retry path as a 5xx.
        verdict = {Verdict::Kind::Retry, "network error: " + outcome.error_text, {}};
        break;
      case RequestOutcome::Kind::Answered:
        verdict = classify(outcome.response);
        break;
    }

    switch (verdict.kind) {
      case Verdict::Kind::Translated:
        // The interval is shared, so the later slots of the other workers move closer together
        // too.
        pacer.ease();
        return TranslateOutcome::translated(std::move(verdict.text));
      case Verdict::Kind::TooLong:
        return TranslateOutcome::too_long();
      case Verdict::Kind::Fail:
        return TranslateOutcome::failed(EngineError::transcription_failed(std::move(verdict.text)));
      case Verdict::Kind::Busy:
        // attempts is left alone, so busy replies by themselves never use up the retries. The
        // break leaves only the switch; the loop then takes a new slot.
        translate_pacer(pacer, verdict.wait);
        break;
      case Verdict::Kind::Retry:
        // With a limit of 8, the ninth failure ends the call, and its message is the one reported.
        if (++attempts > kTranslateMaxRetries) {
          return TranslateOutcome::failed(EngineError::transcription_failed(std::move(verdict.text)));
        }
        translate_pacer(pacer, retry_wait);
        retry_wait = std::min<std::chrono::nanoseconds>(retry_wait, kRetryWaitCap) * 2;
        break;
    }
  }
}

}  // namespace orvek
