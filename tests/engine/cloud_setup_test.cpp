#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unistd.h>

#include "tests/engine/cloud_test_util.h"

namespace orvek {
namespace {

using namespace cloud_test;
using testing::FakeCloud;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kRuleText = "the API base URL must be " + kApiBase +
                              " (or http://127.0.0.1 / http://localhost for local testing)";

TEST(CloudConfigDefaults, FieldByField) {
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<Result<std::string, std::string>>{std::string("t")});
  const CloudConfig config = default_cloud_config(tokens);
  EXPECT_EQ(config.base_url, "https://" + std::string(official_api_host()));
  EXPECT_EQ(config.base_url, official_api_base_url());
  EXPECT_EQ(config.api_key, "");
  EXPECT_EQ(config.model, "turbo");
  EXPECT_EQ(config.fallback_model, "standard");
  EXPECT_EQ(config.timeout, std::chrono::seconds(600));
  EXPECT_EQ(config.token_provider, tokens);
  EXPECT_FALSE(config.speakers);
  // The built-in host passes its own rule.
  auto host = check_api_base_url(official_api_base_url());
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, official_api_host());
}

TEST(CloudBaseUrlRule, Table) {
  struct Case {
    const char* url;
    const char* host;  // null: refused
  };
  const Case cases[] = {
      {"https://api.orvek.invalid", "api.orvek.invalid"},
      {"https://API.ORVEK.INVALID", "api.orvek.invalid"},
      {"HTTPS://Api.Orvek.Invalid/", "api.orvek.invalid"},
      {"https://api.orvek.invalid:443", "api.orvek.invalid"},
      {"  https://api.orvek.invalid/any/path?q=1#f  ", "api.orvek.invalid"},
      {"https://api.orvek.invalid:8443", nullptr},
      {"https://api.orvek.invalid:80", nullptr},
      {"https://127.0.0.1", nullptr},
      {"https://localhost", nullptr},
      {"https://other.orvek.invalid", nullptr},
      {"http://api.orvek.invalid", nullptr},
      {"http://localhost", "localhost"},
      {"http://LOCALHOST:8080", "localhost"},
      {"http://127.0.0.1:1234", "127.0.0.1"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http://[::1]", "[::1]"},
      {"http://[0::1]:9", "[::1]"},
      {"http://user@localhost", nullptr},
      {"http://:secret@localhost", nullptr},
      {"http://user:pass@127.0.0.1", nullptr},
      {"http://localhost.example", nullptr},
      {"http://10.0.0.1", nullptr},
      {"ftp://localhost", nullptr},
      {"ws://localhost", nullptr},
      {"localhost:8080", nullptr},
      {"", nullptr},
      {"http://", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto host = check_api_base_url_for_host(c.url, kApiHost);
    if (c.host != nullptr) {
      ASSERT_TRUE(host.ok()) << host.error().display();
      EXPECT_EQ(*host, c.host);
    } else {
      ASSERT_FALSE(host.ok());
      EXPECT_EQ(host.error(), EngineError::message(kRuleText));
    }
  }
}

TEST(MakeCloudClient, CredentialsAndBaseUrls) {
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<Result<std::string, std::string>>{std::string("t")});
  struct Case {
    const char* url;
    const char* api_key;
    bool signed_in;
    const char* error;  // null: built
    bool secure;
  };
  const std::string only_https = "signed-in requests only go to " + kApiBase;
  const Case cases[] = {
      {"http://localhost:9", "key", false, nullptr, false},
      {"http://[::1]:9", "key", false, nullptr, false},
      {"http://127.0.0.1", "key", false, nullptr, false},
      {"https://api.orvek.invalid", "key", false, nullptr, true},
      {"http://localhost:9", "", true, only_https.c_str(), false},
      {"http://[::1]:9", "", true, only_https.c_str(), false},
      {"http://127.0.0.1:9", "", true, only_https.c_str(), false},
      {"https://api.orvek.invalid", "", true, nullptr, true},
      // Secure by the parsed scheme, not by the raw text.
      {"HTTPS://API.orvek.invalid", "", true, nullptr, true},
      {"HTTPS://API.orvek.invalid", "key", false, nullptr, true},
      {"http://localhost", "", false, "an Orvek AI API key is required for cloud mode", false},
      {"http://localhost", " \t\u3000", false, "an Orvek AI API key is required for cloud mode", false},
      {"http://localhost", "key\twith-tab", false, nullptr, false},
      {"https://127.0.0.1", "key", false, kRuleText.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " key=" + c.api_key + (c.signed_in ? " signed in" : ""));
    CloudConfig config = default_cloud_config(c.signed_in ? tokens : nullptr);
    config.base_url = c.url;
    config.api_key = c.api_key;
    CloudTestOptions options;
    options.official_host = kApiHost;
    auto client = make_cloud_client_for_tests(config, options);
    if (c.error == nullptr) {
      ASSERT_TRUE(client.ok()) << client.error().display();
      EXPECT_EQ(client->secure(), c.secure);
      EXPECT_EQ(client->wait_unit(), std::chrono::seconds(1));
      EXPECT_TRUE(client->delete_on_cancel());
      EXPECT_EQ(client->http()->options().user_agent, "orvek-captions/0.2.1");
      EXPECT_EQ(client->http()->options().timeout, std::chrono::seconds(600));
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error(), EngineError::message(c.error));
    }
  }
  // The production entry point checks against the built-in host.
  CloudConfig config = default_cloud_config(nullptr);
  config.api_key = "key";
  EXPECT_TRUE(make_cloud_client(config).ok());
}

TEST(MakeCloudClient, RefusesAnApiKeyThatCannotBeSent) {
  for (const char* key : {"abc\ndef", "abc\r", "abc\x01", "abc\x7f"}) {
    CloudConfig config = default_cloud_config(nullptr);
    config.base_url = "http://127.0.0.1:9";
    config.api_key = key;
    auto client = make_cloud_client(config);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind(), EngineError::Kind::Message);
    EXPECT_THAT(client.error().display(), HasSubstr("API key"));
    EXPECT_THAT(client.error().display(), Not(HasSubstr("abc")));
  }
}

TEST(CloudClientAnswers, BackendProperties) {
  struct Case {
    const char* model;
    bool speakers;
    const char* label;
    const char* variant;
  };
  const Case cases[] = {
      {"turbo", true, "Orvek AI cloud (GPU)", "speakers"},
      {"turbo", false, "Orvek AI cloud (GPU)", ""},
      {"standard", true, "Orvek AI cloud (CPU)", ""},
      {"Turbo", true, "Orvek AI cloud (Turbo)", ""},
      {"", false, "Orvek AI cloud ()", ""},
      {"large-v3", true, "Orvek AI cloud (large-v3)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    CloudConfig config = default_cloud_config(nullptr);
    config.base_url = "http://localhost:1";
    config.api_key = "key";
    config.model = c.model;
    config.speakers = c.speakers;
    auto client = make_cloud_client(config);
    ASSERT_TRUE(client.ok());
    TranscriptionBackend& backend = *client;
    EXPECT_EQ(backend.backend_label(), c.label);
    EXPECT_EQ(backend.run_key_variant(), c.variant);
    EXPECT_EQ(backend.max_chunk_seconds(), 170.0);
    EXPECT_EQ(backend.target_chunk_seconds(), 120.0);
    // Long-file jobs only with the model "turbo", compared exactly.
    EXPECT_EQ(backend.long_file_jobs() != nullptr, std::string_view(c.model) == "turbo");
    LongFileJobs& jobs = *client;
    EXPECT_EQ(jobs.max_part_seconds(), 10740.0);
    EXPECT_EQ(jobs.min_file_seconds(), 170.0);
  }
}

TEST(CloudClientAnswers, SpeechUrlsIgnoreTrailingSlashes) {
  for (const char* base : {"http://127.0.0.1:5", "http://127.0.0.1:5/", "http://127.0.0.1:5///", " http://127.0.0.1:5// "}) {
    CloudConfig config = default_cloud_config(nullptr);
    config.base_url = base;
    config.api_key = "key";
    auto client = make_cloud_client(config);
    ASSERT_TRUE(client.ok()) << base;
    EXPECT_EQ(client->speech_url("/transcribe"), "http://127.0.0.1:5/api/v1/quorel/transcribe") << base;
    EXPECT_EQ(client->api_url("/api/v1/translate"), "http://127.0.0.1:5/api/v1/translate") << base;
  }
  CloudConfig config = default_cloud_config(nullptr);
  config.base_url = "http://localhost:7/proxy//";
  config.api_key = "key";
  auto client = make_cloud_client(config);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->speech_url("/jobs/x"), "http://localhost:7/proxy/api/v1/quorel/jobs/x");
}

TEST(RequestIds, FormatAndUniqueness) {
  const std::regex form("captions_([0-9]+)_([0-9]+)_([0-9]+)");
  std::set<std::string> seen;
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_request_id();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
    const std::uint64_t counter = std::stoull(m[3].str());
    if (i > 0) {
      EXPECT_EQ(counter, last + 1);
    }
    last = counter;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(FollowApiRedirect, Table) {
  struct Case {
    const char* target;
    std::size_t requested;
    const char* host;
    bool secure;
    bool follow;
  };
  const Case cases[] = {
      {"https://api.orvek.invalid/next", 1, "api.orvek.invalid", true, true},
      {"https://API.Orvek.Invalid/next", 1, "api.orvek.invalid", true, true},
      {"https://api.orvek.invalid/next", 4, "api.orvek.invalid", true, true},
      {"https://api.orvek.invalid/next", 5, "api.orvek.invalid", true, false},
      {"https://other.orvek.invalid/next", 1, "api.orvek.invalid", true, false},
      {"https://evil.example/?api.orvek.invalid", 1, "api.orvek.invalid", true, false},
      {"https://api.orvek.invalid@evil.example/", 1, "api.orvek.invalid", true, false},
      {"http://api.orvek.invalid/next", 1, "api.orvek.invalid", true, false},
      {"http://localhost:9/next", 1, "localhost", false, true},
      {"https://localhost:9/next", 1, "localhost", false, true},
      {"http://127.0.0.1:9/next", 1, "localhost", false, false},
      {"http://localhost:9/next", 5, "localhost", false, false},
      {"mailto:someone@api.orvek.invalid", 1, "api.orvek.invalid", true, false},
      {"not a url", 1, "api.orvek.invalid", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " #" + std::to_string(c.requested));
    EXPECT_EQ(follow_api_redirect(c.target, c.requested, c.host, c.secure), c.follow);
  }
}

class CloudRedirects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.running()) << fake.start_error();
    client = client_for(fake, key_config(fake));
    ASSERT_TRUE(client);
  }

  EngineResult<ApiResponse> get(const std::string& path) {
    ProgressContext context{nullptr, std::make_shared<std::atomic<bool>>(false)};
    return send_with_retry(*client, context, 0.0, [path](const CloudClient& c) {
      return build_get_request(c, c.speech_url(path));
    });
  }

  FakeCloud fake;
  std::unique_ptr<CloudClient> client;
};

TEST_F(CloudRedirects, SameHostIsFollowedUpToFiveUrls) {
  const std::string local = "http://127.0.0.1:" + std::to_string(fake.port());
  fake.script("GET", "/api/v1/quorel/requests/a", Reply::redirect(302, "/api/v1/quorel/requests/b"));
  fake.script("GET", "/api/v1/quorel/requests/b", Reply::redirect(307, local + "/api/v1/quorel/requests/c"));
  fake.script("GET", "/api/v1/quorel/requests/c", Reply::json(200, R"({"data":{}})"));
  auto followed = get("/requests/a");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(fake.request_count(), 3u);
  // Every hop carries the key: it stays on the checked host.
  for (const auto& r : fake.requests()) EXPECT_EQ(*r.header("x-api-key"), "test-key");

  for (int i = 1; i <= 6; ++i) {
    fake.script("GET", "/api/v1/quorel/requests/loop" + std::to_string(i),
                Reply::redirect(301, "/api/v1/quorel/requests/loop" + std::to_string(i + 1)));
  }
  auto stopped = get("/requests/loop1");
  ASSERT_TRUE(stopped.ok());
  // The fifth answer is a redirect that is not followed: a final failure below 500.
  EXPECT_EQ(stopped->status, 301);
  EXPECT_EQ(fake.request_count(), 3u + 5u);
  EXPECT_EQ(map_api_status(*stopped).error, EngineError::transcription_failed("API error 301"));
}

TEST_F(CloudRedirects, AnotherHostIsNotFollowed) {
  fake.script("GET", "/api/v1/quorel/requests/a",
              Reply::redirect(302, "http://other.orvek.invalid:" + std::to_string(fake.port()) + "/steal"));
  auto answer = get("/requests/a");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(fake.request_count(), 1u);
}

// The mended secure flag: an "HTTPS://" base must not follow a redirect to
// plain http, where the key would travel in the clear.
TEST(CloudHttps, UpperCaseSchemeIsSecureAndRefusesHttpRedirects) {
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  FakeCloud secure(FakeCloud::Options{certs->server});
  FakeCloud plain;
  ASSERT_TRUE(secure.running() && plain.running());
  const std::string plain_port = std::to_string(plain.port());
  secure.script("GET", "/api/v1/quorel/requests/a",
                Reply::redirect(302, "http://" + kApiHost + ":" + plain_port + "/api/v1/quorel/requests/b"));
  plain.script("GET", "/api/v1/quorel/requests/b", Reply::json(200, "{}"));

  CloudConfig config = default_cloud_config(nullptr);
  config.base_url = "HTTPS://API.ORVEK.INVALID";
  config.api_key = "secret-key";
  config.timeout = 20s;
  CloudTestOptions options = options_for(secure);
  options.http.connect_to = {kApiHost + ":" + plain_port + ":127.0.0.1:" + plain_port, secure.connect_all_here()};
  auto client = make_cloud_client_for_tests(config, options);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(client->secure());
  ProgressContext context{nullptr, std::make_shared<std::atomic<bool>>(false)};
  auto answer = send_with_retry(*client, context, 0.0, [](const CloudClient& c) {
    return build_get_request(c, c.speech_url("/requests/a"));
  });
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(secure.request_count(), 1u);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(CloudAuthentication, HeadersAndFailures) {
  CloudConfig keyed = default_cloud_config(nullptr);
  keyed.base_url = "http://localhost:1";
  keyed.api_key = " key-as-stored ";
  auto key_client = make_cloud_client(keyed);
  ASSERT_TRUE(key_client.ok());
  auto with_key = authenticate_request(http::Request("GET", "http://localhost:1/x"), *key_client);
  ASSERT_TRUE(with_key.ok());
  ASSERT_EQ(with_key->headers.size(), 1u);
  EXPECT_EQ(with_key->headers[0].name, "x-api-key");
  EXPECT_EQ(with_key->headers[0].value, " key-as-stored ");
  EXPECT_TRUE(with_key->headers[0].sensitive);

  auto tokens = std::make_shared<ScriptedTokens>(std::vector<Result<std::string, std::string>>{
      std::string("tok-1"), fail(std::string("not signed in")), std::string("zq9\n2")});
  CloudTestOptions options;
  options.official_host = kApiHost;
  CloudConfig config = default_cloud_config(tokens);
  config.base_url = kApiBase;
  auto signed_in = make_cloud_client_for_tests(config, options);
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();

  auto bearer = authenticate_request(http::Request("GET", kApiBase + "/x"), *signed_in);
  ASSERT_TRUE(bearer.ok());
  ASSERT_EQ(bearer->headers.size(), 1u);
  EXPECT_EQ(bearer->headers[0].name, "Authorization");
  EXPECT_EQ(bearer->headers[0].value, "Bearer tok-1");
  EXPECT_TRUE(bearer->headers[0].sensitive);

  auto signed_out = authenticate_request(http::Request("GET", kApiBase + "/x"), *signed_in);
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().display(), "transcription failed: you are signed out: not signed in");

  // A token that cannot be sent fails at once and never shows the token.
  auto unsendable = authenticate_request(http::Request("GET", kApiBase + "/x"), *signed_in);
  ASSERT_FALSE(unsendable.ok());
  EXPECT_EQ(unsendable.error().kind(), EngineError::Kind::TranscriptionFailed);
  EXPECT_THAT(unsendable.error().display(), HasSubstr("sign-in token"));
  EXPECT_THAT(unsendable.error().display(), Not(HasSubstr("zq9")));
  EXPECT_EQ(tokens->calls(), 3);
}

class CloudBearer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs.ok()) << certs.error();
    tokens = std::make_shared<ScriptedTokens>(std::vector<Result<std::string, std::string>>{std::string("tok-123")});
  }

  std::unique_ptr<CloudClient> signed_in_client(const FakeCloud& fake) {
    CloudConfig config = default_cloud_config(tokens);
    config.base_url = kApiBase;
    config.timeout = 20s;
    return client_for(fake, config);
  }

  const Result<testing::TestCertificates, std::string>& certs = testing::test_certificates();
  std::shared_ptr<ScriptedTokens> tokens;
};

TEST_F(CloudBearer, TokenTravelsOverVerifiedTls) {
  FakeCloud fake(FakeCloud::Options{certs->server});
  ASSERT_TRUE(fake.running()) << fake.start_error();
  fake.script("POST", testing::kTranscribePath, Reply::json(200, R"({"data":{"text":"hi","words":[]}})"));
  auto client = signed_in_client(fake);
  ASSERT_TRUE(client);
  auto result = client->transcribe_chunk(std::vector<float>(3200, 0.0f));
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "hi");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*seen[0].header("host"), kApiHost);
}

TEST_F(CloudBearer, CertificateOfAnotherCaIsRefused) {
  FakeCloud fake(FakeCloud::Options{certs->foreign});
  ASSERT_TRUE(fake.running()) << fake.start_error();
  auto client = signed_in_client(fake);
  ASSERT_TRUE(client);
  auto result = client->transcribe_chunk(std::vector<float>(3200, 0.0f));
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().display(), HasSubstr("transcription failed: network error: "));
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace orvek
