#pragma once
// The cloud speech client ("Orvek AI"): its settings, the base URL rule and
// redirect policy, credentials on every request, request ids, the request
// thread with the one retry loop, the answer records and short-file
// transcription. Long-file jobs live in engine/backend/jobs, translation in
// engine/backend/translate; both build on this file.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/version.h"
#include "engine/cues.h"
#include "engine/run_interfaces.h"

namespace orvek {

// ---- credentials from the account -------------------------------------------------

// The signed-in user's token source, made by the account code. Called before
// every cloud request from any thread; it serialises concurrent calls itself.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A current access token, or an error text (shown after "you are signed out: ").
  virtual Result<std::string, std::string> access_token() = 0;
};

// ---- settings and client ------------------------------------------------------------

inline const std::string kCloudUserAgent = "orvek-captions/" + std::string(kVersion);

struct CloudConfig {
  std::string base_url;
  std::string api_key;  // empty when signed in
  std::string model;    // "turbo", "standard" or any text, passed on unchanged
  std::optional<std::string> fallback_model;
  std::chrono::milliseconds timeout{std::chrono::seconds(600)};
  std::shared_ptr<TokenProvider> token_provider;  // null: not signed in
  bool speakers = false;
};

// The official API host (a build setting) and "https://" + that host.
std::string_view official_api_host();
std::string official_api_base_url();

CloudConfig default_cloud_config(std::shared_ptr<TokenProvider> token_provider);

// The lower-case host of an acceptable base URL, or the Message
// "the API base URL must be {official} (or http://127.0.0.1 / http://localhost for local testing)".
EngineResult<std::string> check_api_base_url(std::string_view base_url);

// The redirect policy: follow only to `api_host`, while fewer than 5 URLs
// were requested, and from a secure base only to https.
bool follow_api_redirect(std::string_view target_url, std::size_t urls_requested,
                         std::string_view api_host, bool secure);

// "captions_{unix ns}_{pid}_{counter}"; the counter is process-wide.
std::string new_request_id();

struct ApiResponse {
  std::optional<std::uint64_t> retry_after;  // seconds, from "retry-after"
  json::Value body;                          // null when empty, unreadable or not JSON
  std::uint16_t status = 0;
  // A body arrived but was cut off or is not JSON (a proxy's or portal's
  // page); an empty body is not unreadable.
  bool body_unreadable = false;
};

struct RequestOutcome {
  enum class Kind : std::uint8_t {
    Answered,         // any status; `response`
    TransportFailed,  // no answer; `error_text`
    Abandoned,        // the cancel check answered true while waiting
    Failed,           // the request thread ended without an answer, not cancelled; `error`
  };
  Kind kind = Kind::Abandoned;
  ApiResponse response;
  std::string error_text;
  std::optional<EngineError> error;

  static RequestOutcome answered(ApiResponse r);
  static RequestOutcome transport_failed(std::string text);
  static RequestOutcome abandoned();
  static RequestOutcome failed(EngineError e);
};

// The body of a request thread (tests may replace it).
using RequestThreadBody = std::function<RequestOutcome(const http::Client&, const http::Request&)>;

struct CloudTestOptions;

class CloudClient final : public TranscriptionBackend, public LongFileJobs {
 public:
  const CloudConfig& config() const { return config_; }
  // Every retry wait is a count of this unit (1 s).
  std::chrono::nanoseconds wait_unit() const { return wait_unit_; }
  // Shared with request threads that may outlive the client.
  const std::shared_ptr<const http::Client>& http() const { return http_; }
  bool delete_on_cancel() const { return delete_on_cancel_; }
  const std::string& api_host() const { return api_host_; }
  bool secure() const { return secure_; }
  const std::string& official_base_url() const { return official_base_url_; }
  // Empty except in clients made by make_cloud_client_for_tests.
  const RequestThreadBody& thread_body_for_tests() const { return thread_body_for_tests_; }

  // The checked base URL without trailing "/", then `path`.
  std::string api_url(std::string_view path) const;
  // The speech API: api_url("/api/v1/quorel" + path).
  std::string speech_url(std::string_view path) const;

  // TranscriptionBackend
  std::string backend_label() const override;
  double max_chunk_seconds() const override { return 170.0; }
  double target_chunk_seconds() const override { return 120.0; }
  EngineResult<ChunkResult> transcribe_chunk(std::span<const float> samples) override;
  std::string run_key_variant() const override;
  LongFileJobs* long_file_jobs() override;

  // LongFileJobs
  double max_part_seconds() const override { return 10740.0; }  // 3 h less 60 s
  double min_file_seconds() const override { return 170.0; }
  EngineResult<std::vector<Word>> run_part(const PartRequest& request, JobSave& job) override;

 private:
  friend EngineResult<CloudClient> make_cloud_client_with(CloudConfig config,
                                                          const CloudTestOptions* test);
  CloudClient() = default;

  CloudConfig config_;
  std::chrono::nanoseconds wait_unit_{std::chrono::seconds(1)};
  std::shared_ptr<const http::Client> http_;
  bool delete_on_cancel_ = true;
  std::string api_host_;
  bool secure_ = false;
  std::string base_;  // origin and path of the base URL, no trailing "/"
  std::string official_base_url_;
  RequestThreadBody thread_body_for_tests_;
};

// Checks the config (credentials, base URL rule, sign-in only over https)
// and builds the HTTP client.
EngineResult<CloudClient> make_cloud_client(CloudConfig config);

// The request with the user's credentials: "Authorization: Bearer {token}"
// when signed in, else "x-api-key". Fails with TranscriptionFailed when the
// token provider fails ("you are signed out: {}") or the request cannot be sent.
EngineResult<http::Request> authenticate_request(http::Request request, const CloudClient& client);

// ---- requests and retries ---------------------------------------------------------------

struct ApiVerdict {
  enum class Kind : std::uint8_t { Fail, Retry, RetryAfter };
  Kind kind = Kind::Fail;
  std::optional<EngineError> error;  // Fail
  std::string message;               // Retry, RetryAfter: the countdown's message
  double wait_units = 0.0;           // RetryAfter
};

using CancelCheck = std::function<bool()>;
CancelCheck cancel_check(const CancelFlag& cancel);

// What the retry loop reports through and watches.
struct ProgressContext {
  ProgressFn progress;
  CancelFlag cancel;
};

using RequestBuilder = std::function<http::Request(const CloudClient&)>;

// Visible ASCII only; trimmed; decimal digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// unit x factor; a negative or NaN factor gives 0, a huge one saturates.
std::chrono::nanoseconds scale_wait_unit(std::chrono::nanoseconds unit, double factor);

// 2^min(n, 5), at most 30 wait units.
double retry_backoff_units(std::uint64_t attempt);

// Sends one prepared request on the calling thread: TransportFailed or Answered.
RequestOutcome request_thread_body(const http::Client& http, const http::Request& request);

// Authenticates, then sends on a detached thread while this thread waits in
// 100 ms steps and asks `cancelled` after each step. An abandoned request runs
// on until the HTTP client ends it; it owns everything it touches.
RequestOutcome run_request_thread(const CloudClient& client, http::Request request,
                                  const CancelCheck& cancelled);

// The same for a request that already carries its credentials (callers with
// their own answer to a failed sign-in).
RequestOutcome run_authenticated_request_thread(const CloudClient& client, http::Request request,
                                                const CancelCheck& cancelled);

// Repeats fresh requests until a 2xx answer, a final verdict (the answer is
// returned) or a cancel (`Cancelled`).
EngineResult<ApiResponse> send_with_retry(const CloudClient& client, const ProgressContext& context,
                                          double fraction, const RequestBuilder& builder);

// Waits `count` wait units, reporting "{message} Trying again in {n} s" on each change.
Status<EngineError> wait_with_countdown(const CloudClient& client, const ProgressContext& context,
                                        double fraction, std::string_view message, double count);

ApiVerdict map_api_status(const ApiResponse& response);
std::string parse_api_error(const ApiResponse& response);

http::Request build_get_request(const CloudClient& client, std::string url);

// ---- answers and short-file transcription ----------------------------------------------

struct ApiWord {
  std::string text;  // key "text" or "word"
  double start = 0.0;
  double end = 0.0;
  std::optional<std::uint32_t> speaker;

  bool operator==(const ApiWord&) const = default;
};

struct Data {
  std::string text;
  std::optional<std::vector<ApiWord>> words;
};

struct Envelope {
  std::optional<Data> data;
  std::optional<json::Value> error;
  std::optional<std::string> message;
};

Word to_word(const ApiWord& word);

// The text's words spread evenly over `duration`, each over 80 % of its share.
std::vector<Word> words_from_text(std::string_view text, double duration);

enum class ShortFileErrorKind : std::uint8_t {
  Server,  // the service or model may be at fault: the fallback model may help
  Other,
};

struct ShortFileError {
  EngineError error;
  ShortFileErrorKind kind = ShortFileErrorKind::Other;
};

// One multipart request on the calling thread, no retry.
Result<ChunkResult, ShortFileError> transcribe_short_file(const CloudClient& client,
                                                          std::string_view model,
                                                          std::span<const std::uint8_t> wav,
                                                          double duration_seconds);

// transcribe_short_file with the config's model, then once with the fallback
// model after a server-side failure.
EngineResult<ChunkResult> cloud_transcribe_chunk(const CloudClient& client,
                                                 std::span<const float> samples);

}  // namespace orvek

// ---- JSON forms of the answer records -------------------------------------------------------

template <>
struct orvek::json::RecordTraits<orvek::Data> {
  static constexpr std::string_view name = "Data";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields = std::make_tuple(field("text", &Data::text, kRequired),
                                                 field("words", &Data::words));
};

template <>
struct orvek::json::RecordTraits<orvek::Envelope> {
  static constexpr std::string_view name = "Envelope";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields = std::make_tuple(field("data", &Envelope::data),
                                                 field("error", &Envelope::error),
                                                 field("message", &Envelope::message));
};

// Written by hand: "word" is another name for "text" (both in one object is
// a duplicate), and `speaker` may be left off the end of the array form.
template <>
struct orvek::json::Codec<orvek::ApiWord> {
  static bool read(const Value& v, orvek::ApiWord& out, ReadContext& ctx);
  static void write(Writer& w, const orvek::ApiWord& word);
};
