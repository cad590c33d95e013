// open_job and save_job_edits on the generated three-hour result saved in a
// temporary data folder, as the main thread runs them, against a bare
// nlohmann SAX pass over the same bytes in the same round; the save's
// arguments from the page's bridge message as the window reads them (one
// parse, then the dispatcher's extraction), which come on top of the save;
// and the two together, the whole call on the main thread. The save follows
// the round's open, as the page's saves follow the open of what they edit, so
// it takes the stored fields the open kept. Round 0 is cold; the figures are
// medians of the 5 warm rounds after it (wall time, ratios per round).
// Prints "name: value" lines.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/jobs/result_commands.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/state/state.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "bench/window_results/three_hours.h"
#include "platform/bridge.h"
#include "tests/support/app_state.h"

namespace {

using namespace orvek;
using namespace orvek::results_bench;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "result commands bench: %s\n", what.c_str());
  std::exit(1);
}

// The window's side as cheap as it can be: events dropped, assets allowed.
class QuietHost final : public JobsHost {
 public:
  Status<std::string> emit(std::string_view, std::string_view) override { return Ok{}; }
  bool has_main_window() const override { return false; }
  bool has_focus() const override { return false; }
  void set_taskbar_progress(std::optional<std::uint64_t>) override {}
  void notify(std::string_view, std::string_view) override {}
  Status<std::string> allow_asset(const std::filesystem::path&) override { return Ok{}; }
};

// The save the page sends after an edit: every track of the open job.
std::string save_payload(const Done& done) {
  std::string p = "{\"id\":" + json::to_compact(done.id);
  p += ",\"cues\":" + json::to_compact(done.cues);
  p += ",\"words\":" + json::to_compact(done.words);
  p += ",\"speakers\":" + json::to_compact(done.speakers);
  p += ",\"translations\":" + json::to_compact(done.translations);
  p += '}';
  return p;
}

JobEdits edits_of(const Done& done) {
  return JobEdits{done.cues, done.words, done.speakers, done.translations};
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvek-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("no temp folder");
  const std::filesystem::path data = pattern;

  const Done done = three_hours();
  auto state = testing::make_state(data);
  WindowJobs& jobs = state->window_jobs;
  Entry entry;
  entry.id = done.id;
  entry.path = done.path;
  entry.state = EntryState::Done;
  jobs.job_list = {entry};
  const auto bytes = serialize_done(done);
  if (!bytes) die(bytes.error());
  const auto saved = write_file_atomic(jobs.results_dir / (done.id + ".json"), *bytes);
  if (!saved) die(saved.error());
  const std::string text = *read_file(jobs.results_dir / (done.id + ".json"));
  const std::string payload = save_payload(done);

  std::vector<CommandRow> table = command_table();
  const CommandRow* row = nullptr;
  for (const CommandRow& r : table) {
    if (r.name == "save_job_edits") row = &r;
  }
  if (row == nullptr) die("no save_job_edits row");
  const std::string message = "{\"kind\":\"command\",\"name\":\"save_job_edits\",\"args\":" + payload + "}";

  QuietHost host;
  constexpr int kRounds = 6;
  std::vector<double> sax_ms, open_ms, save_ms, args_ms;
  std::vector<double> open_ratio, save_ratio, args_ratio, call_ratio;
  std::vector<double> open_cpu_ratio, save_cpu_ratio, args_cpu_ratio;
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Timing s = timed([&] {
      NullSax handler;
      if (!nlohmann::json::sax_parse(text, &handler)) die("SAX pass failed");
    });
    const Timing o = timed([&] {
      auto opened = open_job(host, jobs, done.id);
      if (!opened) die(opened.error());
      sink += opened->size();
    });
    JobEdits edits = edits_of(done);  // the copy is not timed: the row moves its arguments in
    const Timing w = timed([&] {
      auto written = save_job_edits(jobs, done.id, std::move(edits));
      if (!written) die(written.error());
    });
    const Timing a = timed([&] {
      auto read = platform::read_bridge_message(message);
      if (!read) die(read.error());
      auto inv = extract_arguments(*row, read->call, state, nullptr);
      if (!inv) die(inv.error());
      sink += inv->values.size();
    });
    if (round == 0) continue;
    sax_ms.push_back(s.wall_ms);
    open_ms.push_back(o.wall_ms);
    save_ms.push_back(w.wall_ms);
    args_ms.push_back(a.wall_ms);
    open_ratio.push_back(o.wall_ms / s.wall_ms);
    save_ratio.push_back(w.wall_ms / s.wall_ms);
    args_ratio.push_back(a.wall_ms / s.wall_ms);
    call_ratio.push_back((a.wall_ms + w.wall_ms) / s.wall_ms);
    open_cpu_ratio.push_back(o.cpu_ms / s.cpu_ms);
    save_cpu_ratio.push_back(w.cpu_ms / s.cpu_ms);
    args_cpu_ratio.push_back(a.cpu_ms / s.cpu_ms);
  }
  if (sink == 0) die("nothing measured");
  std::error_code ec;
  std::filesystem::remove_all(data, ec);

  std::printf("result_commands_file_mb: %.1f\n", static_cast<double>(text.size()) / 1e6);
  std::printf("result_commands_sax_ms: %.0f\n", median(sax_ms));
  std::printf("result_commands_open_job_ms: %.0f\n", median(open_ms));
  std::printf("result_commands_open_job_over_sax_ratio: %.2f\n", median(open_ratio));
  std::printf("result_commands_save_job_edits_ms: %.0f\n", median(save_ms));
  std::printf("result_commands_save_job_edits_over_sax_ratio: %.2f\n", median(save_ratio));
  std::printf("result_commands_save_job_edits_args_ms: %.0f\n", median(args_ms));
  std::printf("result_commands_save_job_edits_args_over_sax_ratio: %.2f\n", median(args_ratio));
  std::printf("result_commands_save_job_edits_call_over_sax_ratio: %.2f\n", median(call_ratio));
  std::printf("result_commands_open_job_over_sax_cpu_ratio: %.2f\n", median(open_cpu_ratio));
  std::printf("result_commands_save_job_edits_over_sax_cpu_ratio: %.2f\n", median(save_cpu_ratio));
  std::printf("result_commands_save_job_edits_args_over_sax_cpu_ratio: %.2f\n", median(args_cpu_ratio));
  return 0;
}
