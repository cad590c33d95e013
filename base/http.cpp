/*
 * Sends HTTP requests through libcurl and turns each finished transfer into a Response or a typed
 * Error. Both Client::send overloads go to send_impl, which checks the request and, when a policy
 * allows it, follows redirects itself; send_once sets up a new curl handle per call, runs it and
 * lets outcome_of read the result. While curl runs, it calls on_header, on_body, on_upload and
 * on_progress, which share one Transfer living on send_once's stack. A callback that stops the
 * transfer leaves its reason or exception there first, because curl itself only learns that it was
 * stopped. global_init has to succeed before a client is built, so both factories call it.
 */
#include "base/http.h"

#include <algorithm>
#include <exception>
#include <curl/curl.h>
#include <limits>
#include <openssl/crypto.h>

#include "base/http_test_hooks.h"
#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek::http {
namespace {

using Clock = std::chrono::steady_clock;

// The characters HTTP allows in a header name. The ranges are spelled out so that the locale plays
// no part; a colon, a space or a non-ASCII byte fails, since it would blur where the name ends.
bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Gives the error text, or nullopt when the header may be sent. The text names the header but
// leaves its value out, as that may be a secret.
std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return std::string("builder error: invalid header name");
  }
  for (char c : value) {
    // Compared as unsigned, so bytes from 0x80 up (UTF-8 text) pass instead of counting as
    // negative and thus below 0x20. CR and LF are refused here: they would end the line and start
    // another header.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      return "builder error: the value of header `" + std::string(name) + "` holds a control character";
    }
  }
  return std::nullopt;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return ascii_iequal(h.name, name); });
}

// Negative times become 0. The ceiling is a quarter of long's range because set_transfer_options
// doubles the result and adds 5000, which must not overflow.
long clamp_ms(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count < 0) return 0;
  if (count > std::numeric_limits<long>::max() / 4) return std::numeric_limits<long>::max() / 4;
  return static_cast<long>(count);
}

// One deleter for the three curl types held in unique_ptr; the pointer's type picks the matching
// free function.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  // Limit for each of the two phases, or for the whole request when whole_request is set; unused
  // by on_progress for downloads.
  std::chrono::milliseconds timeout{};
  bool whole_request = false;
  // Limits only the body collected in `body`; what goes to a sink is not counted.
  std::size_t max_body = 0;
  Clock::time_point start;
  // Meaningful only once head_complete is set.
  Clock::time_point head_at;
  // Set at the end of the final answer's head. From then on the sink receives body bytes, the
  // body's own time-out runs, and a failure is reported as a Response with body_error instead of
  // an Error.
  bool head_complete = false;
  std::size_t header_bytes = 0;  // every head and trailer line so far
  // 0 until a status line with a readable code has arrived.
  std::uint16_t status = 0;
  // Names in lower case, in order of arrival, repeated names kept; trailer lines are appended too.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when a callback stops the transfer; replaces curl's own text.
  std::optional<std::string> abort_reason;
  // Set only by on_progress, together with abort_reason, so that failure_kind can tell a time-out
  // from other stops.
  bool timed_out = false;
  // Borrowed from the request's StreamBody, which has to outlive the transfer.
  BodyReader* reader = nullptr;
  std::uint64_t upload_length = 0;
  // Bytes still owed to the server; upload_length minus this is what has been read so far.
  std::uint64_t upload_left = 0;
  BodySink* sink = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  bool download = false;  // curl follows redirects; a stall limit, no phases
  // A throw from the caller's sink, reader or cancel check: the transfer is
  // stopped and the throw goes on once curl has returned, never through it.
  std::exception_ptr thrown;
};

bool is_redirect(std::uint16_t status);

// An exact comparison is enough because on_header stores names in lower case.
bool has_location(const std::vector<std::pair<std::string, std::string>>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "location"; });
}

// curl calls this once per complete header line, the status line and the closing blank line
// included. Returning anything but `n` makes curl stop the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // libcurl limits one head, but hands over a chunked answer's trailer lines
  // without any limit: a server could grow them until the time-out.
  t->header_bytes += n;
  // The count is not reset by a new head, so interim answers and the hops curl follows in one
  // transfer all add to the same total.
  if (t->header_bytes > kMaxHeaderLineBytes) {
    std::string reason = "the answer's header lines are longer than ";
    append_uint(reason, kMaxHeaderLineBytes);
    t->abort_reason = reason + " bytes";
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after 100 Continue, for example) replaces the last one.
    t->headers.clear();
    // Cleared along with the status, so that the blank line ending this head is judged by its own
    // status line.
    t->head_complete = false;
    t->status = 0;
    // For "HTTP/1.1 404 Not Found" the space is at index 8 and the three characters after it give
    // 404; "HTTP/2 200" works the same way. Without a readable code the status stays 0 and the
    // head never counts as complete.
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = parse_u64(line.substr(space + 1, 3));
      if (code && *code <= 999) t->status = static_cast<std::uint16_t>(*code);
    }
  } else if (line.empty()) {
    // The end of the trailers does not restart the body's time.
    // A hop that curl follows is not the answer: its body is dropped.
    const bool hop = t->download && is_redirect(t->status) && has_location(t->headers);
    // Status 200 and up leaves out interim answers such as 100 Continue; the head_complete test
    // leaves out the blank line after trailers, so the sink is not given a second head.
    if (t->status >= 200 && !t->head_complete && !hop) {
      // Set before the sink is asked, so a sink that refuses the head still yields a Response,
      // with the refusal as its body_error.
      t->head_complete = true;
      t->head_at = Clock::now();
      if (t->sink != nullptr) {
        try {
          if (auto taken = t->sink->head(t->status, t->headers); !taken) {
            t->abort_reason = taken.error();
            return 0;
          }
        } catch (...) {
          t->thrown = std::current_exception();
          return 0;
        }
      }
    }
  } else {
    // Split at the first colon only, so a value may hold colons itself, as a Location with a
    // scheme does. A line without a colon is skipped.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = ascii_lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->headers.emplace_back(std::move(name), std::string(value));
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->sink != nullptr) {
    // Body bytes of a redirect that curl is following: reporting them as taken drops them without
    // stopping the transfer.
    if (!t->head_complete) return n;
    try {
      if (auto written = t->sink->write(std::string_view(data, n)); !written) {
        t->abort_reason = written.error();
        return 0;
      }
    } catch (...) {
      t->thrown = std::current_exception();
      return 0;
    }
    return n;
  }
  // The piece that would pass the limit is refused whole. With a limit of 10, 8 bytes held and 4
  // arriving, 12 > 10 stops the transfer and the body keeps its 8 bytes, which outcome_of still
  // returns beside the body_error.
  if (t->body.size() + n > t->max_body) {
    std::string reason = "the answer is larger than ";
    append_uint(reason, t->max_body);
    t->abort_reason = reason + " bytes";
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Feeds a streamed body to curl. It never asks the reader for more than upload_left, so the reader
// cannot overrun the announced length.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(size) * count, t->upload_left));
  if (want == 0) return 0;
  Result<std::size_t, std::string> got = std::size_t{0};
  try {
    got = t->reader->read(std::span<char>(buffer, want));
  } catch (...) {
    t->thrown = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
  if (!got) {
    t->abort_reason = "cannot read the request body: " + got.error();
    return CURL_READFUNC_ABORT;
  }
  // Content-Length has been announced by now, so an early end cannot be passed off as a shorter
  // body. If the reader returns 0 after 60 of 100 bytes, the text reads "the request body ended
  // after 60 of 100 bytes". A count above `want` would mean bytes the buffer has no room for and
  // is refused as well.
  if (*got == 0 || *got > want) {
    std::string reason = "the request body ended after ";
    append_uint(reason, t->upload_length - t->upload_left);
    reason += " of ";
    append_uint(reason, t->upload_length);
    t->abort_reason = reason + " bytes";
    return CURL_READFUNC_ABORT;
  }
  t->upload_left -= *got;
  return *got;
}

// The time-out runs once up to the answer's head and once more for its body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // curl calls this regularly, even while no data moves, which is what lets a cancel or a time-out
  // end a silent connection. Any non-zero return stops the transfer.
  auto* t = static_cast<Transfer*>(user);
  bool cancelled = false;
  try {
    cancelled = t->cancelled != nullptr && *t->cancelled && (*t->cancelled)();
  } catch (...) {
    t->thrown = std::current_exception();
    return 1;
  }
  // Tested before the clock, so a request both cancelled and late is reported as cancelled.
  if (cancelled) {
    t->abort_reason = "cancelled";
    return 1;
  }
  // Downloads have no total limit; curl's low-speed limit, set in set_transfer_options, ends a
  // stalled one.
  if (t->download) return 0;
  const auto now = Clock::now();
  // With a 10 s time-out and the head in at 9 s, the body may run until 19 s; with whole_request
  // it must end by 10 s.
  const auto since = t->head_complete && !t->whole_request ? t->head_at : t->start;
  if (now - since > t->timeout) {
    std::string reason = t->head_complete ? "timed out reading the answer after "
                                          : "timed out waiting for the answer after ";
    append_uint(reason, static_cast<std::uint64_t>(t->timeout.count()));
    t->abort_reason = reason + " ms";
    t->timed_out = true;
    return 1;
  }
  return 0;
}

// Failures of the handshake, the certificates or the TLS set-up. failure_kind counts them as
// Connect, because no usable connection came about.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

// Only the codes that name a new place for the request; 300, 304 and 305 are returned to the
// caller as plain answers.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A different scheme alone makes another origin, so going from http to https on the same host also
// drops the secret headers in send_impl.
bool same_origin(const NormalizedUrl& a, const NormalizedUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Removes every header of that name, whatever its case.
void drop_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return ascii_iequal(h.name, name); });
}


// ---- the steps of one request ------------------------------------------------------

std::optional<Error> stream_body_problem(const Request& request) {
  // Checked before any curl call. The length bound matters because set_method_and_body casts the
  // length to curl's signed curl_off_t.
  if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    if (!stream->reader ||
        stream->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
      return Error{ErrorKind::Build, "builder error: the streamed body has no reader"};
    }
  }
  return std::nullopt;
}

// Methods for which a request without a body still announces an empty one.
bool is_body_method(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The header lines handed to curl; the list is freed by whoever takes it.
struct HeaderLines {
  // A plain pointer while lines are being added, since appending to an empty list gives a new
  // head; send_once takes ownership after the last add().
  curl_slist* list = nullptr;

  void add(const std::string& line) {
    // curl copies the string, so a temporary may be passed. On failure it returns null and leaves
    // the old list valid, hence the separate `grown`.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  void add_request_headers(const Request& request) {
    for (const Header& header : request.headers) {
      // curl drops a header given as "Name:"; "Name;" sends it empty.
      add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (!std::holds_alternative<std::monostate>(request.body) || is_body_method(request.method)) {
      // Otherwise curl waits up to a second for "100 Continue" on larger bodies.
      add("Expect:");
    }
  }
};

// URL, protocols, TLS checks, time limits and the callbacks into `t`.
void set_transfer_options(CURL* h, const std::string& url, const ClientOptions& options, Transfer& t,
                          char* errbuf) {
  // Keeps curl from using signals for its time-outs, which would affect the whole process when
  // several threads send.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back as ordinary answers, so send_impl can put each target to the policy; the
  // download branch below turns following on again.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's reply to CONNECT would reach on_header, where its 200 would pass for the
  // head of the real answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (const auto& download = options.download) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, download->max_redirects);
    // Even when the first URL is http, curl may only be redirected to https.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(download->connect));
    // Together with the next option: fewer than 1 byte per second for `stall` seconds ends the
    // transfer as a time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(download->stall.count()));
    // Fewer, larger pieces for large bodies (curl's default is 16 KiB).
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  } else {
    // For a time-out of 30000 ms, connecting gets 30000 ms and the backstop is 30000 * 2 + 5000 =
    // 65000 ms, later than both phases together, so on_progress normally speaks first with its
    // clearer text.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.timeout));
    // Backstop only; the two phases are timed in on_progress. A whole-request
    // limit is curl's own total limit as well.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     options.whole_request ? clamp_ms(options.timeout) : clamp_ms(options.timeout) * 2 + 5000);
  }
  // curl leaves the progress callback uncalled unless this is 0; cancelling and the phase
  // time-outs depend on it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
}

// The test CA, connect-to entries and no proxy; the returned list must
// outlive the transfer.
std::unique_ptr<curl_slist, CurlFree> apply_test_hooks(CURL* h, const TestHooks& hooks) {
  if (!hooks.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, hooks.ca_file.c_str());
  curl_slist* list = nullptr;
  for (const std::string& entry : hooks.connect_to) {
    if (curl_slist* grown = curl_slist_append(list, entry.c_str())) list = grown;
  }
  if (list != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, list);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  return std::unique_ptr<curl_slist, CurlFree>(list);
}

// The body in curl's form for its kind, with its content type and the range.
// True when the method is not the one curl picks for that body by itself.
bool set_method_and_body(CURL* h, const Request& request, Transfer& t, HeaderLines& lines,
                         std::unique_ptr<curl_mime, CurlFree>& mime) {
  if (request.range) curl_easy_setopt(h, CURLOPT_RANGE, request.range->c_str());
  if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    if (!has_header(request.headers, "content-type")) {
      // A header given without a value tells curl to leave out the form content type it would
      // otherwise add to posted data.
      lines.add(bytes->content_type.empty() ? "Content-Type:" : "Content-Type: " + bytes->content_type);
    }
    // With an explicit size the data may hold zero bytes. curl does not copy POSTFIELDS, so the
    // request has to stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data.data());
    return request.method != "POST";
  }
  if (const auto* form = std::get_if<MultipartBody>(&request.body)) {
    // The form belongs to the caller's `mime`, because curl reads it during the transfer, after
    // this function has returned.
    mime.reset(curl_mime_init(h));
    for (const MultipartPart& part : form->parts) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      if (!part.file_name.empty()) curl_mime_filename(p, part.file_name.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
      const std::string empty;
      const std::string& data = part.data ? *part.data : empty;
      // curl copies the bytes here, so the local `empty` may go away; a part without data is sent
      // with no content.
      curl_mime_data(p, data.data(), data.size());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    return request.method != "POST";
  }
  if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    // The reader is used where it stands and is not rewound, which is why send_impl will not
    // repeat a streamed body after a redirect.
    t.reader = stream->reader.get();
    t.upload_length = stream->length;
    t.upload_left = stream->length;
    if (!has_header(request.headers, "content-type") && !stream->content_type.empty()) {
      lines.add("Content-Type: " + stream->content_type);
    }
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // The known length becomes the Content-Length header.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(stream->length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    return request.method != "PUT";
  }
  if (is_body_method(request.method)) {
    // An empty body still says "Content-Length: 0", so the server does not wait for one.
    if (!has_header(request.headers, "content-type")) lines.add("Content-Type:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    return request.method != "POST";
  }
  // Tells curl to expect no body; merely renaming a GET to HEAD would leave it waiting for the
  // bytes that Content-Length announces.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return false;
  }
  // The base for every other method without a body: DELETE, for example, is set up as a GET and
  // returns true, so that send_once replaces the method word.
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  return request.method != "GET";
}

// Why no answer head came: a connection never made is Connect, whatever
// ended it; a time-out after connecting is Timeout.
ErrorKind failure_kind(CURL* h, CURLcode code, const Transfer& t, std::string_view url) {
  curl_off_t connected_us = 0;
  curl_off_t tls_us = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_us);
  const bool https = url.size() >= 8 && ascii_iequal(url.substr(0, 8), "https://");
  // For https the connection counts as made only once the handshake is done. If TCP connects after
  // 20 ms and the handshake then hangs until the time-out, tls_us is still 0 and the result is
  // Connect, not Timeout.
  const bool connection_made = connected_us > 0 && (!https || tls_us > 0);

  // Comes before the abort_reason test because a time-out from on_progress sets that as well.
  if (t.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
    return connection_made ? ErrorKind::Timeout : ErrorKind::Connect;
  }
  // What remains was stopped by a callback: a cancel, too many header bytes or a failed request
  // body.
  if (t.abort_reason) return ErrorKind::Other;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
      code == CURLE_COULDNT_CONNECT || is_tls_failure(code)) {
    return ErrorKind::Connect;
  }
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) return ErrorKind::Build;
  return ErrorKind::Other;
}

// The answer of a finished transfer: whole, with a body error once the head
// was in, or the error when no head came.
Result<Response, Error> outcome_of(CURL* h, CURLcode code, Transfer& t, const char* errbuf,
                                   const std::string& url) {
  if (code == CURLE_OK) {
    Response response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl's code is preferred; the one parsed in on_header stands in when curl's is outside 1 to
    // 999.
    response.status = status > 0 && status <= 999 ? static_cast<std::uint16_t>(status) : t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.url = url;
    // Both URL pointers belong to the curl handle, so the text is copied into the response before
    // send_once frees the handle.
    char* effective = nullptr;
    if (t.download && curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      response.url = effective;
    }
    char* redirect = nullptr;
    if (is_redirect(response.status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect != nullptr) {
      response.redirect_url = std::string(redirect);
    }
    return response;
  }

  // A callback's own reason comes first, since curl would only say that a callback failed; next
  // its detailed message, then the generic text for the code.
  std::string message = t.abort_reason ? *t.abort_reason
                        : errbuf[0] != '\0' ? std::string(errbuf)
                                            : std::string(curl_easy_strerror(code));
  // The result is a success in form: callers have to look at body_error before they trust the body
  // to be whole.
  if (t.head_complete) {
    Response response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.body_error = std::move(message);
    response.url = url;
    return response;
  }
  return fail(Error{failure_kind(h, code, t, url), std::move(message)});
}

}  // namespace

Status<std::string> global_init() {
  // Runs once, even with several threads calling, and the outcome is kept: after a failure, later
  // calls give the same error without trying again.
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    // Has to come before curl_global_init, because the option works only on OpenSSL's first
    // initialisation. It keeps OpenSSL from freeing its state in an exit handler while other
    // threads may still be using it.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
      return std::string("OpenSSL could not be initialised");
    }
    const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return std::string("curl_global_init: ") + curl_easy_strerror(rc);
    return std::nullopt;
  }();
  if (error) return fail(*error);
  return Ok{};
}

// Decides both what debug_text hides and what send_impl drops when a redirect leaves the origin. A
// header that carries a secret under another name has to be marked sensitive.
bool is_secret_header(std::string_view name, bool marked_sensitive) {
  return marked_sensitive || ascii_iequal(name, "authorization") || ascii_iequal(name, "x-api-key") ||
         ascii_iequal(name, "apikey") || ascii_iequal(name, "cookie") || ascii_iequal(name, "proxy-authorization");
}

// Returns the first problem found. send_impl calls it again before sending because `headers` can
// also be filled without set_header.
std::optional<std::string> check_headers(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (auto problem = header_problem(h.name, h.value)) return problem;
  }
  return std::nullopt;
}

void Request::set_header(std::string name, std::string value, bool sensitive) {
  if (auto problem = header_problem(name, value)) {
    // The bad header is not stored, and the first problem sticks: later valid calls do not clear
    // it, and send then fails with a Build error.
    if (!build_error) build_error = std::move(problem);
    return;
  }
  // Any earlier header of the same name is replaced, and the new one goes to the end.
  drop_header(headers, name);
  headers.push_back(Header{std::move(name), std::move(value), sensitive});
}

void Request::set_json(std::string json) {
  body = BytesBody{std::move(json), "application/json"};
}

// The query goes in front of the fragment and extends one already there: "/p?a=1#top" with the
// pair b=2 gives "/p?a=1&b=2#top".
std::string Request::full_url() const {
  if (query.empty()) return url;
  std::string base = url;
  std::string fragment;
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  base.push_back(base.find('?') == std::string::npos ? '?' : '&');
  return base + form_encode_pairs(query) + fragment;
}

// Method, URL with its query, and headers, with secret values replaced; the body is left out.
std::string Request::debug_text() const {
  std::string s = method + " " + full_url();
  for (const Header& h : headers) {
    s += "\n" + h.name + ": " + (is_secret_header(h.name, h.sensitive) ? "<redacted>" : h.value);
  }
  return s;
}

// The first header of that name, or null. The pointer leads into this response and is valid only
// as long as its headers are.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return &value;
  }
  return nullptr;
}

Result<std::shared_ptr<const Client>, std::string> Client::make(ClientOptions options) {
  if (auto init = global_init(); !init) return fail(init.error());
  return std::shared_ptr<const Client>(new Client(std::move(options), nullptr));
}

Result<std::shared_ptr<const Client>, std::string> make_client_for_tests(ClientOptions options,
                                                                         TestHooks hooks) {
  if (auto init = global_init(); !init) return fail(init.error());
  return std::shared_ptr<const Client>(
      new Client(std::move(options), std::make_shared<const TestHooks>(std::move(hooks))));
}

Result<Response, Error> Client::send(const Request& request) const { return send_impl(request, nullptr); }

Result<Response, Error> Client::send(const Request& request, BodySink& sink) const {
  return send_impl(request, &sink);
}

// Sends the request and repeats it for each redirect the policy accepts. Where a redirect cannot
// or may not be followed, the redirect answer itself is returned, not an error.
Result<Response, Error> Client::send_impl(const Request& request, BodySink* sink) const {
  if (request.build_error) return fail(Error{ErrorKind::Build, *request.build_error});
  if (auto problem = check_headers(request.headers)) return fail(Error{ErrorKind::Build, *problem});

  std::string url = request.full_url();
  const Request* current = &request;
  Request next;
  // `requested` counts the requests sent so far, starting at 1. The loop sets no limit of its own,
  // so the policy has to end a chain of redirects by returning false.
  for (std::size_t requested = 1;; ++requested) {
    auto answer = send_once(*current, url, sink);
    if (!answer) return answer;
    Response& response = *answer;
    // A sink has had this answer already: it is the last.
    if (!is_redirect(response.status) || response.body_error || !options_.redirect_policy ||
        options_.download || sink != nullptr) {
      return answer;
    }
    if (!response.redirect_url) return answer;
    const std::string target = *response.redirect_url;
    if (!options_.redirect_policy(target, requested)) return answer;

    // Follow the checked parts, never a second reading of the raw text.
    auto to = normalize_url(target);
    auto from = normalize_url(url);
    if (!to || !from || to->host.empty() || (to->scheme != "http" && to->scheme != "https")) {
      return answer;
    }
    to->fragment.reset();

    // A separate copy, because `current` may already point at `next`, which is overwritten only
    // when the hop is ready.
    Request hop = *current;
    hop.query.clear();  // already part of the target URL
    // A POST answered with 302 goes on as a GET without body or content headers, while 307 and 308
    // keep both method and body.
    if (response.status == 301 || response.status == 302 || response.status == 303) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body = std::monostate{};
      drop_header(hop.headers, "content-type");
      drop_header(hop.headers, "content-length");
    } else if (std::holds_alternative<StreamBody>(hop.body)) {
      return answer;  // a streamed body cannot be sent a second time
    }
    // Later hops are copied from this one, so secrets dropped here do not come back even if a
    // redirect returns to the first origin.
    if (!same_origin(*from, *to)) {
      std::erase_if(hop.headers, [](const Header& h) { return is_secret_header(h.name, h.sensitive); });
    }
    next = std::move(hop);
    current = &next;
    url = to->text();
  }
}

Result<Response, Error> Client::send_once(const Request& request, const std::string& url,
                                         BodySink* sink) const {
  if (auto problem = stream_body_problem(request)) return fail(std::move(*problem));
  std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
  if (!easy) return fail(Error{ErrorKind::Build, "builder error: cannot create a curl handle"});
  CURL* h = easy.get();

  Transfer t;
  t.timeout = options_.timeout;
  t.whole_request = options_.whole_request;
  t.max_body = options_.max_body_bytes;
  t.sink = sink;
  // Null stands for a request without a cancel check, so on_progress never calls an empty
  // function.
  t.cancelled = request.cancelled ? &request.cancelled : nullptr;
  t.download = options_.download.has_value();
  char errbuf[CURL_ERROR_SIZE] = {0};

  HeaderLines lines;
  lines.add_request_headers(request);
  set_transfer_options(h, url, options_, t, errbuf);
  std::unique_ptr<curl_slist, CurlFree> connect_to;
  if (hooks_) connect_to = apply_test_hooks(h, *hooks_);
  std::unique_ptr<curl_mime, CurlFree> mime;
  // The custom method replaces only the word on the request line; how curl sends the body and
  // reads the answer stays as set for the body's kind.
  if (set_method_and_body(h, request, t, lines, mime)) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Taken over only now, since set_method_and_body may still add a content type; curl uses the
  // list during the transfer without copying it.
  std::unique_ptr<curl_slist, CurlFree> header_list(lines.list);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  t.start = Clock::now();
  const CURLcode code = curl_easy_perform(h);
  // Before outcome_of, so the caller's own exception is not turned into an Error; the handle and
  // the lists are freed as it passes.
  if (t.thrown) std::rethrow_exception(t.thrown);
  return outcome_of(h, code, t, errbuf, url);
}

// 404 gives "404 Not Found"; a code missing from the table gives the number alone, as 599 gives
// "599".
std::string status_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  std::string s;
  append_uint(s, status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) {
      s.push_back(' ');
      s += reason;
      break;
    }
  }
  return s;
}

}  // namespace orvek::http
