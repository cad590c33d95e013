#include "base/url.h"

#include <gtest/gtest.h>

namespace orvek {
namespace {

struct NormalCase {
  const char* input;
  const char* scheme;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
};

TEST(NormalizeUrl, CanonicalParts) {
  const NormalCase cases[] = {
      {"  HTTPS://API.Orvek.AI/v1  ", "https", "api.orvek.ai", std::nullopt, "/v1"},
      {"https://api.orvek.ai:443", "https", "api.orvek.ai", std::nullopt, ""},
      {"https://api.orvek.ai:0443/", "https", "api.orvek.ai", std::nullopt, "/"},
      {"https://api.orvek.ai:8443", "https", "api.orvek.ai", 8443, ""},
      {"http://localhost:80", "http", "localhost", std::nullopt, ""},
      {"http://localhost:", "http", "localhost", std::nullopt, ""},
      {"http://LocalHost:8080/a/b/", "http", "localhost", 8080, "/a/b/"},
      {"http://127.0.0.1:9", "http", "127.0.0.1", 9, ""},
      {"http://[::1]:9000", "http", "[::1]", 9000, ""},
      {"http://[0:0:0:0:0:0:0:1]", "http", "[::1]", std::nullopt, ""},
      {"http://local%68ost", "http", "localhost", std::nullopt, ""},
      {"ftp://files.example:21", "ftp", "files.example", 21, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = normalize_url(c.input);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(NormalizeUrl, UserInfoQueryAndRebuild) {
  auto url = normalize_url("http://me:secret@Example.COM:81/p?q=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->user, "me");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(url->origin(), "http://example.com:81");
  EXPECT_EQ(url->text(), "http://me:secret@example.com:81/p?q=1#f");

  // An empty password is no password.
  auto empty = normalize_url("http://me:@localhost");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->user, "me");
  EXPECT_FALSE(empty->password);
}

TEST(NormalizeUrl, Refusals) {
  for (const char* input : {"", "not a url", "//localhost/", "http://local host/",
                            "http://localhost:65536", "http://ex%00ample/", "http://a%2fb/",
                            "http://caf%C3%A9.example/", "http://[v1.x]/"}) {
    SCOPED_TRACE(input);
    auto url = normalize_url(input);
    EXPECT_FALSE(url.ok());
  }
  // The error never repeats the URL, which may hold a password.
  auto bad = normalize_url("http://me:hunter2@local host/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find("hunter2"), std::string::npos);
}

TEST(FormEncode, KeepsUnreservedEncodesTheRest) {
  EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_encode("a b"), "a+b");
  EXPECT_EQ(form_encode("~/?&=+%"), "%7E%2F%3F%26%3D%2B%25");
  EXPECT_EQ(form_encode("\xC3\xA9\n"), "%C3%A9%0A");
  EXPECT_EQ(form_encode_pairs({{"backend", "turbo"}, {"a b", "c&d"}, {"empty", ""}}),
            "backend=turbo&a+b=c%26d&empty=");
  EXPECT_EQ(form_encode_pairs({}), "");
}

TEST(PercentDecode, EscapesDecodedAndMalformedOnesKept) {
  struct Case {
    std::string_view text;
    std::string percent;
    std::string form;
  };
  const Case cases[] = {
      {"a%20b", "a b", "a b"},
      {"%e1%88%b0%C3%A9", "\xE1\x88\xB0\xC3\xA9", "\xE1\x88\xB0\xC3\xA9"},
      {"a+b%2B", "a+b+", "a b+"},      // an escaped "+" stays a plus in forms
      {"%", "%", "%"},
      {"%4", "%4", "%4"},              // too short at the end
      {"%41", "A", "A"},               // exactly at the end
      {"%zz%4g", "%zz%4g", "%zz%4g"},  // not hex
      {"%%41", "%A", "%A"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%FF", "\xFF", "\xFF"},       // any byte, not only UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.percent);
    EXPECT_EQ(form_decode(c.text), c.form);
  }
}

}  // namespace
}  // namespace orvek
