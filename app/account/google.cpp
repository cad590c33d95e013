/*
 * Signs a user in with Google through the system browser and a listener on the loopback address.
 * build_google_auth_url binds the listener and makes a random verifier and state; the address
 * carries the state and only a hash of the verifier. wait_for_google_redirect then owns all of
 * that and serves connections one at a time until one brings the right path and state.
 * exchange_google_code trades that request's code and the verifier for a session. Stray requests
 * leave the wait running; a matching one ends it, whether the exchange succeeds or not.
 */
#include "app/account/google.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/account/auth.h"
#include "app/account/email.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "base/utf8.h"

namespace orvek {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotFoundTitle = "Not found";
constexpr std::string_view kOutOfDateTitle = "This sign-in link is out of date";
constexpr std::string_view kOutOfDateMessage = "Close this tab, then sign in again in Orvek Lumetra.";
constexpr std::string_view kSignedInTitle = "You're signed in";
constexpr std::string_view kSignedInMessage = "You can close this tab and go back to Orvek Lumetra.";
constexpr std::string_view kFailedTitle = "Sign-in did not finish";

// A placeholder mark until the real artwork is supplied.
constexpr std::string_view kLogo =
    R"(<svg class="logo" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 44 44" width="44" height="44" )"
    R"(fill="currentColor" aria-hidden="true" focusable="false">)"
    R"(<path d="M22 4a18 18 0 1 0 0 36a18 18 0 1 0 0-36zm0 7a11 11 0 1 1 0 22a11 11 0 1 1 0-22z"/>)"
    R"(<circle cx="22" cy="22" r="5"/></svg>)";

Result<std::string, std::string> random_base64url(std::size_t count) {
  auto bytes = random_bytes(count);
  if (!bytes) return fail(std::move(bytes).error());
  return base64url(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Whole milliseconds, rounded up; never 0 (a receive time-out of 0 waits for ever).
std::chrono::milliseconds time_left(Clock::time_point end, Clock::time_point now) {
  // With 200 microseconds left, rounding down would give 0; this gives 1 ms. A time already past
  // is negative and becomes 1 ms as well.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
  return std::max(left, std::chrono::milliseconds(1));
}

// The request's bytes up to the first line end or the size bound; nothing
// when the time runs out, the peer closes or a read fails first.
std::optional<std::string> read_request(platform::LoopbackConnection& connection,
                                        std::chrono::milliseconds limit) {
  // The listener is non-blocking, and on some platforms an accepted connection takes that over;
  // the timed reads below need a blocking one.
  if (!connection.set_blocking()) return std::nullopt;
  // One end time for the whole request, not one per read, so a peer that sends a byte now and then
  // cannot stretch the wait.
  const auto end = Clock::now() + limit;
  std::string bytes;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) return std::nullopt;
    auto got = connection.read_some(kGoogleReadBytes, time_left(end, now));
    if (got.end != platform::LoopbackConnection::ReadEnd::Data) return std::nullopt;
    bytes += got.bytes;
    // Only the request line is needed, so headers are not waited for. At the size bound the bytes
    // are returned even without a line end, and request_target works with what is there.
    if (bytes.find('\n') != std::string::npos || bytes.size() >= kGoogleRequestBytes) return bytes;
  }
}

// The second white-space separated word of the first line.
std::optional<std::string> request_target(std::string_view bytes) {
  // Made valid UTF-8 first, as the words are found by whole code points. "GET /callback?code=x
  // HTTP/1.1" gives "/callback?code=x".
  const std::string text = lossy_utf8(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> words;
  // npos means the scan stands between words; any other value is where the current word began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    const std::size_t at = i;
    const bool space = is_white_space(next_scalar(line, i));
    if (space && start != std::string_view::npos) {
      words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A line that ends inside its second word, such as "GET /callback", has no space to close that
  // word, so it is added here.
  if (words.size() < 2 && start != std::string_view::npos) words.push_back(line.substr(start));
  if (words.size() < 2) return std::nullopt;
  // Returned as a copy, because the words are views into the local `text`.
  return std::string(words[1]);
}

json::Value pkce_body(std::string_view code, std::string_view verifier) {
  json::Value::Object body;
  body.push_back(json::Member{"auth_code", json::Value::string(std::string(code))});
  body.push_back(json::Member{"code_verifier", json::Value::string(std::string(verifier))});
  return json::Value::object(std::move(body));
}

}  // namespace

// Hashes to the raw digest bytes and encodes those, as the S256 method of PKCE asks; encoding a
// hex digest would not match on the service's side.
std::string google_code_challenge(std::string_view verifier) { return base64url(sha256_raw(verifier)); }

Result<PendingGoogleSignIn, std::string> build_google_auth_url(const AuthClient& client) {
  const AuthSettings& settings = client.settings();
  // Checked before a port is taken: without both origins neither the authorize address nor the
  // return address can be built.
  if (settings.auth_base_url.empty() || settings.site_base_url.empty()) {
    return fail(std::string(kAuthTransportFailure));
  }
  // Bound before the addresses are made, since the port chosen here goes into the return address.
  auto listener = platform::LoopbackListener::bind_local();
  if (!listener) return fail(std::move(listener).error());
  // 32 bytes take 43 base64url characters before any padding, the shortest verifier PKCE allows.
  auto verifier = random_base64url(32);
  if (!verifier) return fail(std::move(verifier).error());
  auto state = random_base64url(24);
  if (!state) return fail(std::move(state).error());

  // This address has a query of its own and is then encoded again as the value of "redirect_to".
  // Its "port=5000&state=ab" travels as "port%3D5000%26state%3Dab", so the inner "&" does not
  // split the outer query.
  const std::string return_url = settings.site_base_url + std::string(kGoogleReturnPath) + "?" +
                                 form_encode_pairs({{"port", std::to_string(listener->port())}, {"state", *state}});
  const std::string authorize_url = settings.auth_base_url + "/auth/v1/authorize?" +
                                    form_encode_pairs({{"provider", "google"},
                                                       {"redirect_to", return_url},
                                                       {"code_challenge", google_code_challenge(*verifier)},
                                                       {"code_challenge_method", "s256"}});
  PendingGoogleSignIn pending;
  pending.authorize_url = authorize_url;
  // The verifier stays in the process until the exchange; the browser sees only its challenge.
  pending.verifier = std::move(*verifier);
  pending.state = std::move(*state);
  pending.listener = std::move(*listener);
  return pending;
}

Result<AccountInfo, std::string> wait_for_google_redirect(AuthClient& client, PendingGoogleSignIn pending,
                                                          const std::atomic<bool>& cancel,
                                                          GoogleWaitLimits limits) {
  // `pending` is ours: its listener closes on every return below.
  if (auto made = pending.listener.set_nonblocking(); !made) return fail(std::move(made).error());
  // Covers the whole sign-in, however many connections come and go. It is checked between
  // connections, so one being served may run past it.
  const auto deadline = Clock::now() + limits.whole;
  // The flag is read once per pass, so a cancel takes effect after the current pause or request,
  // not in the middle of it.
  while (!cancel.load()) {
    const auto now = Clock::now();
    if (now >= deadline) return fail(std::string(kGoogleTimedOut));
    auto accepted = pending.listener.accept_one();
    if (!accepted) return fail(std::move(accepted).error());
    // Three outcomes are kept apart: an accept error ends the sign-in, an empty value means nobody
    // has connected yet, and a connection goes on below. The pause never runs past the deadline.
    if (!accepted->has_value()) {
      // The pause ends early when a browser connects.
      pending.listener.wait_for_connection(std::min(kGoogleAcceptPause, time_left(deadline, now)));
      continue;
    }
    platform::LoopbackConnection connection = std::move(**accepted);
    auto bytes = read_request(connection, limits.read_request);
    // A connection that sends nothing usable is dropped without a page and the wait goes on, since
    // browsers may open connections they never use.
    if (!bytes) continue;
    auto target = request_target(*bytes);
    // The leading slash matters because the target is glued to the host on the next line: one like
    // ":81/x" or "@host/" would change the address's authority instead of its path.
    if (!target || target->empty() || target->front() != '/') continue;
    auto url = normalize_url("http://127.0.0.1" + *target);
    if (!url) continue;
    // The path as written: "/%63allback" or "/callback/" is another path.
    if (url->path != kGoogleCallbackPath) {
      // A browser's own extra requests, such as one for a site icon, get this answer and do not
      // end the sign-in.
      write_loopback_response(connection, 404, kNotFoundTitle, "");
      continue;
    }
    const auto state = find_query_param(*url, "state");
    // Compared before the code or an error is looked at, so a tab left over from an earlier
    // sign-in can neither finish nor fail this one.
    if (!state || *state != pending.state) {
      write_loopback_response(connection, 400, kOutOfDateTitle, kOutOfDateMessage);
      continue;
    }
    // Done before the page is written, so that the page can tell the real outcome; the browser
    // waits for its answer meanwhile.
    auto result = exchange_google_code(client, pending.verifier, *url);
    if (result) {
      write_loopback_response(connection, 200, kSignedInTitle, kSignedInMessage);
    } else {
      // The status is 200 here too: the request was served, and the page's text carries the
      // failure.
      write_loopback_response(connection, 200, kFailedTitle, result.error());
    }
    return result;
  }
  // Reached only when the flag was raised; report_sign_in_result knows this text and counts a
  // cancel, not a failure.
  return fail(std::string(kGoogleCancelled));
}

Result<AccountInfo, std::string> exchange_google_code(AuthClient& client, std::string_view verifier,
                                                      const NormalizedUrl& callback) {
  // "error" is read first and wins even if a code is present. "access_denied" means the user
  // declined, which is reported apart from other errors so that it can count as a cancel.
  if (auto error = find_query_param(callback, "error")) {
    return fail(std::string(*error == "access_denied" ? kGoogleRefused : kGoogleDidNotFinish));
  }
  const auto code = find_query_param(callback, "code");
  // Only a missing "code" stops here; an empty one, as in "code=", is sent on for the service to
  // judge.
  if (!code) return fail(std::string(kGoogleIncomplete));
  auto answer = auth_request(client, "/token?grant_type=pkce", pkce_body(*code, verifier));
  if (!answer) return fail(std::move(answer).error());
  return finish_sign_in(client, answer->status, answer->body);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound for UTF-8, because these four ASCII characters never occur inside
  // a multi-byte sequence. The single quote is left alone, so the result does not suit a
  // single-quoted attribute.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string loopback_page(std::string_view title, std::string_view message) {
  // Both texts are escaped once here and placed only as element content, so callers pass them
  // plain; escaping them beforehand would show the entities.
  const std::string t = escape_html(title);
  const std::string m = escape_html(message);
  std::string page;
  page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  page += "<title>" + t + " \u00b7 Orvek Lumetra</title>\n";
  page +=
      "<style>\n"
      ":root{--bg:#fafafa;--card:#fff;--text:#09090b;--muted:#71717a;--border:#e4e4e7}\n"
      "@media (prefers-color-scheme: dark){:root{--bg:#09090b;--card:#111113;--text:#fafafa;"
      "--muted:#a1a1aa;--border:#27272a}}\n"
      "*{box-sizing:border-box}\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:16px;"
      "background:var(--bg);color:var(--text);font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",sans-serif}\n"
      ".card{width:100%;max-width:400px;padding:32px;border:1px solid var(--border);border-radius:14px;"
      "background:var(--card);text-align:center}\n"
      ".logo{display:block;width:44px;height:44px;margin:0 auto;color:var(--text)}\n"
      "h1{font-size:20px;margin:16px 0 6px}\n"
      "p{margin:0;color:var(--muted)}\n"
      "</style>\n</head>\n<body>\n<main class=\"card\">\n";
  page += kLogo;
  page += "\n<h1>" + t + "</h1>\n<p>" + m + "</p>\n</main>\n</body>\n</html>\n";
  return page;
}

std::string loopback_response(std::uint16_t status, std::string_view title, std::string_view message) {
  // Built before the headers, because content-length needs its final size.
  const std::string page = loopback_page(title, message);
  std::string out = "HTTP/1.1 " + http::status_text(status) + "\r\n";
  out += "content-type: text/html; charset=utf-8\r\n";
  out += "cache-control: no-store\r\n";
  out += "referrer-policy: no-referrer\r\n";
  // Forbids loading anything and allows inline styles, so the page must carry its style and logo
  // in itself; a linked image, script or style sheet would be blocked.
  out += "content-security-policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
  // Counts bytes, as HTTP requires: the middle dot in the title is one character but two bytes in
  // UTF-8.
  out += "content-length: " + std::to_string(page.size()) + "\r\n";
  out += "connection: close\r\n\r\n";
  out += page;
  return out;
}

void write_loopback_response(platform::LoopbackConnection& connection, std::uint16_t status,
                             std::string_view title, std::string_view message) {
  (void)connection.write_all(loopback_response(status, title, message));
  // Closed even if the write failed, in keeping with "connection: close"; whether the browser got
  // the page does not affect the sign-in's result.
  connection.close();
}

std::optional<std::string> find_query_param(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t eq = item.find('=');
    // Names are decoded before they are compared, so "st%61te" matches "state". The first match
    // wins: "a=1&a=2" gives "1".
    if (form_decode(item.substr(0, eq)) == key) {
      // A name without "=" is present with an empty value, which callers can tell from nullopt,
      // meaning it is not there.
      return eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    // Drops the item and its "&". A trailing "&" leaves an empty last item, which is compared like
    // the others before the loop ends.
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string> find_query_param(const NormalizedUrl& url, std::string_view key) {
  if (!url.query) return std::nullopt;
  return find_query_param(*url.query, key);
}

}  // namespace orvek
