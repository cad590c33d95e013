/*
 * Translates captions on the calling thread and answers with JSON cues or one error text.
 * translate_captions clears the shared cancel flag and wraps translate_captions_task, which gets
 * credentials and a client, passes the cues to the engine and, when analytics exist, records how
 * the run ended. Progress reaches the page through a callback, and cancel_translate sets the same
 * flag that the engine was given.
 */
#include "app/jobs/translate.h"

#include <chrono>
#include <exception>
#include <utility>

#include "app/account/refresh.h"
#include "app/analytics/analytics.h"
#include "app/jobs/backend.h"
#include "engine/backend/translate/translate.h"

namespace orvek {

namespace {

json::Value text_value(std::string_view text) { return json::Value::string(std::string(text)); }

void record_completed(Analytics& analytics, const std::string& from, const std::string& to, std::size_t cue_count,
                      std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The floor at zero keeps the unsigned cast below from wrapping. Fractions are cut off, so 1.9
  // ms is reported as 1.
  const auto ms = elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  json::Value::Object props;
  props.push_back({"mode", text_value("captions")});
  props.push_back({"source", text_value(from)});
  props.push_back({"target", text_value(to)});
  props.push_back({"cue_count", json::Value::unsigned_integer(cue_count)});
  props.push_back({"duration_ms", json::Value::unsigned_integer(static_cast<std::uint64_t>(ms))});
  capture_event(analytics, analytics_event::kTranslationCompleted, json::Value::object(std::move(props)));
}

void record_cancelled(Analytics& analytics, const std::string& from, const std::string& to) {
  json::Value::Object props;
  props.push_back({"source", text_value(from)});
  props.push_back({"target", text_value(to)});
  capture_event(analytics, analytics_event::kTranslationCancelled, json::Value::object(std::move(props)));
}

}  // namespace

std::string cues_to_json_reply(const std::vector<Cue>& cues) { return json::to_compact(cues); }

void emit_translate_progress(JobsHost& host, std::uint64_t done, std::uint64_t total) {
  try {
    (void)host.emit(events::kTranslateProgress, json::to_compact(TranslateProgressPayload{done, total}));
  } catch (...) {
    // Called on the engine's workers: a throw there would end the process.
  }
}

std::uint64_t translation_line_length(const Settings& settings) {
  // The last argument is false where the transcription worker passes the raw_timing setting; only
  // the line length is taken from the result.
  return cue_options_for_length(settings.caption_length, settings.captions, false).max_line_chars;
}

Result<std::vector<Cue>, std::string> translate_captions_task(JobsHost& host, AppState& st,
                                                              const std::vector<Cue>& cues,
                                                              const std::string& from, const std::string& to) {
  // The credentials and the line length are both worked out from this one copy, even if the user
  // changes the settings meanwhile.
  const Settings settings = st.current_settings.copy();
  auto config = cloud_credentials(st, settings);
  if (!config.ok()) return fail(std::move(config).error());
  auto client = make_job_cloud_client(std::move(*config));
  if (!client.ok()) return fail(client.error().display());

  // The clock starts here, so the reported duration leaves out fetching credentials and building
  // the client.
  const auto started = std::chrono::steady_clock::now();
  Analytics* analytics = st.analytics_state.get();
  // Analytics may be absent; the translation then runs the same way and the records below are
  // skipped.
  if (analytics != nullptr) mark_feature_used(*analytics, analytics_feature::kTranslation);

  // The callback refers to the caller's host, so it must not be used after this function returns.
  const TranslateProgress progress = [&host](std::uint64_t done, std::uint64_t total) {
    emit_translate_progress(host, done, total);
  };
  auto translated =
      translate_cues(*client, cues, from, to, translation_line_length(settings), progress, st.translate_cancel);
  if (translated.ok()) {
    if (analytics != nullptr) record_completed(*analytics, from, to, translated->size(), started);
    return std::move(translated).value();
  }
  const EngineError& error = translated.error();
  // Tested before the failure tracking, so a stopped run is counted as cancelled and not as
  // failed.
  if (error.is_cancelled()) {
    if (analytics != nullptr) record_cancelled(*analytics, from, to);
    return fail(error.display());
  }
  if (analytics != nullptr) {
    const FailureKind kind = engine_error_kind(error);
    track_operation_failed(*analytics, analytics_feature::kTranslation, "translate", kind.error_kind, kind.expected);
  }
  // The service's failures come as the transcription error; the page puts
  // the translation's own wording before the message they carry.
  if (error.kind() == EngineError::Kind::TranscriptionFailed) return fail(error.detail());
  return fail(error.display());
}

Result<std::string, std::string> translate_captions(JobsHost& host, AppState& st, const std::vector<Cue>& cues,
                                                    const std::string& from, const std::string& to) {
  // Cleared before the task is entered: clearing it any later could wipe out a cancel sent while
  // the credentials were being fetched.
  st.translate_cancel->store(false);
  try {
    auto translated = translate_captions_task(host, st, cues, from, to);
    if (!translated.ok()) return fail(std::move(translated).error());
    // Serialized inside the try, so a throw while building the reply also comes back as an error
    // text.
    return cues_to_json_reply(*translated);
  } catch (const std::exception& e) {
    return fail("The translation stopped unexpectedly: " + std::string(e.what()) + ".");
  } catch (...) {
    return fail(std::string("The translation stopped unexpectedly."));
  }
}

void cancel_translate(AppState& st) { st.translate_cancel->store(true); }

}  // namespace orvek
