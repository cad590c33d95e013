/*
 * Adapts dispatcher calls to the result and export functions: each handler reads its arguments
 * from the Invocation, calls one function and turns the result into an Outcome. Large lists are
 * moved out of the call, while small values are read in place. The handlers that need a host get
 * it first, so without a window they throw before any state changes.
 */
#include "app/jobs/result_rows.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/jobs/export.h"
#include "app/jobs/host.h"
#include "app/jobs/result_commands.h"

namespace orvek {
namespace {

// The window's side of the jobs: events and the asset scope.
std::shared_ptr<JobsHost> host_of(Invocation& inv) {
  (void)inv.application();  // throws without a window
  return jobs_host(inv.app);
}

// An argument moved out of the call: each is used once, and a three-hour
// result's cues are worth not copying on the main thread.
template <class V>
V take(Invocation& inv, std::string_view key) {
  // Both the key and the stored type must match; otherwise the result is an empty V. Taking the
  // same key twice would yield a moved-from value.
  for (auto& [k, v] : inv.values) {
    if (k != key) continue;
    if (V* value = std::get_if<V>(&v)) return std::move(*value);
  }
  return V{};
}

}  // namespace

Outcome open_job_command(Invocation& inv) {
  auto host = host_of(inv);
  auto done = open_job(*host, inv.state().window_jobs, inv.get<std::string>("id"));
  return done ? Outcome::json(std::move(done).value()) : Outcome::error(std::move(done).error());
}

Outcome mark_job_opened_command(Invocation& inv) {
  auto host = host_of(inv);
  mark_job_opened(*host, inv.state().window_jobs, inv.get<std::string>("id"));
  // The reply is null even when no entry has this id.
  return Outcome::null();
}

Outcome save_job_edits_command(Invocation& inv) {
  using TranslationMap = std::map<std::string, std::vector<Cue>>;
  JobEdits edits;
  edits.cues = take<std::vector<Cue>>(inv, "cues");
  edits.words = take<std::vector<Word>>(inv, "words");
  edits.speakers = take<std::vector<Speaker>>(inv, "speakers");
  // Absent and empty differ: without the argument `translations` stays unset and the stored ones
  // are kept, while an empty map replaces them with nothing. The check must come before take,
  // which returns an empty map in both cases.
  if (inv.find<TranslationMap>("translations") != nullptr) {
    TranslationMap given = take<TranslationMap>(inv, "translations");
    edits.translations.emplace();
    edits.translations->swap(given);
  }
  return Outcome::from(save_job_edits(inv.state().window_jobs, inv.get<std::string>("id"), std::move(edits)));
}

Outcome export_captions_command(Invocation& inv) {
  CaptionExport request;
  request.cues = take<std::vector<Cue>>(inv, "cues");
  request.format = inv.get<std::string>("format");
  request.dest = inv.get<std::string>("dest");
  // Left unset when not given; export_captions then passes 0 for "ass".
  if (const auto* width = inv.find<std::uint32_t>("width")) request.width = *width;
  if (const auto* height = inv.find<std::uint32_t>("height")) request.height = *height;
  request.speakers = take<std::vector<Speaker>>(inv, "speakers");
  if (const bool* latin = inv.find<bool>("latin")) request.latin = *latin;
  return Outcome::from(export_captions(inv.state(), request));
}

}  // namespace orvek
