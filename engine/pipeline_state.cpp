// Run-state files: {work}/runs/{key}.json, written through a temporary file
// and a rename so that a crash never leaves a partly written record.

#include "engine/pipeline.h"

#include <cmath>
#include <mutex>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "engine/pipeline_test_hooks.h"

namespace orvek {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
RunStateSaveHook& hook_slot() {
  static RunStateSaveHook hook;
  return hook;
}

void call_save_hook(const std::filesystem::path& temp, const std::filesystem::path& target) {
  RunStateSaveHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(temp, target);
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

void set_run_state_save_hook(RunStateSaveHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::filesystem::path run_state_path(const RunStateLocation& location) {
  return location.dir / "runs" / (location.key + ".json");
}

Result<std::string, std::string> encode_run_state(const RunRecord& record) {
  for (const JobSave& job : record.jobs) {
    if (job.upload && !is_valid_utf8(job.upload->native())) {
      return fail("the upload path " + display_path(*job.upload) + " cannot be stored as text");
    }
  }
  return json::to_compact(record);
}

Status<std::string> check_run_record(const RunRecord& record) {
  if (!finite(record.seconds)) return fail(std::string("the total is not a number"));
  for (std::size_t i = 0; i < record.spans.size(); ++i) {
    const auto& [start, end] = record.spans[i];
    if (!finite(start) || !finite(end) || end < start) {
      return fail("span " + std::to_string(i) + " ends before it starts");
    }
  }
  // map_to_file_time bisects the segments by `at` and limits times to [0, len].
  for (std::size_t i = 0; i < record.segments.size(); ++i) {
    const Segment& s = record.segments[i];
    // Word times become timeline + [0, len]: that sum must be a number too.
    if (!finite(s.at) || !finite(s.len) || !finite(s.timeline) || s.len < 0.0 || !finite(s.timeline + s.len)) {
      return fail("segment " + std::to_string(i) + " has an unusable length or place");
    }
    if (i > 0 && s.at < record.segments[i - 1].at) {
      return fail("segment " + std::to_string(i) + " is out of order");
    }
  }
  // An empty cut list is valid (the parts are then joined simply).
  for (std::size_t i = 0; i < record.cuts.size(); ++i) {
    if (!finite(record.cuts[i]) || (i > 0 && record.cuts[i] < record.cuts[i - 1])) {
      return fail("cut " + std::to_string(i) + " is out of order");
    }
  }
  for (const auto& part : record.words) {
    if (!part) continue;
    for (const Word& w : *part) {
      if (!finite(w.start) || !finite(w.end)) return fail(std::string("a word time is not a number"));
    }
  }
  return Ok{};
}

Status<std::string> save_run_state(const RunStateLocation& location, const RunRecord& record) {
  const std::filesystem::path target = run_state_path(location);
  if (auto made = create_folders(target.parent_path()); !made) return made;

  auto content = encode_run_state(record);
  if (!content) return fail(std::move(content).error());

  // The pid in the name keeps two processes on one work folder apart.
  const std::string temp_name = location.key + "." + std::to_string(static_cast<long long>(::getpid())) + ".tmp";
  AtomicWriteOptions options;
  options.before_rename = call_save_hook;
  return write_file_atomic(target, temp_name, *content, options);
}

std::optional<RunRecord> load_run_state(const RunStateLocation& location) {
  auto text = read_file(run_state_path(location));
  if (!text) return std::nullopt;
  auto record = json::read_text<RunRecord>(*text);
  if (!record) return std::nullopt;
  if (!check_run_record(*record)) return std::nullopt;
  return std::move(record).value();
}

}  // namespace orvek
