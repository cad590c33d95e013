#pragma once
// The local job service: a token-protected HTTP/1.1 service on 127.0.0.1 for
// editor panels, its job table and its single job worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/jobs.h"
#include "service/media_check.h"
#include "service/records.h"

namespace orvek {

// The async runtime the service runs on: `threads` worker threads, each
// running its own event loop (one shared loop spent most of its time on
// locking), and the threads that check media paths for its services. The
// application makes one at start-up and never destroys it; destroying it
// stops the loops, joins their threads and stops the checks (tests).
class ServiceRuntime {
 public:
  static Result<std::shared_ptr<ServiceRuntime>, std::string> start(std::size_t threads = 2);
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit ServiceRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Limits of the connections. Any local process can connect, token or not,
// so what a connection may hold is bounded by time and by count: a process
// that opens connections and sends nothing must not keep the panels out.
struct ServiceLimits {
  // A new connection must have sent its first request head within this
  // time, counted from the accept. Panels send their request as soon as they
  // connect; a connection that stays silent, or trickles a head, is cut long
  // before the idle or request limits would end it. The body is not bound by
  // it: a slow upload has the whole request time.
  std::chrono::milliseconds first_request_timeout{std::chrono::seconds(5)};
  // Reading one whole request, headers and body, from its first byte.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
  // Waiting for the next request on a kept-alive connection: a panel that
  // polls a job keeps its connection between polls.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // Writing one answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // After an answer that closes the connection, unread request bytes are
  // drained this long so the client gets the answer, not a reset.
  std::chrono::milliseconds linger_timeout{std::chrono::seconds(2)};
  // Pause before accepting again after a failed accept (out of descriptors).
  std::chrono::milliseconds accept_retry_pause{std::chrono::milliseconds(50)};
  std::size_t max_header_bytes = 64 * 1024;
  // Open connections, so local clients cannot take every descriptor of the
  // process. A connection that arrives at the cap is served: the one that
  // has waited longest without a request (since its accept or its last
  // answer; bytes of a head the service has not yet read in whole do not
  // count as a request) is closed for it. A request on a connection closed
  // for another never runs: its client sees the close without an answer
  // and may send it again. A connection whose request head has been read,
  // whose request runs or whose answer is being sent or drained is never
  // closed for another, and a request that runs always has its answer
  // written unless the client goes first or stops reading past the write
  // limit. When every open connection is such, the new one is closed.
  std::size_t max_connections = 256;
};

inline constexpr std::size_t kMaxRequestBody = 2097152;

struct ServiceOptions {
  std::optional<std::filesystem::path> work_dir;  // handed to every run
  JobFinishedHook on_finish;                      // empty: none
  ServiceLimits limits;
};

// The shared state of one running service. Copies share the job table; the
// token, version, mode and work folder never change after start.
struct ServiceState {
  std::optional<std::filesystem::path> work_dir;
  JobFinishedHook on_finish;
  std::shared_ptr<const std::string> token;
  std::string version;
  std::shared_ptr<const std::string> mode;  // as given at start
  std::shared_ptr<JobTable> job_table;
  std::shared_ptr<MediaChecker> media_checker;  // the runtime's
};

inline ServiceState clone_service_state(const ServiceState& state) { return state; }

struct ServiceListener;

struct ServiceHandle {
  std::string token;
  ServiceState state;
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::shared_ptr<ServiceListener> listener;
};

// Binds 127.0.0.1:`port` (0: any free port), starts the worker thread
// "caption-jobs" and starts serving on the runtime. A bind failure or a
// worker that cannot start returns the OS error, and nothing listens. Runs
// until the process ends.
Result<ServiceHandle, std::string> start_service(ServiceRuntime& runtime, std::uint16_t port,
                                                 std::string version, std::string mode,
                                                 BackendProvider provider, ServiceOptions options);

// Closes the service's listening socket and waits until it is closed: no new
// connection is taken after this returns. The runtime must still run. For a
// start that cannot finish (service.json not written); the job worker stays,
// idle.
void stop_listening(ServiceHandle& handle);

// 32 bytes from the system's random source as 64 lowercase hex digits. If
// the source fails (and a second one too) the program stops: a guessable
// token would open the service to every local process.
std::string random_hex();

// The job table operations on a service's state. `submit_job` may wait on
// the file system; the routes and the folder queue check the media through
// the state's checker and then enter the job.
Result<JobView, std::string> submit_job(const ServiceState& state, const std::string& id, const NewJob& job);
Result<JobView, std::string> enter_job(const ServiceState& state, const std::string& id, const NewJob& job);
// Checks the job's media paths in order on the checker's threads.
void check_job_media(const ServiceState& state, const NewJob& job, MediaChecker::Done done);
void cancel_job(const ServiceState& state, std::string_view id);
std::optional<JobStatus> job_status(const ServiceState& state, std::string_view id);

}  // namespace orvek
