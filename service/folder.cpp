#include "service/folder.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/writers.h"

namespace orvek {

namespace fsys = std::filesystem;

// Jobs that ended while the queue watched their id, kept until the tracking
// pass has written their files. Filled on the thread that ends a job.
struct FolderQueue::Ended {
  std::mutex mutex;
  std::set<std::string> watched;
  std::map<std::string, JobStatus> jobs;

  void watch(const std::string& id) {
    std::lock_guard lock(mutex);
    watched.insert(id);
  }
  void forget(const std::string& id) {
    std::lock_guard lock(mutex);
    watched.erase(id);
    jobs.erase(id);
  }
  void record(const JobView& view, const std::shared_ptr<const RunResult>& result) {
    std::lock_guard lock(mutex);
    if (watched.count(view.id) != 0) jobs[view.id] = JobStatus{view, result};
  }
  std::optional<JobStatus> find(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = jobs.find(id);
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  }
};

struct FolderQueue::Answers {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::uint64_t, std::optional<std::size_t>> outcomes;

  void answer(std::uint64_t order, std::optional<std::size_t> first_unreadable) {
    {
      std::lock_guard lock(mutex);
      outcomes[order] = first_unreadable;
    }
    answered.notify_all();
  }
};

namespace {

struct FileName {
  std::string id;
  std::optional<std::string> extension;  // none: no "." past the first character
};

FileName split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The entries of a folder, in listing order; none when it cannot be listed.
std::optional<std::vector<fsys::path>> list_folder(const fsys::path& folder) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fsys::path> paths;
  for (const fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    paths.push_back(it->path());
  }
  return paths;
}

void remove_quietly(const fsys::path& path) {
  std::error_code ec;
  fsys::remove(path, ec);
}

enum class ReadFailure : std::uint8_t { Unreadable, TooLarge };

// A request file or saved copy: regular files only (a FIFO would block the
// thread, a link to a device reports size 0), never more than the limit.
Result<std::string, ReadFailure> read_request_file(const fsys::path& path) {
  auto bytes = read_file_at_most(path, kMaxRequestFileBytes);
  if (!bytes) return fail(bytes.error().too_large ? ReadFailure::TooLarge : ReadFailure::Unreadable);
  return std::move(bytes).value();
}

// The request in a file: not JSON, or not a request, is Unreadable too.
Result<NewJob, ReadFailure> read_request(const fsys::path& path) {
  auto bytes = read_request_file(path);
  if (!bytes) return fail(bytes.error());
  auto job = parse_new_job(*bytes);
  if (!job) return fail(ReadFailure::Unreadable);
  return std::move(job).value();
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool is_request_id(std::string_view id) {
  return id.size() >= 8 && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_id_char);
}

JobView failed_view(const std::string& id, std::string error) {
  JobView view;
  view.id = id;
  view.state = JobState::Failed;
  view.progress = 0.0;
  view.message = "Failed";
  view.error = std::move(error);
  view.phase = JobPhase::Preparing;
  return view;
}

Status<std::string> write_via_tmp(const fsys::path& destination, std::string_view bytes) {
  AtomicWriteOptions options;
  options.keep_temp_on_failure = true;
  return write_file_atomic(destination, temp_file_name(destination), bytes, options);
}

std::vector<fsys::path> queue_folders(const fsys::path& base) {
  return {base, base / "inbox", base / "out", base / "active"};
}

std::optional<std::string> unsound_queue_folder(const fsys::path& base) {
  for (const fsys::path& folder : queue_folders(base)) {
    struct stat st {};
    // A folder that is gone is only skipped; a link could lead anywhere.
    if (::lstat(folder.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return "the folder queue is stopped: " + display_path(folder) + " is " +
           (S_ISLNK(st.st_mode) ? "a link" : "not a folder") + "; nothing in it is read, moved or deleted";
  }
  return std::nullopt;
}

FolderQueue::FolderQueue(ServiceState state, fsys::path base, FolderCheck check)
    : state_(std::move(state)),
      base_(std::move(base)),
      check_(std::move(check)),
      ended_(std::make_shared<Ended>()),
      answers_(std::make_shared<Answers>()) {
  std::weak_ptr<Ended> mailbox = ended_;
  state_.job_table->add_end_observer(
      [mailbox](const JobView& view, const std::shared_ptr<const RunResult>& result) {
        if (auto ended = mailbox.lock()) ended->record(view, result);
      });
}

bool FolderQueue::may_run() {
  if (stopped_) return false;
  if (check_ && !check_()) {
    stopped_ = true;
    return false;
  }
  if (auto unsound = unsound_queue_folder(base_)) {
    std::fprintf(stderr, "%s\n", unsound->c_str());
    std::fflush(stderr);
    stopped_ = true;
    return false;
  }
  return true;
}

void FolderQueue::recover() {
  if (!may_run()) return;
  const auto entries = list_folder(active());
  if (!entries) return;
  const std::uint64_t from = next_check_;
  for (const fsys::path& path : *entries) {
    const std::string name = path.filename().native();
    const FileName parts = split_name(name);
    if (parts.id.empty() || !is_valid_utf8(name)) continue;
    if (parts.extension != "json" || !is_request_id(parts.id)) {
      remove_quietly(path);
      continue;
    }
    auto job = read_request(path);
    if (!job) {
      remove_quietly(path);
      refuse(parts.id, std::string(kUnreadableCopyText));
      continue;
    }
    if (auto refusal = media_count_refusal(*job)) {
      remove_quietly(path);
      refuse(parts.id, std::move(*refusal));
      continue;
    }
    start_check(Checking{parts.id, std::move(job).value(), std::string(), true, path});
  }
  wait_for_checks(from);
  decide_checked();
}

void FolderQueue::release_dropped(const std::string& id) {
  // A tracked job that has left the table frees its id: a new request
  // under it replaces the old one, whose end must not be taken for it.
  if (is_tracked(id) && !job_status(state_, id)) {
    (void)track_one(id, tracked_[id]);  // the old job's files first
    stop_tracking(id);
  }
}

void FolderQueue::start_check(Checking request) {
  const std::uint64_t order = next_check_++;
  const NewJob job = request.job;
  checking_ids_.insert(request.id);
  checking_.emplace(order, std::move(request));
  std::weak_ptr<Answers> mailbox = answers_;
  check_job_media(state_, job, [mailbox, order](std::optional<std::size_t> first_unreadable) {
    if (auto answers = mailbox.lock()) answers->answer(order, first_unreadable);
  });
}

void FolderQueue::wait_for_checks(std::uint64_t from) {
  std::vector<std::uint64_t> begun;
  for (auto it = checking_.lower_bound(from); it != checking_.end(); ++it) begun.push_back(it->first);
  if (begun.empty()) return;
  std::unique_lock lock(answers_->mutex);
  answers_->answered.wait_for(lock, kMediaCheckWait, [&] {
    return std::all_of(begun.begin(), begun.end(),
                       [&](std::uint64_t order) { return answers_->outcomes.count(order) != 0; });
  });
}

void FolderQueue::decide_checked() {
  std::map<std::uint64_t, std::optional<std::size_t>> outcomes;
  {
    std::lock_guard lock(answers_->mutex);
    outcomes.swap(answers_->outcomes);
  }
  for (const auto& [order, first_unreadable] : outcomes) {
    auto it = checking_.find(order);
    if (it == checking_.end()) continue;
    const Checking request = std::move(it->second);
    checking_.erase(it);
    checking_ids_.erase(request.id);
    decide(request, first_unreadable);
  }
}

void FolderQueue::decide(const Checking& request, std::optional<std::size_t> first_unreadable) {
  const std::string& id = request.id;
  if (request.recovered) {
    auto submitted = first_unreadable ? Result<JobView, std::string>(
                                            fail(unreadable_media_text(request.job.media[*first_unreadable].path)))
                                      : submit(id, request.job);
    if (!submitted.ok()) {
      remove_quietly(request.file);
      refuse(id, std::move(submitted).error());
      return;
    }
    accept(id, *submitted);
    return;
  }

  // A request file that went while its media were checked leaves no trace,
  // as one gone before it was read.
  struct stat st {};
  if (::lstat(request.file.c_str(), &st) != 0) {
    failure_counts_.erase(id);
    return;
  }
  release_dropped(id);
  std::optional<JobView> accepted;
  std::optional<std::string> refusal;
  if (first_unreadable) {
    refusal = unreadable_media_text(request.job.media[*first_unreadable].path);
  } else if (auto submitted = submit(id, request.job); submitted.ok()) {
    (void)write_via_tmp(active() / (id + ".json"), request.copy);
    accepted = std::move(submitted).value();
  } else {
    refusal = std::move(submitted).error();
  }
  failure_counts_.erase(id);
  remove_quietly(request.file);
  if (accepted) {
    accept(id, *accepted);
  } else {
    refuse(id, std::move(*refusal));
  }
}

Result<JobView, std::string> FolderQueue::submit(const std::string& id, const NewJob& job) {
  // Watched before it is entered: the job may end before enter_job returns.
  const bool was_tracked = is_tracked(id);
  if (!was_tracked) ended_->watch(id);
  auto submitted = enter_job(state_, id, job);
  if (!submitted && !was_tracked) ended_->forget(id);
  return submitted;
}

void FolderQueue::accept(const std::string& id, const JobView& view) {
  (void)write_via_tmp(out() / (id + ".status.json"), status_json(view));
  tracked_[id] = Tracked{};
}

void FolderQueue::refuse(const std::string& id, std::string text) {
  // The status file of a job the folder still tracks belongs to that job: a
  // refused copy of its request must not make its panel see it as failed.
  if (is_tracked(id)) return;
  (void)write_via_tmp(out() / (id + ".status.json"), status_json(failed_view(id, std::move(text))));
}

void FolderQueue::stop_tracking(const std::string& id) {
  remove_quietly(active() / (id + ".json"));
  ended_->forget(id);
  tracked_.erase(id);
}

void FolderQueue::tick(Clock::time_point now) {
  if (!may_run()) return;
  inbox_pass(now);
  tracking_pass();
  sweep(now);
}

void FolderQueue::inbox_pass(Clock::time_point now) {
  decide_checked();
  auto entries = list_folder(inbox());
  if (!entries) return;
  std::vector<fsys::path>& paths = *entries;
  std::stable_partition(paths.begin(), paths.end(), [](const fsys::path& p) {
    return split_name(p.filename().native()).extension != "cancel";
  });

  // Counts of requests that are gone must not count against a new request
  // that comes later under the same id.
  std::set<std::string> listed;
  for (const fsys::path& p : paths) {
    const FileName parts = split_name(p.filename().native());
    if (parts.extension == "json") listed.insert(parts.id);
  }
  std::erase_if(failure_counts_, [&](const auto& item) { return listed.count(item.first) == 0; });

  std::set<std::string> waiting;  // requests left for a later read
  const std::uint64_t from = next_check_;
  bool decided = false;
  for (const fsys::path& path : paths) {
    const std::string name = path.filename().native();
    const FileName parts = split_name(name);
    if (parts.id.empty() || !parts.extension || !is_valid_utf8(name)) continue;
    if (*parts.extension != "json" && *parts.extension != "cancel") continue;
    const std::string& id = parts.id;
    if (!is_request_id(id)) {
      remove_quietly(path);
      continue;
    }

    if (*parts.extension == "cancel") {
      // The requests come first: those whose media answer in time are
      // decided before any cancel, so a request and its cancel dropped
      // together are entered, then cancelled.
      if (!decided) {
        decided = true;
        wait_for_checks(from);
        decide_checked();
      }
      // Its request is still being read or checked: cancel once it has been
      // decided.
      if (waiting.count(id) != 0 || checking_ids_.count(id) != 0) continue;
      cancel_job(state_, id);
      remove_quietly(path);
      continue;
    }

    // Read already; its media check has not answered yet.
    if (checking_ids_.count(id) != 0) continue;

    std::optional<std::string> refusal;
    // A FIFO, a device or a folder (or a link to one) is no request, and its
    // time says nothing about when a panel left it.
    struct stat st {};
    const bool not_a_file = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    const auto age = file_age(path, now, true);
    if (not_a_file) {
      refusal = std::string(kNotAFileText) + display_path(path);
    } else if (age && *age > kStaleRequestAge) {
      refusal = std::string(kStaleRequestText);
    } else {
      auto job = read_request(path);
      if (!job && job.error() == ReadFailure::TooLarge) {
        refusal = std::string(kTooLargeText);
      } else if (!job) {
        std::uint32_t& count = failure_counts_[id];
        ++count;
        if (count < kRequestReadAttempts) {
          waiting.insert(id);
          continue;
        }
        refusal = std::string(kNotJsonText);
      } else if (auto count = media_count_refusal(*job)) {
        release_dropped(id);
        refusal = std::move(*count);
      } else {
        // Decided once the media check answers (decide()); the file stays
        // in the inbox until then.
        const std::string copy = new_job_json(*job);
        start_check(Checking{id, std::move(job).value(), copy, false, path});
        continue;
      }
    }

    failure_counts_.erase(id);
    remove_quietly(path);
    refuse(id, std::move(*refusal));
  }
  if (!decided) {
    wait_for_checks(from);
    decide_checked();
  }
}

bool FolderQueue::track_one(const std::string& id, Tracked& entry) {
  // A job that ended is taken from what the table told us at its end: the
  // history rule may already have dropped it from the table.
  std::optional<JobStatus> status = ended_->find(id);
  if (!status) status = job_status(state_, id);
  if (!status) return true;  // gone from the table: the status file keeps its last text

  const JobView& view = status->view;
  const bool finished = is_finished(view.state);
  const auto give_up = [&](std::string_view what, const std::string& error) {
    if (++entry.failed_writes < kOutputWriteAttempts) return false;
    // Written at most once: a failure here leaves nothing better to do.
    const std::string text = status_json(failed_view(id, std::string(what) + error));
    (void)write_via_tmp(out() / (id + ".status.json"), text);
    return true;
  };

  if (view.state == JobState::Done && status->result && !entry.captions_written) {
    for (const CaptionFormat& format : caption_formats()) {
      if (!format.served) continue;
      const std::string name = id + "." + std::string(format.extension);
      auto written = write_via_tmp(out() / name, format.write(status->result->cues, {}));
      if (!written.ok()) return give_up("the caption files could not be written: ", written.error());
    }
    entry.captions_written = true;
  }

  const std::string text = status_json(view);
  if (text != entry.written) {
    auto written = write_via_tmp(out() / (id + ".status.json"), text);
    if (!written.ok()) return finished && give_up("the status file could not be written: ", written.error());
    entry.written = text;
  }
  return finished;
}

void FolderQueue::tracking_pass() {
  std::vector<std::string> ended;
  for (auto& [id, entry] : tracked_) {
    if (track_one(id, entry)) ended.push_back(id);
  }
  for (const std::string& id : ended) stop_tracking(id);
}

void FolderQueue::sweep(Clock::time_point now) {
  if (now < last_sweep_) {
    // The clock went back: count the interval from here, or sweeps would
    // stop until the clock reaches the old time again.
    last_sweep_ = now;
    return;
  }
  if (now - last_sweep_ <= kSweepInterval) return;
  last_sweep_ = now;
  const auto entries = list_folder(out());
  if (!entries) return;
  for (const fsys::path& path : *entries) {
    const auto age = file_age(path, now, false);
    if (age && *age > kSweptFileAge) remove_quietly(path);
  }
}

void folder_loop(ServiceState state, fsys::path base, FolderCheck check) {
  FolderQueue queue(std::move(state), std::move(base), std::move(check));
  try {
    queue.recover();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "caption-folder: %s\n", e.what());
  }
  while (!queue.stopped()) {
    // One bad tick (out of memory) must not end the queue for good.
    try {
      queue.tick();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "caption-folder: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "caption-folder: unknown failure\n");
    }
    std::this_thread::sleep_for(kFolderTickPause);
  }
}

Status<std::string> start_folder_queue(const ServiceState& state, const fsys::path& base, FolderCheck check) {
  // Checked before anything is made: inside a link nothing may be created.
  for (const fsys::path& folder : queue_folders(base)) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return fail(display_path(folder) + " is " + (S_ISLNK(st.st_mode) ? "a link" : "not a folder"));
    }
    if (auto made = create_folders(folder); !made.ok()) return fail(std::move(made).error());
  }
  ThreadOptions options;
  options.name = "caption-folder";
  options.detached = true;
  auto started = start_thread(
      [state = clone_service_state(state), base, check = std::move(check)] { folder_loop(state, base, check); },
      options);
  if (!started.ok()) return fail("cannot start the folder queue: " + started.error());
  return Ok{};
}

}  // namespace orvek
