/*
 * Decides the answer to each HTTP request from its head and, for a new job, from its body. A head
 * passes the origin and token checks first, then path, method and content type, so a caller
 * without the token learns nothing about routes or jobs. Only a POST of JSON to the jobs path gets
 * no answer from `route`; its body then goes through `read_job`, and the outcome of the media
 * checks through `finish_job`, which enters the job. The router's own members are set in the
 * constructor and only read afterwards; jobs are reached through `state_`.
 */
#include "service/routes.h"

#include <openssl/crypto.h>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "engine/writers.h"

namespace orvek {
namespace {

// These lists are what a 405 answer tells the client, so they must name the same methods as
// `method_allowed`; change both together.
constexpr std::string_view kStatusAllow = "GET,HEAD";
constexpr std::string_view kJobsAllow = "POST";
constexpr std::string_view kJobAllow = "GET,HEAD,DELETE";
constexpr std::string_view kResultAllow = "GET,HEAD";

// Delimiters such as '/', ';', '=', '"' and blanks are not in the set, which is what makes
// `token_end` stop at them.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t skip_ows(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Returns `i` itself when no token character stands there; callers take an end equal to the start
// as a missing token.
std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

std::string json_error_body(std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return w.take();
}

// The path of an origin-form or absolute-form target; none for anything else.
std::optional<std::string_view> target_path(std::string_view target) {
  std::string_view path = target;
  if (path.empty()) return std::nullopt;
  if (path.front() != '/') {
    const std::size_t scheme = path.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::size_t slash = path.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::string_view("/");
    path = path.substr(slash);
  }
  // With neither mark present the position is npos, and substr then keeps the whole path.
  const std::size_t query = path.find_first_of("?#");
  return path.substr(0, query);
}

std::string_view target_query(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  return query.substr(0, query.find('#'));
}

enum class Route { None, Status, Jobs, Job, Result };

struct Match {
  Route route = Route::None;
  std::string_view id;  // raw, still percent-encoded
};

// Compares the path before any decoding, so an encoded slash (%2F) in an id cannot split it.
// "/v1/jobs/ab/result" leaves "ab/result", with the slash at 2, and gives the id "ab";
// "/v1/jobs/ab/" matches nothing. The id is a view into the request target and must not outlive
// it.
Match match_path(std::string_view path) {
  if (path == "/v1/status") return {Route::Status, {}};
  if (path == "/v1/jobs") return {Route::Jobs, {}};
  constexpr std::string_view prefix = "/v1/jobs/";
  if (path.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    if (rest.empty()) return {};
    return {Route::Job, rest};
  }
  if (slash == 0 || rest.substr(slash) != "/result") return {};
  return {Route::Result, rest.substr(0, slash)};
}

bool method_allowed(Route route, std::string_view method) {
  switch (route) {
    case Route::Status:
    case Route::Result: return method == "GET" || method == "HEAD";
    case Route::Jobs: return method == "POST";
    case Route::Job: return method == "GET" || method == "HEAD" || method == "DELETE";
    case Route::None: return false;
  }
  return false;
}

std::string_view allow_of(Route route) {
  switch (route) {
    case Route::Status: return kStatusAllow;
    case Route::Jobs: return kJobsAllow;
    case Route::Job: return kJobAllow;
    case Route::Result: return kResultAllow;
    case Route::None: return {};
  }
  return {};
}

Answer json_answer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = kJsonType;
  a.body = std::move(body);
  return a;
}

Answer no_such_job() { return error_response(404, "no such job"); }

// The "format" key of a result query: none when absent, or the refusal.
struct FormatQuery {
  std::optional<std::string> format;
  std::optional<Answer> refusal;
};

// Each round cuts one pair off the front, so the loop ends when the query is used up. Keys are
// decoded before they are compared: "form%61t=x" counts as `format`. Other keys are skipped, and a
// second `format` is refused even if it repeats the same value.
FormatQuery read_result_query(std::string_view query) {
  FormatQuery out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = lossy_utf8(form_decode(pair.substr(0, eq)));
    if (key != "format") continue;
    if (out.format) {
      out.refusal = text_response(400, "Failed to deserialize query string: duplicate field `format`");
      return out;
    }
    // A bare "format" without '=' counts as given with an empty value, so the default for an
    // absent key does not apply to it.
    out.format = lossy_utf8(eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace

Answer error_response(unsigned status, std::string_view message) {
  return json_answer(status, json_error_body(message));
}

Answer bad_request_response(std::string message) { return json_answer(400, json_error_body(message)); }

Answer text_response(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = kTextType;
  a.body = std::move(body);
  return a;
}

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed; the cast makes bytes from 0x80 up compare as large values on every
    // platform.
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

bool token_matches(std::string_view given, std::string_view token) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be turned away before
  // it reads. Its running time does not depend on where the bytes differ, unlike that of ==.
  if (given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Walks the whole value before comparing any name, so a malformed parameter refuses even
// "application/json". In "application/problem+json; charset=utf-8" the text after the subtype's
// last '+' is "json", which is accepted.
bool is_json_content_type(std::string_view value) {
  std::size_t i = skip_ows(value, 0);
  const std::size_t type_end = token_end(value, i);
  if (type_end == i || type_end >= value.size() || value[type_end] != '/') return false;
  const std::string_view type = value.substr(i, type_end - i);
  i = type_end + 1;
  const std::size_t sub_end = token_end(value, i);
  if (sub_end == i) return false;
  const std::string_view subtype = value.substr(i, sub_end - i);
  i = skip_ows(value, sub_end);
  // Parameters: ; name=value, the value a token or a quoted string.
  while (i < value.size()) {
    if (value[i] != ';') return false;
    i = skip_ows(value, i + 1);
    // A semicolon with nothing after it is allowed, as in "application/json;".
    if (i == value.size()) break;
    const std::size_t name_end = token_end(value, i);
    if (name_end == i || name_end >= value.size() || value[name_end] != '=') return false;
    i = name_end + 1;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') i += value[i] == '\\' ? 2 : 1;
      // A backslash skips two characters, so one at the very end carries `i` past the size; hence
      // >= and not ==. Either way the closing quote is missing.
      if (i >= value.size()) return false;
      ++i;
    } else {
      const std::size_t v_end = token_end(value, i);
      if (v_end == i) return false;
      i = v_end;
    }
    i = skip_ows(value, i);
  }
  if (!ascii_iequal(type, "application")) return false;
  if (ascii_iequal(subtype, "json")) return true;
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string_view::npos && ascii_iequal(subtype.substr(plus + 1), "json");
}

Router::Router(ServiceState state) : state_(std::move(state)) {
  json::Writer w;
  w.begin_object();
  w.key("mode");
  // Reads the member, since the parameter has been moved from by now. An unset mode is written as
  // an empty string.
  w.string(state_.mode ? *state_.mode : std::string());
  w.key("version");
  w.string(state_.version);
  w.end_object();
  status_body_ = w.take();
}

std::optional<Answer> Router::check_request(const RequestHead& head) const {
  if (head.origin && !head.origin->empty() && is_visible_ascii(*head.origin)) {
    const std::string lower = ascii_lower(*head.origin);
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
      return error_response(403, "requests from web pages are not allowed");
    }
  }
  constexpr std::string_view bearer = "Bearer ";
  // The order of the tests matters: the prefix comparison proves that the value has at least seven
  // characters, without which the later substr could throw.
  const bool authorized = head.authorization && is_visible_ascii(*head.authorization) &&
                          head.authorization->substr(0, bearer.size()) == bearer &&
                          token_matches(head.authorization->substr(bearer.size()), *state_.token);
  if (!authorized) return error_response(401, "missing or wrong token");
  return std::nullopt;
}

std::optional<Answer> Router::route(const RequestHead& head) const {
  if (auto refused = check_request(head)) return refused;

  const std::optional<std::string_view> path = target_path(head.target);
  const Match match = path ? match_path(*path) : Match{};
  if (match.route == Route::None) {
    Answer a;
    a.status = 404;
    return a;
  }
  // Comes before the content type check, so a GET of the jobs path gets 405 with "POST" and not
  // 415.
  if (!method_allowed(match.route, head.method)) {
    Answer a;
    a.status = 405;
    a.allow = allow_of(match.route);
    return a;
  }

  if (match.route == Route::Status) return json_answer(200, status_body_);

  if (match.route == Route::Jobs) {
    if (!head.content_type || !is_json_content_type(*head.content_type)) {
      return text_response(415, "Expected request with `Content-Type: application/json`");
    }
    return std::nullopt;  // read the body
  }

  const std::string id = percent_decode(match.id);
  // For example, "ab%FF" decodes to a lone 0xFF byte and is refused here, before any job is looked
  // up.
  if (!is_valid_utf8(id)) {
    return text_response(400, "Invalid URL: the job id does not decode to UTF-8 text");
  }

  if (match.route == Route::Job) {
    // The outcome of the cancel is not used: the status is asked for afterwards, so an unknown id
    // gets 404 and a known one its view as it stands after the call.
    if (head.method == "DELETE") cancel_job(state_, id);
    auto status = job_status(state_, id);
    if (!status) return no_such_job();
    return json_answer(200, status_json(status->view));
  }

  // Route::Result
  FormatQuery query = read_result_query(target_query(head.target));
  if (query.refusal) return std::move(query.refusal);
  auto status = job_status(state_, id);
  if (!status) return no_such_job();
  if (!status->result) return error_response(409, "job has no result yet");
  const std::string format = query.format.value_or("json");
  // The result never changes once set, so it is written without the lock.
  const std::vector<Cue>& cues = status->result->cues;
  // `cues` refers into the result that `status` holds, so `status` must stay alive until the
  // captions are written.
  const CaptionFormat* chosen = find_caption_format(format);
  if (chosen == nullptr || !chosen->served) return bad_request_response("unknown format " + format);
  Answer a;
  a.content_type = chosen->content_type;
  a.body = chosen->write(cues, {});
  return a;
}

// The status tells the failures apart: 400 for text that is not JSON, 422 for JSON of the wrong
// shape, and 400 with a JSON error body for a refused media count.
Result<NewJob, Answer> Router::read_job(std::string_view body) const {
  auto request = read_new_job_body(body);
  if (!request) {
    const BodyError& e = request.error();
    if (e.kind == BodyError::Kind::Syntax) {
      return fail(text_response(400, "Failed to parse the request body as JSON: " + e.error.text()));
    }
    return fail(text_response(422, "Failed to deserialize the JSON body into the target type: " + e.error.text()));
  }
  // The count comes before the media checks, as in the table's own order.
  if (auto refusal = media_count_refusal(*request)) return fail(bad_request_response(std::move(*refusal)));
  return std::move(request).value();
}

Answer Router::finish_job(const NewJob& job, std::optional<std::size_t> first_unreadable) const {
  // The index counts in `job.media`, so the paths must have been checked in that order; `at`
  // throws on an index outside the list.
  if (first_unreadable) return bad_request_response(unreadable_media_text(job.media.at(*first_unreadable).path));
  const std::string id = random_hex().substr(0, 16);
  auto view = enter_job(state_, id, job);
  // Entering can still fail after all checks have passed; the reason then goes to the client as a
  // 400.
  if (!view) return bad_request_response(std::move(view).error());
  return json_answer(202, status_json(*view));
}

}  // namespace orvek
