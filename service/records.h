#pragma once
// The records the local job service exchanges with the editor panels: the job
// request `NewJob` and the job view `JobView`, with their JSON texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/cues.h"
#include "engine/run_interfaces.h"

namespace orvek {

struct NewJob {
  std::vector<MediaItem> media;
  std::optional<CueOptions> options;  // none: the standard values
  std::optional<std::string> label;

  bool operator==(const NewJob&) const = default;
};

enum class JobState : std::uint8_t { Queued, Running, Done, Failed, Cancelled };

// Done, failed and cancelled jobs never change again.
inline bool is_finished(JobState s) {
  return s == JobState::Done || s == JobState::Failed || s == JobState::Cancelled;
}

struct JobView {
  std::string id;
  JobState state = JobState::Queued;
  double progress = 0.0;
  std::string message;
  std::optional<std::string> error;
  bool approximate_timing = false;
  std::uint64_t caption_count = 0;
  JobPhase phase = JobPhase::Preparing;
  bool resumable = false;
  bool started = false;
  std::optional<double> eta_seconds;
  std::optional<std::string> label;

  bool operator==(const JobView&) const = default;
};

// Nesting allowed in a request: far above the records' own depth (an unknown
// key may carry any value), low enough that deep input is refused early.
inline constexpr std::size_t kRequestMaxDepth = 128;

// A request file: exactly one JSON value, optionally surrounded by white
// space; trailing text or a byte-order mark fails.
Result<NewJob, json::Error> parse_new_job(std::string_view bytes);

// A request body: nothing past the first JSON value is looked at. A body that
// is not JSON (or nests too deep) is a Syntax error; well-formed JSON that is
// not a NewJob a Shape error. Errors carry the field path and the position.
struct BodyError {
  enum class Kind : std::uint8_t { Syntax, Shape };
  Kind kind = Kind::Syntax;
  json::Error error;
};
Result<NewJob, BodyError> read_new_job_body(std::string_view body);

// Compact JSON of the view, keys in declared order, absent values as null.
std::string status_json(const JobView& view);

// Compact JSON of the request with every key written (the normalised copy).
std::string new_job_json(const NewJob& job);

}  // namespace orvek

template <>
struct orvek::json::EnumTraits<orvek::JobState> {
  static constexpr std::string_view name = "JobState";
  static constexpr std::array<std::string_view, 5> names = {"queued", "running", "done", "failed",
                                                            "cancelled"};
};

template <>
struct orvek::json::RecordTraits<orvek::NewJob> {
  static constexpr std::string_view name = "NewJob";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields =
      std::make_tuple(field("media", &NewJob::media, kRequired), field("options", &NewJob::options),
                      field("label", &NewJob::label));
};

template <>
struct orvek::json::RecordTraits<orvek::JobView> {
  static constexpr std::string_view name = "JobView";
  static constexpr std::size_t array_min = 12;
  static constexpr auto fields = std::make_tuple(
      field("id", &JobView::id, kRequired), field("state", &JobView::state, kRequired),
      field("progress", &JobView::progress, kRequired), field("message", &JobView::message, kRequired),
      field("error", &JobView::error), field("approximate_timing", &JobView::approximate_timing),
      field("caption_count", &JobView::caption_count), field("phase", &JobView::phase),
      field("resumable", &JobView::resumable), field("started", &JobView::started),
      field("eta_seconds", &JobView::eta_seconds), field("label", &JobView::label));
};
