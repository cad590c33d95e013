#pragma once
// The folder request queue: editor panels drop request files named after a
// job id into `inbox`; the queue submits them to the service's job table,
// keeps a normalised copy in `active` until the job ends (so a restart runs
// it again), and writes each job's status and, once done, its captions into
// `out`. One thread, "caption-folder", polls the folders; the media paths a
// request names are checked on the service's checker threads, so a stalled
// share holds back no other request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/records.h"
#include "service/service.h"

namespace orvek {

inline constexpr std::chrono::milliseconds kFolderTickPause{400};
inline constexpr std::chrono::seconds kStaleRequestAge{60};
inline constexpr std::uint32_t kRequestReadAttempts = 5;
inline constexpr std::chrono::seconds kSweepInterval{600};
inline constexpr std::chrono::seconds kSweptFileAge{86400};
// Largest request file (and saved copy) that is read; anything longer is
// refused without being read whole.
inline constexpr std::size_t kMaxRequestFileBytes = 2097152;
// Tries at writing a finished job's files before it is given up as failed.
inline constexpr std::uint32_t kOutputWriteAttempts = 5;
// How long a pass waits for the media checks it began before it goes on. A
// check still waiting then (a stalled network share) is decided in the
// first pass after it answers; it holds back no other request.
inline constexpr std::chrono::seconds kMediaCheckWait{2};

inline constexpr std::string_view kStaleRequestText =
    "This request was left while Orvek Lumetra was closed, and its panel stopped waiting for it. "
    "Nothing was transcribed or charged; start it again from the panel.";
inline constexpr std::string_view kUnreadableCopyText = "the saved request could not be read";
inline constexpr std::string_view kNotJsonText = "the request file is not valid JSON";
inline constexpr std::string_view kTooLargeText = "the request file is larger than 2,097,152 bytes";
// Followed by the request file's path: a FIFO, a device or a folder there.
inline constexpr std::string_view kNotAFileText = "not a readable file: ";

// Asked before every pass; false stops the queue for good (the data folder
// it works in is no longer the one this process owns).
using FolderCheck = std::function<bool()>;

// The queue's folders: `base` and its `inbox`, `out` and `active`.
std::vector<std::filesystem::path> queue_folders(const std::filesystem::path& base);

// The first of the queue's folders that exists but is not a real folder (a
// symbolic link or a file), as a line for standard error; none when sound.
std::optional<std::string> unsound_queue_folder(const std::filesystem::path& base);

// 8 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_request_id(std::string_view id);

// The view written for a request that does not become a job.
JobView failed_view(const std::string& id, std::string error);

// Writes `bytes` to `destination` with its last extension replaced by "tmp"
// (".tmp" added when it has none), then renames that over `destination`. A
// temporary file whose rename failed is left in place; no folders are made.
Status<std::string> write_via_tmp(const std::filesystem::path& destination, std::string_view bytes);

// Creates `base` and its `inbox`, `out` and `active` folders (a link or a
// file at one of them fails), then starts the thread "caption-folder"
// running `folder_loop`. Never joined.
Status<std::string> start_folder_queue(const ServiceState& state, const std::filesystem::path& base,
                                       FolderCheck check = nullptr);

// The thread body: start-up recovery, then a tick every 400 ms, until the
// queue stops.
void folder_loop(ServiceState state, std::filesystem::path base, FolderCheck check = nullptr);

// The queue's state and passes. `folder_loop` drives one; tests drive one a
// tick at a time. Not thread-safe: one caller at a time.
class FolderQueue {
 public:
  using Clock = std::chrono::system_clock;

  // Registers with the job table to be told of job ends, so a finished
  // folder job is seen even when the history rule drops it before a tick.
  FolderQueue(ServiceState state, std::filesystem::path base, FolderCheck check = nullptr);

  // Submits the copies left in `active` again under their ids. Once, before
  // the first tick.
  void recover();
  // The inbox pass, the tracking pass and, when due, the sweep of `out`.
  void tick(Clock::time_point now);
  void tick() { tick(Clock::now()); }

  // Set for good when the check fails or one of the folders is a link or a
  // file: nothing in them is read, moved or deleted after that.
  bool stopped() const { return stopped_; }

  bool is_tracked(const std::string& id) const { return tracked_.count(id) != 0; }

  // Where jobs end up, filled by the job table's end observer.
  struct Ended;
  // Where media checks answer, filled on the checker's threads.
  struct Answers;

 private:
  struct Tracked {
    std::string written;  // status text whose file is in place
    bool captions_written = false;
    std::uint32_t failed_writes = 0;  // of a finished job's files
  };
  // False (and stopped) when the queue must not touch its folders.
  bool may_run();
  void inbox_pass(Clock::time_point now);
  void tracking_pass();
  void sweep(Clock::time_point now);

  // False when the job's files are not all in place yet.
  bool track_one(const std::string& id, Tracked& entry);
  // enter_job with the id watched for its end (unless already tracked).
  Result<JobView, std::string> submit(const std::string& id, const NewJob& job);
  void accept(const std::string& id, const JobView& view);
  void refuse(const std::string& id, std::string text);
  void stop_tracking(const std::string& id);

  // A request read and waiting for its media check.
  struct Checking {
    std::string id;
    NewJob job;
    std::string copy;      // its normalised text, for `active`
    bool recovered = false;  // a saved copy from `active`, else an inbox file
    std::filesystem::path file;
  };
  void start_check(Checking request);
  // Before a new request under `id` is decided: lets go of a tracked job
  // of that id that has left the table.
  void release_dropped(const std::string& id);
  // Waits until the checks begun at `from` or later have answered, at most
  // kMediaCheckWait.
  void wait_for_checks(std::uint64_t from);
  // Decides every request whose check has answered, in the order read.
  void decide_checked();
  void decide(const Checking& request, std::optional<std::size_t> first_unreadable);

  std::filesystem::path inbox() const { return base_ / "inbox"; }
  std::filesystem::path active() const { return base_ / "active"; }
  std::filesystem::path out() const { return base_ / "out"; }

  ServiceState state_;
  std::filesystem::path base_;
  FolderCheck check_;
  bool stopped_ = false;
  std::shared_ptr<Ended> ended_;
  std::map<std::string, Tracked> tracked_;
  std::map<std::string, std::uint32_t> failure_counts_;
  std::shared_ptr<Answers> answers_;
  std::map<std::uint64_t, Checking> checking_;  // by the order begun
  std::set<std::string> checking_ids_;
  std::uint64_t next_check_ = 0;
  Clock::time_point last_sweep_{};
};

}  // namespace orvek
