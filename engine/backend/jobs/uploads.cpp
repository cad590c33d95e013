// The upload phase of a long-file job: four workers send the missing pieces,
// the run's thread reports megabytes and time left.

#include "engine/backend/jobs/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <new>
#include <thread>

#include "base/fs.h"
#include "base/numtext.h"
#include "base/thread.h"

namespace orvek {
namespace {

using Clock = std::chrono::steady_clock;

// An empty CancelFlag counts as not cancelled, so the flag may be left unset.
bool flag_set(const CancelFlag& cancel) { return cancel && cancel->load(); }

std::string read_error(std::string_view why) { return "cannot read the upload file: " + std::string(why); }

// Reads exactly buffer.size() bytes at `offset`; an error text on failure.
std::optional<std::string> read_at(int fd, PieceBytes& buffer, std::uint64_t offset) {
  std::size_t done = 0;
  // pread may hand back fewer bytes than asked, so `done` moves both the destination and the file
  // offset until the buffer is full.
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal before any byte was read is no error; the same read is repeated with `done`
      // unchanged.
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    // Zero means end of file while bytes are still wanted, as when the file became shorter than
    // `job.bytes`. Without this exit the loop would never end.
    if (n == 0) return std::string("the file ends before the piece does");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Takes the string at error.code from the answer's JSON body. Any other shape gives an empty
// string, which matches none of the codes the worker compares with, so such an answer is judged by
// its status instead.
std::string service_code(const ApiResponse& response) {
  if (response.body.kind() != json::Kind::Object) return {};
  const json::Value* error = response.body.find("error");
  if (error == nullptr || error->kind() != json::Kind::Object) return {};
  const json::Value* code = error->find("code");
  return code != nullptr && code->kind() == json::Kind::String ? code->as_string() : std::string();
}

void set_wait_message(UploadShared& shared, std::string message) {
  std::lock_guard lock(shared.message_mutex);
  shared.wait_message = std::move(message);
}

// Sleeps `units` wait units in steps of at most 0.2 unit; false when the run
// is cancelled or the phase stopped meanwhile.
bool back_off(const UploadShared& shared, const CloudClient& client, const CancelFlag& cancel, double units) {
  const auto deadline = Clock::now() + scale_wait_unit(client.wait_unit(), units);
  const auto step = scale_wait_unit(client.wait_unit(), 0.2);
  for (;;) {
    // Checked before the deadline, so a stop wins even when the wait is zero or already over. The
    // short steps bound how long a stop goes unnoticed to about 0.2 unit.
    if (upload_cancel_check(cancel, shared.stop_flag)) return false;
    const auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

// The request thread of an answered piece lets go of its body a moment
// after the answer; waiting for that keeps a phase at four pieces in memory.
bool released(const std::shared_ptr<PieceBytes>& buffer) {
  // Gives up after 1000 naps of 200 microseconds, at least 0.2 s in all. False makes the worker
  // take a fresh buffer and leave the old one to the request still holding it.
  for (int i = 0; i < 1000; ++i) {
    // A count of one means only the worker's own `buffer` is left; its `bytes` copy from the
    // previous piece has already gone out of scope.
    if (buffer.use_count() == 1) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::string megabytes(std::uint64_t bytes) {
  std::string out;
  // Decimal megabytes, rounded to whole ones: 1,499,999 bytes give 1 and 1,500,000 give 2.
  append_uint(out, saturate_u64(std::round(static_cast<double>(bytes) / 1000000.0)));
  return out;
}

}  // namespace

Result<std::size_t, std::string> UploadProgressReader::read(std::span<char> buffer) {
  const PieceBytes& data = *piece_;
  // `position_` never passes the size, so the subtraction cannot wrap; at the end it gives 0,
  // which ends the body.
  const std::size_t n = std::min(buffer.size(), data.size() - position_);
  if (n == 0) return std::size_t{0};
  std::memcpy(buffer.data(), data.data() + position_, n);
  position_ += n;
  // Both counters grow by the same amount, so a failed attempt can be taken out of the shared
  // total by subtracting its own count.
  attempt_->fetch_add(n);
  sent_->fetch_add(n);
  return n;
}

std::uint64_t piece_count(std::uint64_t bytes, std::uint64_t piece_size) {
  if (piece_size == 0) return 0;
  // Rounds up without adding to `bytes` first, which could overflow. 10 bytes in pieces of 4 give
  // 2 full pieces and one more, so 3.
  return bytes / piece_size + (bytes % piece_size != 0 ? 1 : 0);
}

std::uint64_t piece_length(std::uint64_t bytes, std::uint64_t piece_size, std::uint64_t n) {
  // Compared before multiplying: a number from the service may be huge.
  if (n >= piece_count(bytes, piece_size)) return 0;
  // `n` is below the piece count here, so the offset is below `bytes` and the product cannot
  // overflow. With 10 bytes in pieces of 4, piece 2 starts at 8 and is 2 bytes long.
  const std::uint64_t offset = n * piece_size;
  return std::min(bytes - offset, piece_size);
}

std::optional<std::uint64_t> next_missing_part(MissingPartsState& state) {
  // The service's lists may be long: sorted once, each lookup is a search.
  if (!state.ordered) {
    // The binary searches below need sorted lists. They are sorted on the first call only, so a
    // list changed later needs `ordered` set back to false.
    std::sort(state.received.begin(), state.received.end());
    std::sort(state.service_missing.begin(), state.service_missing.end());
    state.ordered = true;
  }
  const auto holds = [](const std::vector<std::uint64_t>& list, std::uint64_t n) {
    return std::binary_search(list.begin(), list.end(), n);
  };
  while (state.next < state.piece_count) {
    // Advances before the test, so each number is looked at once over all calls. With 4 pieces,
    // received 0, 1, 2 and listed missing 1, the calls give 1, then 3, then nothing.
    const std::uint64_t n = state.next++;
    if (!holds(state.received, n) || holds(state.service_missing, n)) return n;
  }
  return std::nullopt;
}

std::uint64_t already_sent_bytes(const MissingPartsState& state, std::uint64_t bytes, std::uint64_t piece_size) {
  // Works on a copy because the state is const, and removes duplicates so a piece listed twice is
  // counted once.
  std::vector<std::uint64_t> received = state.received;
  std::sort(received.begin(), received.end());
  received.erase(std::unique(received.begin(), received.end()), received.end());
  std::uint64_t sent = 0;
  for (const std::uint64_t r : received) {
    // A linear search, since this list may not have been sorted yet. For 10 bytes in pieces of 4,
    // received 2, 0, 0 and missing 0, only piece 2 counts, giving 2 bytes.
    if (std::find(state.service_missing.begin(), state.service_missing.end(), r) != state.service_missing.end()) {
      continue;
    }
    sent += piece_length(bytes, piece_size, r);
  }
  return sent;
}

std::vector<std::uint64_t> json_u64_list(const json::Value& list) {
  std::vector<std::uint64_t> out;
  if (list.kind() != json::Kind::Array) return out;
  for (const json::Value& v : list.items()) {
    // Entries of another kind are skipped rather than making the whole list fail.
    if (v.kind() == json::Kind::UInt) out.push_back(v.as_uint());
  }
  return out;
}

std::string time_left_text(double seconds) {
  // Written as a negation so that NaN also lands here instead of reaching the rounding below.
  if (!(seconds >= 45.0)) return "less than a minute left";
  std::string out = "about ";
  // Minutes run from 45 s, which rounds to 1, up to just under 5400 s, which rounds to 90; 5400 s
  // itself reads as 1.5 h.
  if (seconds < 5400.0) {
    append_uint(out, std::max<std::uint64_t>(saturate_u64(std::round(seconds / 60.0)), 1));
    return out + " min left";
  }
  // Tenths of hours, halves away from zero (8100 s is 2.3 h).
  const std::uint64_t tenths = saturate_u64(std::round(seconds / 360.0));
  append_uint(out, tenths / 10);
  out.push_back('.');
  append_uint(out, tenths % 10);
  return out + " h left";
}

bool upload_cancel_check(const CancelFlag& cancel, const std::atomic<bool>& stop_flag) {
  return flag_set(cancel) || stop_flag.load();
}

void store_upload_stop(UploadShared& shared, UploadStop stop) {
  {
    std::lock_guard lock(shared.stop_mutex);
    // Several workers may fail at nearly the same time; later stops are dropped. The stop is
    // stored before the flag is raised, so a raised flag implies a recorded reason.
    if (!shared.stop) shared.stop = std::move(stop);
  }
  shared.stop_flag.store(true);
}

void upload_part_worker(UploadShared& shared, const CloudClient& client, const JobSave& job,
                        std::uint64_t piece_size, const CancelFlag& cancel) {
  if (!job.upload) {
    store_upload_stop(shared, UploadStop::failed(no_upload_file_error()));
    return;
  }
  // Regular files only: a FIFO at the path must not hang us.
  auto opened = open_regular_file(*job.upload, O_RDONLY);
  if (!opened) {
    store_upload_stop(shared, UploadStop::failed(EngineError::transcription_failed(read_error(opened.error()))));
    return;
  }
  // Each worker opens the file for itself and closes it on every return path.
  UniqueFd file(opened.value());

  const CancelCheck stopped = [&] { return upload_cancel_check(cancel, shared.stop_flag); };
  // The buffer of the last piece, used again once no request holds it.
  std::shared_ptr<PieceBytes> buffer;
  for (;;) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(shared.queue_mutex);
      // An empty queue is the normal end of a worker. A piece taken off is never put back: this
      // worker retries it until it is accepted or the phase ends.
      if (shared.queue.empty()) return;
      n = shared.queue.back();
      shared.queue.pop_back();
    }
    const std::uint64_t length = piece_length(job.bytes, piece_size, n);

    // Read once; every retry is sent from memory. Shared with the request,
    // which may still read it after this worker has gone (an abandoned one),
    // so a buffer still held elsewhere is never written again.
    try {
      // Reuse avoids a new mapping for each piece; resizing also fits the buffer to a shorter last
      // piece.
      if (buffer && released(buffer)) {
        buffer->resize(static_cast<std::size_t>(length));
      } else {
        buffer = std::make_shared<PieceBytes>(static_cast<std::size_t>(length));
      }
    } catch (const std::bad_alloc&) {
      store_upload_stop(shared, UploadStop::failed(EngineError::transcription_failed(read_error("out of memory"))));
      return;
    }
    if (auto failed = read_at(file.get(), *buffer, n * piece_size)) {
      store_upload_stop(shared, UploadStop::failed(EngineError::transcription_failed(read_error(*failed))));
      return;
    }
    const std::shared_ptr<const PieceBytes> bytes = buffer;

    std::string path = "/jobs/" + job.request_id + "/parts/";
    append_uint(path, n);
    const std::string url = client.speech_url(path);

    // Starts anew for each piece. Only lost connections and Retry verdicts raise it, not waits
    // whose length the verdict sets.
    std::uint64_t attempts = 0;
    for (;;) {
      if (stopped()) return;
      // A new counter per attempt, so that a failure takes back only what this attempt handed out.
      auto attempt = std::make_shared<std::atomic<std::uint64_t>>(0);
      http::Request request("PUT", url);
      request.set_header("content-type", "application/octet-stream");
      // The reader is new for each attempt and starts at the first byte again, while the piece
      // itself is shared and not copied.
      request.body = http::StreamBody{std::make_shared<UploadProgressReader>(bytes, attempt, shared.sent), length,
                                      "application/octet-stream"};
      RequestOutcome outcome = run_request_thread(client, std::move(request), stopped);

      std::string message;
      double wait = 0.0;
      bool accepted = false;
      switch (outcome.kind) {
        case RequestOutcome::Kind::Abandoned:
          // Ends without recording a stop of its own; the caller learns of a cancel from the
          // cancel flag.
          return;
        case RequestOutcome::Kind::Failed:
          store_upload_stop(shared, UploadStop::failed(std::move(*outcome.error)));
          return;
        case RequestOutcome::Kind::TransportFailed:
          // Takes the attempt's bytes back, as the retry counts them again. If 3 MB of a 4 MB
          // piece went out before the break, progress drops by 3 MB.
          shared.sent->fetch_sub(attempt->load());
          message = "No connection to Orvek AI.";
          wait = retry_backoff_units(attempts++);
          break;
        case RequestOutcome::Kind::Answered: {
          const ApiResponse& answer = outcome.response;
          if (http::is_success(answer.status)) {
            shared.accepted.fetch_add(1);
            std::lock_guard lock(shared.message_mutex);
            // The message is shared by the workers, so one accepted piece clears it even if
            // another worker is still backing off.
            shared.wait_message.reset();
            accepted = true;
            // Leaves only the switch; `accepted` is what ends the retry loop further down.
            break;
          }
          shared.sent->fetch_sub(attempt->load());
          const std::string code = service_code(answer);
          // These codes are tested before the general status mapping because they end the phase in
          // their own way. A 409 with any other code goes on to `map_api_status`.
          if (answer.status == 409 && code == "UPLOAD_CLOSED") {
            store_upload_stop(shared, UploadStop::upload_closed());
            return;
          }
          if ((answer.status == 409 && code == "IDEMPOTENCY_CONFLICT") || answer.status == 404) {
            store_upload_stop(shared, UploadStop::job_gone());
            return;
          }
          ApiVerdict verdict = map_api_status(answer);
          switch (verdict.kind) {
            case ApiVerdict::Kind::Retry:
              message = std::move(verdict.message);
              wait = retry_backoff_units(attempts++);
              break;
            case ApiVerdict::Kind::RetryAfter:
              message = std::move(verdict.message);
              wait = verdict.wait_units;
              break;
            case ApiVerdict::Kind::Fail:
              store_upload_stop(shared, UploadStop::failed(verdict.error ? std::move(*verdict.error)
                                                                         : EngineError::transcription_failed(
                                                                               parse_api_error(answer))));
              return;
          }
          break;
        }
      }
      if (accepted) break;  // the next piece
      // Stays visible to the reporting thread through the wait and the next attempt, until some
      // piece is accepted.
      set_wait_message(shared, std::move(message));
      if (!back_off(shared, client, cancel, wait)) return;
    }
  }
}

UploadPhaseResult upload_missing_parts(const CloudClient& client, const PartRequest& request,
                                       const JobSave& job, std::uint64_t piece_size,
                                       std::vector<std::uint64_t> missing, std::uint64_t already_sent) {
  UploadShared shared;
  // Counting starts from what the service already holds, so a resumed upload reports progress from
  // there and not from zero.
  shared.sent->store(already_sent);
  // Reversed because workers take from the end: missing 0, 3, 5 is stored as 5, 3, 0, and piece 0
  // goes first.
  shared.queue.assign(missing.rbegin(), missing.rend());
  const auto start = Clock::now();
  const std::uint64_t s0 = already_sent;
  const std::uint64_t total = job.bytes;

  std::mutex done_mutex;
  std::condition_variable done_changed;
  std::size_t running = 0;

  std::vector<Thread> workers;
  workers.reserve(kUploadWorkers);
  for (std::size_t i = 0; i < kUploadWorkers; ++i) {
    {
      std::lock_guard lock(done_mutex);
      // Counted before the thread starts, so a worker that ends at once cannot decrement first,
      // and the loop below cannot see zero too early.
      ++running;
    }
    // The thread borrows this function's locals by reference, which holds only because every
    // started worker is joined before the return.
    auto started = start_thread(
        [&] {
          upload_part_worker(shared, client, job, piece_size, request.cancel);
          std::lock_guard lock(done_mutex);
          --running;
          done_changed.notify_all();
        },
        ThreadOptions{});
    if (!started) {
      {
        std::lock_guard lock(done_mutex);
        --running;
      }
      // One worker that cannot start fails the whole phase. Those already running see the flag and
      // end, and the loop below still waits for them.
      store_upload_stop(shared, UploadStop::failed(EngineError::transcription_failed(
                                    "the upload could not start: " + started.error())));
      break;
    }
    workers.push_back(std::move(*started));
  }

  const auto interval = scale_wait_unit(client.wait_unit(), 0.3);
  for (;;) {
    {
      std::lock_guard lock(done_mutex);
      if (running == 0) break;
    }
    // Capped because resent bytes may push the counter past the total; `total - sent` below would
    // otherwise wrap.
    const std::uint64_t sent = std::min(shared.sent->load(), total);
    const double fraction = total > 0 ? kUploadShare * static_cast<double>(sent) / static_cast<double>(total) : 0.0;
    std::optional<std::string> waiting;
    {
      std::lock_guard lock(shared.message_mutex);
      // Copied under the lock so that no worker is held up while the progress callback runs.
      waiting = shared.wait_message;
    }
    Progress report;
    report.progress = fraction;
    report.resumable = true;
    report.started = false;
    if (waiting) {
      report.message = *waiting + " Trying again shortly";
      report.phase = JobPhase::Waiting;
    } else {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // Only bytes of this phase count towards the rate. Resumed at 40 MB and now at 60 of 100 MB
      // after 10 s, it is 2 MB/s, leaving 20 s. The floor of 0.1 s avoids dividing by zero, and a
      // counter fallen below the start gives 0.
      const double rate = static_cast<double>(sent > s0 ? sent - s0 : 0) / std::max(elapsed, 0.1);
      report.message = "Uploading " + megabytes(sent) + " of " + megabytes(total) + " MB";
      // No estimate in the first three seconds or while nothing has moved, where the rate would
      // mean little or divide by zero.
      if (rate > 0.0 && elapsed > 3.0) {
        const double eta = static_cast<double>(total - sent) / rate;
        report.eta_seconds = eta;
        report.message += " · " + time_left_text(eta);
      }
      report.phase = JobPhase::Uploading;
    }
    if (request.progress) request.progress(report);
    std::unique_lock lock(done_mutex);
    // Wakes early when the last worker ends, so a finished phase does not sit out the interval.
    done_changed.wait_for(lock, interval, [&] { return running == 0; });
  }
  // `running` reaches zero while a thread is still leaving its lambda; the join makes sure none
  // touches the mutex or `shared` after they are destroyed.
  for (Thread& t : workers) t.join();

  UploadPhaseResult result;
  {
    std::lock_guard lock(shared.stop_mutex);
    // An empty stop does not prove that every piece went up: a cancel also ends the workers
    // without one, so the caller has to check the cancel flag as well.
    result.stop = std::move(shared.stop);
  }
  result.accepted = shared.accepted.load();
  result.sent = shared.sent->load();
  return result;
}

}  // namespace orvek
