#pragma once
// Long-file jobs of the cloud client: one part of a long recording goes up as
// an upload file in numbered pieces under a request id, the service is asked
// to start, and the request is polled until the words arrive. Every change of
// what the service knows goes into the part's JobSave and through
// `save_job` at once, so a stopped run resumes where it stopped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "engine/backend/cloud.h"
#include "engine/run_interfaces.h"

namespace orvek {

// ---- constants ------------------------------------------------------------------------

inline constexpr std::uint64_t kJobRenewalAgeSeconds = 82800;  // a created job older than this gets a new id
inline constexpr std::uint64_t kMaxMediaUploadBytes = 536870912;  // a media file sent unchanged: 1 B to 512 MiB
inline constexpr std::uint64_t kMaxWavPartSamples = 10800ull * 16000ull;  // 3 h
inline constexpr std::uint64_t kDefaultPieceBytes = 4194304;
inline constexpr double kUploadShare = 0.35;  // of a part's progress
inline constexpr unsigned kMaxCompletionRounds = 5;
// A service that loses every job (404) or refuses every new id
// (IDEMPOTENCY_CONFLICT) would otherwise make a part start over for ever.
inline constexpr unsigned kMaxRenewalsPerCall = 5;  // a renewal discards what the service held
inline constexpr unsigned kMaxIdConflictsInARow = 5;  // until a job is created
inline constexpr std::size_t kUploadWorkers = 4;
// A piece size from the service that would cut the upload into more pieces
// than this is taken as not given: a size of a few bytes would otherwise mean
// lists of hundreds of millions of piece numbers.
inline constexpr std::uint64_t kMaxUploadPieces = 1000000;

// ---- long-file job --------------------------------------------------------------------

// The cloud client's run_part: the job, then the delete of a job abandoned by
// a cancel after its creation and before its start.
EngineResult<std::vector<Word>> cloud_run_part(const CloudClient& client, const PartRequest& request,
                                               JobSave& job);

// The whole job on the caller's thread. Word times are seconds from the
// part's first sample.
EngineResult<std::vector<Word>> run_long_file_job(const CloudClient& client, const PartRequest& request,
                                                  JobSave& job);

// True: created (and saved). False: the service takes no long-file jobs.
EngineResult<bool> create_cloud_job(const CloudClient& client, const PartRequest& request, JobSave& job);

// A new id keeping the upload; a job not started whose upload is not intact is
// cleared instead. Saves.
void renew_request_id(const PartRequest& request, JobSave& job);

// Deletes a temporary upload (only inside the request's uploads folder),
// clears the JobSave and saves it.
void reset_job_save(const PartRequest& request, JobSave& job);

// `upload` present, readable as a regular file of exactly `bytes` bytes, `bytes` not 0.
bool upload_intact(const JobSave& job);

EngineError no_upload_file_error();

// {"backend":"turbo","bytes":N,"request_id":"...","speakers":B,"timestamps":"word"}
std::string create_job_body(const CloudClient& client, const JobSave& job);

http::Request build_create_job_request(const CloudClient& client, const std::string& body);
http::Request build_get_job_request(const CloudClient& client, std::string_view request_id);
http::Request build_complete_request(const CloudClient& client, std::string_view request_id);
http::Request build_delete_job_request(const CloudClient& client, std::string_view request_id);
std::string poll_url(const CloudClient& client, std::string_view request_id);

// Sends the request once and drops the outcome; the body of a detached thread.
void detached_request_body(const std::shared_ptr<const http::Client>& http, const http::Request& request);

// "m:ss" up to 59:59, then "h:mm:ss"; rounded half away from zero, negatives as 0.
std::string clock_text(double seconds);

// ---- part uploads ---------------------------------------------------------------------

struct UploadStop {
  enum class Kind : std::uint8_t {
    Failed,        // `error` ends the job
    JobGone,       // 404 or IDEMPOTENCY_CONFLICT on a piece: a new id and start over
    UploadClosed,  // 409 UPLOAD_CLOSED: treated as started and polled
  };
  Kind kind = Kind::Failed;
  std::optional<EngineError> error;

  static UploadStop failed(EngineError e) { return UploadStop{Kind::Failed, std::move(e)}; }
  static UploadStop job_gone() { return UploadStop{Kind::JobGone, std::nullopt}; }
  static UploadStop upload_closed() { return UploadStop{Kind::UploadClosed, std::nullopt}; }
};

struct UploadPhaseResult {
  std::optional<UploadStop> stop;  // the first stop recorded
  std::uint64_t accepted = 0;      // pieces the service accepted in this phase
  std::uint64_t sent = 0;          // the sent counter at the end
};

// Memory straight from the system, returned to it when freed: the heap's
// per-thread arenas would otherwise keep the freed pieces of every worker and
// request thread resident, phase after phase.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

// One piece of an upload, read once and resent from memory.
using PieceBytes = std::vector<char, PageAllocator<char>>;

// One phase's state, lent to its workers, which are joined before the phase ends.
struct UploadShared {
  std::mutex queue_mutex;
  std::vector<std::uint64_t> queue;  // taken from the end: ascending order
  std::atomic<bool> stop_flag{false};
  std::mutex stop_mutex;
  std::optional<UploadStop> stop;
  std::mutex message_mutex;
  std::optional<std::string> wait_message;
  // Shared with piece requests that may outlive the phase.
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> accepted{0};
};

// The body of one piece request: counts every byte it hands out, in its
// attempt counter and in the phase's sent counter. Owns what it touches, so a
// request abandoned at a stop or cancel may go on reading after the phase.
class UploadProgressReader final : public http::BodyReader {
 public:
  UploadProgressReader(std::shared_ptr<const PieceBytes> piece,
                       std::shared_ptr<std::atomic<std::uint64_t>> attempt,
                       std::shared_ptr<std::atomic<std::uint64_t>> sent)
      : piece_(std::move(piece)), attempt_(std::move(attempt)), sent_(std::move(sent)) {}

  // Copies from the read position on; 0 at the end.
  Result<std::size_t, std::string> read(std::span<char> buffer) override;
  std::size_t position() const { return position_; }

 private:
  std::shared_ptr<const PieceBytes> piece_;
  std::shared_ptr<std::atomic<std::uint64_t>> attempt_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  std::size_t position_ = 0;
};

// Sends the missing pieces with four workers while this thread reports
// progress; returns once every worker has ended.
UploadPhaseResult upload_missing_parts(const CloudClient& client, const PartRequest& request,
                                       const JobSave& job, std::uint64_t piece_size,
                                       std::vector<std::uint64_t> missing, std::uint64_t already_sent);

void upload_part_worker(UploadShared& shared, const CloudClient& client, const JobSave& job,
                        std::uint64_t piece_size, const CancelFlag& cancel);

// Keeps the first stop; always sets the stop flag.
void store_upload_stop(UploadShared& shared, UploadStop stop);

bool upload_cancel_check(const CancelFlag& cancel, const std::atomic<bool>& stop_flag);

// Pieces of `bytes` bytes in pieces of `piece_size` (rounded up), and the
// length of piece n (0 beyond the last).
std::uint64_t piece_count(std::uint64_t bytes, std::uint64_t piece_size);
std::uint64_t piece_length(std::uint64_t bytes, std::uint64_t piece_size, std::uint64_t n);

struct MissingPartsState {
  std::vector<std::uint64_t> received;         // pieces the service holds
  std::vector<std::uint64_t> service_missing;  // the "missing" of the last UPLOAD_INCOMPLETE
  std::uint64_t next = 0;
  std::uint64_t piece_count = 0;
  bool ordered = false;  // both lists sorted, for the lookups
};

// The next piece not received, or received but listed as missing; moves past it.
std::optional<std::uint64_t> next_missing_part(MissingPartsState& state);

// The bytes of the received pieces that the service does not list as missing
// (each piece once; numbers beyond the last piece add nothing).
std::uint64_t already_sent_bytes(const MissingPartsState& state, std::uint64_t bytes, std::uint64_t piece_size);

// The non-negative integers within 64 bits of a JSON list, in order; a value
// that is not a list gives none.
std::vector<std::uint64_t> json_u64_list(const json::Value& list);

// "less than a minute left", "about {} min left", "about {:.1} h left".
std::string time_left_text(double seconds);

}  // namespace orvek
