#pragma once
// The window's caption translation: the captions on screen through the cloud
// translation service, timing kept, progress sent as "translate-progress".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs/host.h"
#include "app/state/state.h"
#include "app/window/event_names.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

struct TranslateProgressPayload {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const TranslateProgressPayload&) const = default;
};

// The compact JSON array of the cues, as a command's reply.
std::string cues_to_json_reply(const std::vector<Cue>& cues);

// "translate-progress" {done, total}; any thread; a failure to send is ignored.
void emit_translate_progress(JobsHost& host, std::uint64_t done, std::uint64_t total);

// The line length the translated captions are wrapped at, from the settings.
std::uint64_t translation_line_length(const Settings& settings);

// The blocking body: credentials, client, the translation and its analytics.
// A failure before the translation starts records nothing.
Result<std::vector<Cue>, std::string> translate_captions_task(JobsHost& host, AppState& st,
                                                              const std::vector<Cue>& cues,
                                                              const std::string& from, const std::string& to);

// The command: clears the shared cancel flag (an earlier cancel never stops a
// new translation), runs the task on the calling thread and answers the
// translated cues as compact JSON, or one error text. Never throws.
Result<std::string, std::string> translate_captions(JobsHost& host, AppState& st, const std::vector<Cue>& cues,
                                                    const std::string& from, const std::string& to);

// Stops the translation in progress (the shared flag; the next one clears it).
void cancel_translate(AppState& st);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::TranslateProgressPayload> {
  static constexpr std::string_view name = "TranslateProgressPayload";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields = std::make_tuple(field("done", &TranslateProgressPayload::done, kRequired),
                                                 field("total", &TranslateProgressPayload::total, kRequired));
};
