/*
 * Builds the cloud client and enforces where it may send requests and with which credentials. A
 * config passes the key check, then URL normalisation and the host rule; only then is an HTTP
 * client made, with a redirect policy that carries the accepted host and scheme. Afterwards
 * authenticate_request adds a sign-in token or the API key to a request, while the client's own
 * methods derive URLs and labels from the stored parts. Production and tests run through the same
 * builder, and a null options pointer selects the production values.
 */
#include "engine/backend/cloud.h"

#include <unistd.h>

#include "base/numtext.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/backend/cloud_test_hooks.h"
#include "engine/backend/jobs/jobs.h"

#ifndef ORVEK_OFFICIAL_API_HOST
#error "ORVEK_OFFICIAL_API_HOST must be set by the build"
#endif

namespace orvek {
namespace {

constexpr std::string_view kOfficialHost = ORVEK_OFFICIAL_API_HOST;

bool has_control_char(std::string_view text) {
  for (char c : text) {
    // Where plain char is signed, UTF-8 bytes from 0x80 up are negative and would count as below
    // 0x20; the cast keeps them allowed.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return true;
  }
  return false;
}

std::string base_url_message(std::string_view official_host) {
  return "the API base URL must be https://" + std::string(official_host) +
         " (or http://127.0.0.1 / http://localhost for local testing)";
}

// The base URL rule on already normalised parts.
EngineResult<std::string> check_normalized(const Result<NormalizedUrl, std::string>& url,
                                           std::string_view official_host) {
  const auto refuse = [&] { return fail(EngineError::message(base_url_message(official_host))); };
  // The parse result is tested first because the parts can be read only when it succeeded.
  if (!url || !url->user.empty() || url->password || !url->has_authority || url->host.empty()) {
    return refuse();
  }
  if (url->scheme == "http") {
    if (url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]") return url->host;
    return refuse();
  }
  // The host must match in full, so a subdomain of the official one is refused, as is a URL whose
  // parsed form still carries a port.
  if (url->scheme == "https" && url->host == official_host && !url->port) return url->host;
  return refuse();
}

}  // namespace

std::string_view official_api_host() { return kOfficialHost; }

std::string official_api_base_url() { return "https://" + std::string(kOfficialHost); }

CloudConfig default_cloud_config(std::shared_ptr<TokenProvider> token_provider) {
  CloudConfig config;
  config.base_url = official_api_base_url();
  config.api_key = "";
  config.model = "turbo";
  config.fallback_model = "standard";
  config.timeout = std::chrono::seconds(600);
  config.token_provider = std::move(token_provider);
  config.speakers = false;
  return config;
}

EngineResult<std::string> check_api_base_url(std::string_view base_url) {
  return check_normalized(normalize_url(base_url), kOfficialHost);
}

EngineResult<std::string> check_api_base_url_for_host(std::string_view base_url,
                                                      std::string_view official_host) {
  return check_normalized(normalize_url(base_url), official_host);
}

// Decides whether one redirect may be followed. The target must name exactly the API host, and a
// count of 4 still passes while 5 ends the chain. A connection that began on https may not drop to
// http, but one that began on http may move up.
bool follow_api_redirect(std::string_view target_url, std::size_t urls_requested,
                         std::string_view api_host, bool secure) {
  auto target = normalize_url(target_url);
  if (!target || !target->has_authority || target->host.empty()) return false;
  if (target->host != api_host) return false;
  if (urls_requested >= 5) return false;
  if (secure && target->scheme != "https") return false;
  return true;
}

std::string new_request_id() {
  static std::atomic<std::uint64_t> counter{0};
  // The counter separates ids made within one clock tick, and the process id separates programs
  // running at the same moment. Relaxed order is enough because only the distinct value matters,
  // not the order of other memory.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string id = "captions_";
  // A clock set before the epoch gives 0 here instead of wrapping to a huge number.
  append_uint(id, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
  id.push_back('_');
  append_uint(id, static_cast<std::uint64_t>(::getpid()));
  id.push_back('_');
  append_uint(id, n);
  return id;
}

EngineResult<CloudClient> make_cloud_client_with(CloudConfig config, const CloudTestOptions* test) {
  // This view may borrow from the test options, so whatever outlives the call takes its own
  // string.
  const std::string_view official_host =
      test != nullptr && !test->official_host.empty() ? std::string_view(test->official_host)
                                                      : kOfficialHost;
  const std::string official_base = "https://" + std::string(official_host);

  // With a token provider the API key is not looked at, so it may stay empty as in the default
  // config.
  if (!config.token_provider) {
    if (trim_white_space(config.api_key).empty()) {
      return fail(EngineError::message("an Orvek AI API key is required for cloud mode"));
    }
    // Such a key can never be sent; retrying would only hang the run.
    if (has_control_char(config.api_key)) {
      return fail(EngineError::message(
          "the Orvek AI API key holds a control character and cannot be sent; enter the key again"));
    }
  }

  // The parsed URL is kept because its scheme, origin and path are needed below. It may be
  // dereferenced only after the host check, which refuses a failed parse.
  const auto url = normalize_url(config.base_url);
  auto host = check_normalized(url, official_host);
  if (!host) return fail(std::move(host).error());
  // From the parsed scheme: "HTTPS://" passes the rule and is just as secure.
  const bool secure = url->scheme == "https";
  // An API key may go to a loopback server over http, but a sign-in token may not.
  if (config.token_provider && !secure) {
    return fail(EngineError::message("signed-in requests only go to " + official_base));
  }

  http::ClientOptions options;
  options.timeout = config.timeout;
  options.user_agent = std::string(kCloudUserAgent);
  // The policy holds its own copy of the host, since the original is moved into the client further
  // down.
  options.redirect_policy = [api_host = *host, secure](std::string_view target, std::size_t requested) {
    return follow_api_redirect(target, requested, api_host, secure);
  };
  auto made = test != nullptr ? http::make_client_for_tests(std::move(options), test->http)
                              : http::Client::make(std::move(options));
  if (!made) return fail(EngineError::transcription_failed(made.error()));

  std::string base = url->origin() + url->path;
  while (!base.empty() && base.back() == '/') base.pop_back();

  CloudClient client;
  client.config_ = std::move(config);
  // One wait unit is a second in production; tests supply their own length.
  client.wait_unit_ = test != nullptr ? test->wait_unit : std::chrono::nanoseconds(std::chrono::seconds(1));
  client.http_ = std::move(*made);
  client.delete_on_cancel_ = true;
  client.api_host_ = std::move(*host);
  client.secure_ = secure;
  client.base_ = std::move(base);
  client.official_base_url_ = official_base;
  if (test != nullptr) client.thread_body_for_tests_ = test->thread_body;
  return client;
}

EngineResult<CloudClient> make_cloud_client(CloudConfig config) {
  return make_cloud_client_with(std::move(config), nullptr);
}

EngineResult<CloudClient> make_cloud_client_for_tests(CloudConfig config, CloudTestOptions options) {
  return make_cloud_client_with(std::move(config), &options);
}

EngineResult<http::Request> authenticate_request(http::Request request, const CloudClient& client) {
  const CloudConfig& config = client.config();
  if (config.token_provider) {
    // The token is asked for on each call and not stored in the client, so a provider can hand out
    // a renewed one between requests.
    auto token = config.token_provider->access_token();
    if (!token) return fail(EngineError::transcription_failed("you are signed out: " + token.error()));
    // The API key was checked when the client was built, but a token is first seen here and needs
    // the same check.
    if (has_control_char(*token)) {
      return fail(EngineError::transcription_failed(
          "the sign-in token holds a control character and cannot be sent; sign in again"));
    }
    request.set_header("Authorization", "Bearer " + *token, true);
  } else if (!request.build_error) {
    request.set_header("x-api-key", config.api_key, true);
  }
  // A request that cannot be built fails now instead of being retried as if
  // the network were down.
  if (request.build_error) return fail(EngineError::transcription_failed(*request.build_error));
  return request;
}

std::string CloudClient::api_url(std::string_view path) const { return base_ + std::string(path); }

std::string CloudClient::speech_url(std::string_view path) const {
  return base_ + "/api/v1/quorel" + std::string(path);
}

std::string CloudClient::backend_label() const {
  if (config_.model == "standard") return "Orvek AI cloud (CPU)";
  if (config_.model == "turbo") return "Orvek AI cloud (GPU)";
  return "Orvek AI cloud (" + config_.model + ")";
}

// The speakers setting counts only with the "turbo" model; with another model the variant is
// empty, just as if the setting were off.
std::string CloudClient::run_key_variant() const {
  return config_.speakers && config_.model == "turbo" ? "speakers" : "";
}

// The pointer is the client itself, so the caller does not own it and must not use it after the
// client is gone. Models other than "turbo", including the default fallback "standard", give null.
LongFileJobs* CloudClient::long_file_jobs() { return config_.model == "turbo" ? this : nullptr; }

EngineResult<std::vector<Word>> CloudClient::run_part(const PartRequest& request, JobSave& job) {
  return cloud_run_part(*this, request, job);
}

EngineResult<ChunkResult> CloudClient::transcribe_chunk(std::span<const float> samples) {
  return cloud_transcribe_chunk(*this, samples);
}

}  // namespace orvek
