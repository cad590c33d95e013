/*
 * Sends requests through the HTTP client to servers on the loopback interface, then checks both
 * the answer the caller gets and the request the server recorded. Most tests share one pattern:
 * script replies on the fake, build a client whose connections all end at that fake, send, and
 * read fake.requests(). That list is in arrival order, so its indexes follow the order of the
 * sends. A failure before the head of an answer comes back as an error with a kind, while a
 * failure after it leaves the answer ok and sets body_error. TrailerServer replaces the fake for
 * the one reply that needs hand-written bytes on the socket.
 */
#include "base/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/crypto.h"
#include "base/http_test_hooks.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/fakes/test_certs.h"

namespace orvek::http {
namespace {

using testing::FakeCloud;
using testing::Reply;
using namespace std::chrono_literals;

// Builds a client for one fake. A failed build is recorded as a test failure and gives null,
// because gtest's ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<const Client> client_for(const FakeCloud& fake, ClientOptions options = {},
                                         std::string ca_file = {}) {
  // A time-out equal to the default counts as "not chosen" and becomes 20 s, while any other
  // value, such as the 500 ms used further down, is kept. A test that sets the default value on
  // purpose also ends up with 20 s.
  if (options.timeout == ClientOptions{}.timeout) options.timeout = 20s;
  // Every host and port goes to the fake: no name is ever looked up.
  auto made = make_client_for_tests(std::move(options), TestHooks{std::move(ca_file), {fake.connect_all_here()}});
  EXPECT_TRUE(made.ok());
  return made.ok() ? *made : nullptr;
}

// Hands out a text in pieces of at most `step` bytes.
class PieceReader : public BodyReader {
 public:
  // The step must be above 0: with 0 each read would return 0 bytes, which is also what the end of
  // the text looks like.
  PieceReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  // The smallest of buffer room, step and remaining text decides each piece. "short" with step 2
  // and a roomy buffer gives 2, 2, 1 and then 0 for the end. pos_ never passes data_.size(), so
  // the subtraction cannot wrap.
  Result<std::size_t, std::string> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// gtest builds a new fixture object for each test, so each one starts with its own fake and an
// empty request list.
class HttpClient : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a fake that
  // did not start.
  void SetUp() override { ASSERT_TRUE(fake.running()) << fake.start_error(); }
  FakeCloud fake;
};

TEST_F(HttpClient, QueryHeadersAndAnswer) {
  fake.script("GET", "/echo", Reply::json(200, R"({"ok":true})").with_header("Retry-After", "7"));
  ClientOptions options;
  options.user_agent = "orvek-captions/0.2.1";
  auto client = client_for(fake, options);
  Request request("GET", "http://api.orvek.invalid/echo");
  request.add_query("backend", "turbo");
  // A space, an ampersand, a slash and a non-ASCII letter each need encoding. The raw query
  // checked below has the space as +, & as %26, / as %2F and é as its two UTF-8 bytes, %C3%A9.
  request.add_query("text", "a b&c/é");
  // Tab is the control character that a header value may hold;
  // ControlCharactersAreRefusedBeforeSending covers ones that are refused.
  request.set_header("X-Custom", "one\ttab");
  auto answer = client->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  // The two lookups use different cases from each other and from the scripted name, so header
  // names have to match without regard to case.
  ASSERT_NE(answer->header("RETRY-AFTER"), nullptr);
  EXPECT_EQ(*answer->header("retry-after"), "7");
  EXPECT_FALSE(answer->body_error);

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "backend=turbo&text=a+b%26c%2F%C3%A9");
  EXPECT_EQ(seen[0].query_value("text"), "a b&c/é");
  EXPECT_EQ(*seen[0].header("user-agent"), "orvek-captions/0.2.1");
  EXPECT_EQ(*seen[0].header("x-custom"), "one\ttab");
  // The Host header follows the URL, not the address connected to. It has no port because the URL
  // names none, although the fake listens on a port of its own.
  EXPECT_EQ(*seen[0].header("host"), "api.orvek.invalid");
}

// No reply is scripted, so an ok answer here only means the exchange was completed. What counts
// are the six recorded requests, read back in the order they were sent.
TEST_F(HttpClient, Bodies) {
  auto client = client_for(fake);
  const std::string base = "http://api.orvek.invalid";

  Request json("POST", base + "/json");
  json.set_json(R"({"a":1})");
  ASSERT_TRUE(client->send(json).ok());

  Request form("POST", base + "/form");
  // The audio data holds a NUL, a line break and two dashes, bytes that a text-based or careless
  // boundary scan would trip over. The length must be given, since a plain literal would end at
  // the first NUL. It is 11 because the ten written bytes are followed by the literal's own
  // closing NUL, which is sent too.
  form.body = MultipartBody{{MultipartPart{"audio", "audio.wav", "audio/wav",
                                           std::make_shared<const std::string>(std::string("RIFF\0\r\n--x", 11))},
                             MultipartPart{"note", "", "", std::make_shared<const std::string>("plain")}}};
  ASSERT_TRUE(client->send(form).ok());

  std::string big(300000, '\0');
  // 7 is odd, so the low byte of i * 7 runs through all 256 values before it repeats, and the
  // upload contains every possible byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Request put("PUT", base + "/put");
  // The reader gives at most 1000 bytes at a time, so the client has to call it at least 300 times
  // to fill the declared size.
  put.body = StreamBody{std::make_shared<PieceReader>(big, 1000), big.size(), "application/octet-stream"};
  ASSERT_TRUE(client->send(put).ok());

  Request empty_post("POST", base + "/empty");
  ASSERT_TRUE(client->send(empty_post).ok());

  Request ranged("GET", base + "/range");
  // Only the range itself is set here; the client puts "bytes=" in front, as the recorded header
  // shows.
  ranged.range = "5-";
  ASSERT_TRUE(client->send(ranged).ok());

  ASSERT_TRUE(client->send(Request("DELETE", base + "/delete")).ok());

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 6u);
  // libcurl can add "Expect: 100-continue" to a large upload and then wait for the server's
  // go-ahead. None of the six requests may carry it, the 300000-byte PUT included.
  for (const auto& r : seen) EXPECT_EQ(r.header("expect"), nullptr) << r.path;

  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");

  auto parts = testing::parse_multipart(*seen[1].header("content-type"), seen[1].body);
  ASSERT_TRUE(parts.ok()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "audio");
  EXPECT_EQ((*parts)[0].file_name, "audio.wav");
  EXPECT_EQ((*parts)[0].content_type, "audio/wav");
  EXPECT_EQ((*parts)[0].data, std::string("RIFF\0\r\n--x", 11));
  EXPECT_EQ((*parts)[1].name, "note");
  EXPECT_EQ((*parts)[1].data, "plain");

  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].body_sha256, sha256_hex(big));
  // The size declared in StreamBody goes out as Content-Length.
  EXPECT_EQ(*seen[2].header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(*seen[2].header("content-type"), "application/octet-stream");

  // A POST without a body still has to state a length of 0.
  EXPECT_EQ(*seen[3].header("content-length"), "0");
  EXPECT_EQ(*seen[4].header("range"), "bytes=5-");
  EXPECT_EQ(seen[5].method, "DELETE");
  EXPECT_EQ(seen[5].body, "");
}

TEST_F(HttpClient, StreamThatEndsEarlyFails) {
  auto client = client_for(fake);
  Request put("PUT", "http://api.orvek.invalid/put");
  // The reader runs dry after 5 bytes although 10 are declared. By then the length has been
  // promised to the server, so the client must fail the request and cannot pass it off as
  // complete.
  put.body = StreamBody{std::make_shared<PieceReader>("short", 2), 10, ""};
  auto answer = client->send(put);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ErrorKind::Other);
  EXPECT_NE(answer.error().message.find("ended after 5 of 10 bytes"), std::string::npos)
      << answer.error().message;
}

TEST_F(HttpClient, ControlCharactersAreRefusedBeforeSending) {
  auto client = client_for(fake);
  // Line feed, carriage return, NUL and DEL each get a turn. A line break inside a value could
  // otherwise start a header of its own, as "Injected: 1" would. The NUL case needs its length of
  // 8 spelled out: six characters, the NUL and the b.
  for (const std::string& value : {std::string("s3cr3t\nInjected: 1"), std::string("s3cr3t\r"),
                                   std::string("s3cr3t\0b", 8), std::string("s3cr3t\x7f")}) {
    Request request("GET", "http://api.orvek.invalid/x");
    request.set_header("x-api-key", value, true);
    // set_header reports nothing itself; it leaves the refusal in build_error, and send then
    // returns it with kind Build.
    ASSERT_TRUE(request.build_error);
    auto answer = client->send(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, ErrorKind::Build);
    // The message names the header so the caller can find it, but must not contain the value,
    // which may be a key.
    EXPECT_NE(answer.error().message.find("x-api-key"), std::string::npos);
    EXPECT_EQ(answer.error().message.find("s3cr3t"), std::string::npos);
  }
  // A header pushed past set_header is checked when sent.
  Request direct("GET", "http://api.orvek.invalid/x");
  direct.headers.push_back(Header{"Authorization", "Bearer a\nb", true});
  auto answer = client->send(direct);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ErrorKind::Build);
  EXPECT_EQ(answer.error().message.find("Bearer"), std::string::npos);
  // Covers the four looped requests and the direct one: not one of them reached the server.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpRequest, DebugTextRedactsSecrets) {
  Request request("GET", "https://api.orvek.invalid/x");
  request.set_header("Authorization", "Bearer tok-1", true);
  // This header and apikey are set without the secret flag and must be hidden by their names
  // alone. X-Session is the opposite case, hidden because of its flag.
  request.set_header("x-api-key", "key-2");
  request.set_header("apikey", "key-3");
  request.set_header("X-Session", "sess-4", true);
  request.set_header("X-Plain", "visible");
  const std::string text = request.debug_text();
  for (const char* secret : {"tok-1", "key-2", "key-3", "sess-4"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // An ordinary header stays readable, so hiding all values would not pass.
  EXPECT_NE(text.find("X-Plain: visible"), std::string::npos);
  EXPECT_NE(text.find("x-api-key: <redacted>"), std::string::npos);
}

TEST_F(HttpClient, RedirectPolicySeesEveryHop) {
  // Six redirects are scripted although five requests are expected, so it is the policy that ends
  // the chain and not a missing reply.
  for (int i = 1; i <= 6; ++i) {
    fake.script("GET", "/hop/" + std::to_string(i),
                Reply::redirect(302, "/hop/" + std::to_string(i + 1)));
  }
  std::vector<std::pair<std::string, std::size_t>> asked;
  ClientOptions options;
  // The second argument is the number of requests already sent. It is 1 when /hop/2 is proposed
  // and 5 when /hop/6 is, where 5 < 5 is false and the chain stops.
  options.redirect_policy = [&](std::string_view target, std::size_t requested) {
    asked.emplace_back(std::string(target), requested);
    return requested < 5;
  };
  auto client = client_for(fake, options);
  Request request("GET", "http://api.orvek.invalid:8080/hop/1");
  request.add_query("a", "1");
  auto answer = client->send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  // The fifth answer is a redirect the policy stops; it is the answer.
  EXPECT_EQ(answer->status, 302);
  // The refused target is handed back as a full URL, with the host and port 8080 filled in from
  // the request because the Location was only a path.
  EXPECT_EQ(answer->redirect_url, "http://api.orvek.invalid:8080/hop/6");
  ASSERT_EQ(asked.size(), 5u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].first, "http://api.orvek.invalid:8080/hop/" + std::to_string(i + 2));
    EXPECT_EQ(asked[i].second, i + 1);
  }
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 5u);
  // The added query belongs to the first request only. Later targets come from the Location
  // header, so /hop/5 arrives without it.
  EXPECT_EQ(seen[0].target, "/hop/1?a=1");
  EXPECT_EQ(seen[4].target, "/hop/5");
}

TEST_F(HttpClient, RedirectMethodsBodiesAndSecrets) {
  // A second server plays the other host, so a redirect that leaves the first host shows up by
  // where it arrives.
  FakeCloud other;
  ASSERT_TRUE(other.running());
  fake.script("POST", "/see-other", Reply::redirect(303, "/landed"));
  fake.script("POST", "/temporary", Reply::redirect(307, "/landed"));
  fake.script("PUT", "/stream", Reply::redirect(307, "/landed"));
  fake.script("GET", "/elsewhere",
              Reply::redirect(302, "http://other.orvek.invalid:" + std::to_string(other.port()) + "/landed"));
  ClientOptions options;
  // Agrees to every hop, so whatever is not followed below is the client's own decision.
  options.redirect_policy = [](std::string_view, std::size_t) { return true; };
  // Two fakes: send each host to its own.
  auto made = make_client_for_tests(
      options, TestHooks{{},
                         {"other.orvek.invalid::127.0.0.1:" + std::to_string(other.port()), fake.connect_all_here()}});
  ASSERT_TRUE(made.ok());
  auto client = *made;
  const std::string base = "http://api.orvek.invalid";

  Request see_other("POST", base + "/see-other");
  see_other.set_json("{}");
  EXPECT_EQ(client->send(see_other)->status, 404);  // /landed is not scripted
  Request temporary("POST", base + "/temporary");
  temporary.set_json(R"({"keep":1})");
  EXPECT_EQ(client->send(temporary)->status, 404);
  Request stream("PUT", base + "/stream");
  stream.body = StreamBody{std::make_shared<PieceReader>("abc", 3), 3, ""};
  // The reader has been used up by the first attempt and has no way back to its start. The 307 is
  // therefore returned to the caller even though the policy allows the hop.
  EXPECT_EQ(client->send(stream)->status, 307);  // a stream is never sent twice
  Request elsewhere("GET", base + "/elsewhere");
  elsewhere.set_header("x-api-key", "secret-key", true);
  elsewhere.set_header("X-Plain", "kept");
  EXPECT_EQ(client->send(elsewhere)->status, 404);

  auto seen = fake.requests();
  // The 303 and the 307 take two entries each, at 0 to 1 and 2 to 3. The stream takes one at 4,
  // and /elsewhere one at 5 because its second hop went to the other fake.
  ASSERT_EQ(seen.size(), 6u);
  // After a 303 the POST becomes a GET, and the body goes together with the header that described
  // it. After the 307 below, method and body stay as they were.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/landed");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("content-type"), nullptr);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, R"({"keep":1})");
  EXPECT_EQ(seen[4].path, "/stream");
  EXPECT_EQ(seen[5].path, "/elsewhere");
  auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  // A header set as secret is dropped when a redirect leads to another host, while an ordinary one
  // travels along.
  EXPECT_EQ(moved[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*moved[0].header("x-plain"), "kept");
}

TEST_F(HttpClient, TransportFailuresAreToldApart) {
  // A listener that is gone: connection refused.
  std::uint16_t closed_port = 0;
  {
    FakeCloud gone;
    closed_port = gone.port();
  }
  auto refused = make_client_for_tests({}, TestHooks{{}, {"::127.0.0.1:" + std::to_string(closed_port)}});
  auto no_server = (*refused)->send(Request("GET", "http://api.orvek.invalid/x"));
  ASSERT_FALSE(no_server.ok());
  EXPECT_EQ(no_server.error().kind, ErrorKind::Connect);

  // glibc refuses a label over 63 bytes before sending any DNS query, so
  // this name fails to resolve without touching the network.
  auto plain = make_client_for_tests({}, TestHooks{});  // no proxy either
  // Without a connect-to entry the host name goes to the real resolver, which is what this case
  // needs.
  ASSERT_TRUE(plain.ok());
  const std::string long_label(64, 'a');
  auto unresolved = (*plain)->send(Request("GET", "http://" + long_label + ".invalid/"));
  ASSERT_FALSE(unresolved.ok());
  // A name that cannot be resolved has the same kind as a refused connection: in both cases no
  // server was reached.
  EXPECT_EQ(unresolved.error().kind, ErrorKind::Connect) << unresolved.error().message;

  auto client = client_for(fake);
  ClientOptions quick_options;
  // Only the cases that wait for a time-out use this client. The others keep the 20 s of
  // client_for, so a slow machine does not turn them into time-outs.
  quick_options.timeout = 500ms;
  auto quick = client_for(fake, quick_options);
  fake.script("GET", "/closed", Reply::close_without_answer());
  fake.script("GET", "/slow", Reply::json(200, "{}").with_delay(10s));
  fake.script("GET", "/stall", Reply::json(503, R"({"message":"partial"})").stall_after(4));
  fake.script("GET", "/drop", Reply::json(200, R"({"message":"partial"})").drop_after(4));

  auto closed = client->send(Request("GET", "http://api.orvek.invalid/closed"));
  ASSERT_FALSE(closed.ok());
  // The connection was made and then lost, so this is neither Connect nor Timeout.
  EXPECT_EQ(closed.error().kind, ErrorKind::Other);

  auto slow = quick->send(Request("GET", "http://api.orvek.invalid/slow"));
  ASSERT_FALSE(slow.ok());
  // The head is held back for 10 s, far beyond the 500 ms limit, so there is no answer to return.
  EXPECT_EQ(slow.error().kind, ErrorKind::Timeout);

  // A head that arrived is an answer; the body's failure rides along.
  auto stall = quick->send(Request("GET", "http://api.orvek.invalid/stall"));
  ASSERT_TRUE(stall.ok());
  EXPECT_EQ(stall->status, 503);
  ASSERT_TRUE(stall->body_error);
  EXPECT_NE(stall->body_error->find("timed out reading the answer"), std::string::npos) << *stall->body_error;
  // The four bytes that came before the stall are kept next to the error.
  EXPECT_EQ(stall->body, R"({"me)");
  fake.release_stalls();

  auto drop = client->send(Request("GET", "http://api.orvek.invalid/drop"));
  ASSERT_TRUE(drop.ok());
  // The status alone does not tell that the body is cut short; a caller has to look at body_error
  // as well.
  EXPECT_EQ(drop->status, 200);
  EXPECT_TRUE(drop->body_error);
}

// Answers one request with a chunked body of "{}" followed by `trailer_bytes`
// of trailer lines, as no fake service would.
class TrailerServer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor is done.
  // If any socket call fails, port_ stays 0 and no thread is started.
  explicit TrailerServer(std::size_t trailer_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system pick a free one; getsockname
    // then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // The thread uses listener_ through this, so the object must stay in place until the
    // destructor has joined it. trailer_bytes is copied because the parameter is gone once the
    // constructor returns.
    thread_ = std::thread([this, trailer_bytes] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      std::string request;
      // The request head is read up to its blank line before answering. Closing a socket with
      // unread input can reset the connection and cost the client the answer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // In chunked coding "2" announces the two bytes of {} and "0" ends the body. Lines after
      // that are trailers, up to an empty line.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\n{}\r\n0\r\n";
      const std::string line = "X-Trailer: " + std::string(1000, 'a') + "\r\n";
      // Whole lines of 1013 bytes are added until the wanted size is reached, so it is rounded up:
      // 16384 gives 17 lines, or 17221 bytes.
      for (std::size_t sent = 0; sent < trailer_bytes; sent += line.size()) out += line;
      out += "\r\n";
      // The client may stop reading part-way: a failed send just ends it.
      for (std::size_t at = 0; at < out.size();) {
        // MSG_NOSIGNAL makes a send to a closed connection return an error. Without it SIGPIPE
        // would end the whole test program.
        const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        // send may accept only part of the data, so the loop goes on from where it stopped.
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, so the join also returns when no
  // client ever connected. The listener is closed last, after the thread has stopped using its
  // number.
  ~TrailerServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpTrailers, EndlessTrailerLinesStopTheTransfer) {
  struct Case {
    std::size_t trailer_bytes;
    bool cut_off;
  };
  // 16 KiB of trailers stays far below the limit of 1048576 bytes named in the message, and 8 MiB
  // is well past it.
  for (const Case c : {Case{16 * 1024, false}, Case{8u << 20, true}}) {
    // Each case needs a new server, since one accepts a single connection and then ends.
    TrailerServer server(c.trailer_bytes);
    ASSERT_NE(server.port(), 0);
    auto client = make_client_for_tests({}, TestHooks{{}, {"::127.0.0.1:" + std::to_string(server.port())}});
    ASSERT_TRUE(client.ok());
    auto answer = (*client)->send(Request("GET", "http://api.orvek.invalid/t"));
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    // The body is complete before the first trailer line, so even the transfer that is cut off
    // delivers it.
    EXPECT_EQ(answer->body, "{}");
    if (c.cut_off) {
      ASSERT_TRUE(answer->body_error);
      EXPECT_EQ(*answer->body_error, "the answer's header lines are longer than 1048576 bytes");
    } else {
      EXPECT_FALSE(answer->body_error) << *answer->body_error;
    }
  }
}

TEST(HttpsClient, TrustsOnlyTheTestCa) {
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  // Giving the fake a certificate makes it serve TLS; one is signed by the test CA and the other
  // is not.
  FakeCloud trusted(FakeCloud::Options{certs->server});
  FakeCloud foreign(FakeCloud::Options{certs->foreign});
  ASSERT_TRUE(trusted.running()) << trusted.start_error();
  ASSERT_TRUE(foreign.running()) << foreign.start_error();
  trusted.script("GET", "/x", Reply::json(200, "{}"));

  auto good = client_for(trusted, {}, certs->ca.string());
  auto answer = good->send(Request("GET", "https://api.orvek.invalid/x"));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(trusted.request_count(), 1u);
  EXPECT_TRUE(trusted.requests()[0].tls);

  // Another CA's certificate, or the system store alone, is refused.
  auto bad = client_for(foreign, {}, certs->ca.string());
  auto refused = bad->send(Request("GET", "https://api.orvek.invalid/x"));
  ASSERT_FALSE(refused.ok());
  // A certificate that fails the check counts as a failed connection, because no request has been
  // sent yet.
  EXPECT_EQ(refused.error().kind, ErrorKind::Connect);
  auto system_store = client_for(trusted);
  EXPECT_FALSE(system_store->send(Request("GET", "https://api.orvek.invalid/x")).ok());
  // A name the certificate does not carry is refused too.
  EXPECT_FALSE(good->send(Request("GET", "https://unlisted.orvek.invalid/x")).ok());
  // The refusals happen during the handshake, so neither server records another request: the count
  // of 1 is still the first, accepted one.
  EXPECT_EQ(foreign.request_count(), 0u);
  EXPECT_EQ(trusted.request_count(), 1u);
}

TEST(HttpStatusText, NumberAndReason) {
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  // A code without a known reason gives the number alone, with no trailing space.
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace orvek::http
