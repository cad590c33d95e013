/*
 * Sends short pieces of audio through a cloud client to a fake service and checks both sides: the
 * request the fake recorded, and the words or error text the caller gets back. A test scripts the
 * fake's answer first, then makes the call, then reads the recorded requests. The fixture holds
 * one fake, one config and a client made from a copy of that config, so a test that changes the
 * config builds its own client. The last tests need no service: they call the text spreading and
 * the JSON reader directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <regex>

#include "engine/audio.h"
#include "engine/pipeline.h"
#include "tests/engine/cloud_test_util.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using namespace cloud_test;
using testing::FakeCloud;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPath(testing::kTranscribePath);

// Goes from the highest byte down, so each shift makes room for the next lower one: bytes 80 3E 00
// 00 give 0x3E80, which is 16000. The unsigned char cast keeps a byte above 0x7F from being
// sign-extended over the others. The caller must make sure that at + 3 is inside the string.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
// Gives the raw bits without a sign. The sample check casts them to int16_t to get negative values
// back: bytes 01 80 are 0x8001, read as -32767.
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The counter part of the next request id: how many ids were drawn so far.
std::uint64_t ids_drawn() {
  // Asking for an id uses one up, so the probe itself moves the counter by one. A difference
  // between two probes therefore includes the second probe.
  const std::string id = new_request_id();
  // The counter follows the last underscore: "captions_12_345_6" gives 6.
  return std::stoull(id.substr(id.rfind('_') + 1));
}

// GoogleTest makes a new fixture object for each test, so scripted answers and recorded requests
// do not carry over from one test to the next. Within a test they do, which is why loops over
// cases compare counts relative to the start of a case.
class ShortFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the fake and
    // the client without checking them again.
    ASSERT_TRUE(fake.running()) << fake.start_error();
    config = key_config(fake);
    // Switched on so that a speakers=false in a recorded query can be put down to the model and
    // not to the config.
    config.speakers = true;
    config.timeout = 20s;
    client = client_for(fake, config);
    // client_for returns null when the client could not be made.
    ASSERT_TRUE(client);
  }

  // The default of 3200 samples is 0.2 s at 16 kHz. The length matters to the expected words where
  // the answer has no word times and the text is spread over the duration.
  EngineResult<ChunkResult> run(std::size_t samples = 3200) {
    return client->transcribe_chunk(std::vector<float>(samples, 0.25f));
  }

  // Members are destroyed in reverse order, so the client goes before the fake it talks to. Keep
  // the fake declared first.
  FakeCloud fake;
  CloudConfig config;
  std::unique_ptr<CloudClient> client;
};

TEST_F(ShortFile, RequestAsTheServiceSeesIt) {
  std::vector<float> samples(8000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.9f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  }
  // This sample and the next are out of range and must be limited before scaling: 1.5 becomes
  // 32767 and -2.0 becomes -32767.
  samples[10] = 1.5f;
  samples[11] = -2.0f;
  // Scales back to 0.5 in float arithmetic. Rounding half away from zero gives 1, where truncation
  // or rounding half to even would give 0.
  samples[12] = 0.5f / 32767.0f;
  fake.script("POST", kPath, Reply::json(200, R"({"data":{"text":"selam","words":[]}})"));
  auto result = client->transcribe_chunk(samples);
  ASSERT_TRUE(result.ok()) << result.error().display();

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/quorel/transcribe");
  // regex_match has to cover the whole query, so this also fixes the order of the parameters and
  // rules out additional ones.
  const std::regex query("backend=turbo&stream=false&timestamps=word&request_id=captions_[0-9]+_[0-9]+_[0-9]+&speakers=true");
  EXPECT_TRUE(std::regex_match(r.query, query)) << r.query;
  EXPECT_EQ(*r.header("x-api-key"), "test-key");
  // With an API key the credential travels in x-api-key alone.
  EXPECT_EQ(r.header("authorization"), nullptr);
  EXPECT_EQ(*r.header("user-agent"), "orvek-captions/0.2.1");
  // An Expect header would have the client wait for an interim answer before it sends the body.
  EXPECT_EQ(r.header("expect"), nullptr);
  EXPECT_THAT(*r.header("content-type"), StartsWith("multipart/form-data; boundary="));

  // The boundary between parts is named in the content type, so the body can't be split without
  // that header.
  auto parts = testing::parse_multipart(*r.header("content-type"), r.body);
  ASSERT_TRUE(parts.ok()) << parts.error();
  // The audio is the one form part; model, speakers and request id are in the query.
  ASSERT_EQ(parts->size(), 1u);
  const testing::FormPart& audio = (*parts)[0];
  EXPECT_EQ(audio.name, "audio");
  EXPECT_EQ(audio.file_name, "audio.wav");
  EXPECT_EQ(audio.content_type, "audio/wav");

  const std::string& wav = audio.data;
  const std::size_t n = samples.size();
  // A 44-byte header and two bytes per sample: 8000 samples make 16044 bytes.
  ASSERT_EQ(wav.size(), 44 + 2 * n);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes, the tag and the size itself: 16044 - 8 = 16036.
  EXPECT_EQ(le32(wav, 4), 36 + 2 * n);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // From here to the bit depth is the format block: 16 bytes long, PCM, one channel. The byte rate
  // follows from the other fields: 16000 samples × 1 channel × 2 bytes = 32000.
  EXPECT_EQ(le32(wav, 16), 16u);
  EXPECT_EQ(le16(wav, 20), 1);
  EXPECT_EQ(le16(wav, 22), 1);
  EXPECT_EQ(le32(wav, 24), 16000u);
  EXPECT_EQ(le32(wav, 28), 32000u);
  EXPECT_EQ(le16(wav, 32), 2);
  EXPECT_EQ(le16(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le32(wav, 40), 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Limiting comes before the cast because converting a float outside the range of int16_t is
    // undefined. The scale is the same on both sides of zero, so -32768 does not occur.
    const float limited = std::clamp(samples[i], -1.0f, 1.0f);
    const auto expected = static_cast<std::int16_t>(std::round(limited * 32767.0f));
    // ASSERT stops at the first wrong sample instead of reporting up to 8000 of them.
    ASSERT_EQ(static_cast<std::int16_t>(le16(wav, 44 + 2 * i)), expected) << "sample " << i;
  }
  // 0.5 s of audio: the text alone is spread over it.
  EXPECT_EQ(result->words, (std::vector<Word>{{"selam", 0.0, 0.4, std::nullopt}}));
  // The answer had an empty word list, so the times are derived from the length: 8000 samples are
  // 0.5 s, and the single word fills 80 % of that, up to 0.4.
  EXPECT_TRUE(result->approximate);
}

TEST_F(ShortFile, SpeakersOnlyForTurbo) {
  // The last name differs from the first in case alone. It gets speakers=false, so the model name
  // is compared exactly.
  for (const char* model : {"turbo", "standard", "Turbo"}) {
    config.model = model;
    auto c = client_for(fake, config);
    ASSERT_TRUE(c->transcribe_chunk(std::vector<float>(3200, 0.0f)).ok());
  }
  auto seen = fake.requests();
  // Three calls and three requests: none of them went on to a fallback model, so the indexes below
  // match the order of the models.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query_value("speakers"), "true");
  EXPECT_EQ(seen[1].query_value("speakers"), "false");
  EXPECT_EQ(seen[1].query_value("backend"), "standard");
  EXPECT_EQ(seen[2].query_value("speakers"), "false");
}

TEST_F(ShortFile, Answers) {
  struct Case {
    const char* name;
    Reply reply;
    // Sets the duration that untimed text is spread over: 48000 samples are 3 s, so three words
    // get 1 s each and the second runs from 1.0 to 1.8.
    std::size_t samples;
    std::vector<Word> words;
    bool approximate;
    std::string text;
  };
  // Words may come as objects or as arrays in the order text, start, end, speaker; unknown keys
  // are ignored. A missing, null or empty word list marks the result approximate, even when the
  // text is empty and no words come out.
  const std::vector<Case> cases = {
      {"timed words with speakers and the word alias",
       Reply::json(200, R"({"data":{"text":"a b","words":[{"text":"a","start":0.5,"end":0.9,"speaker":1},
                            {"word":"b","start":1,"end":1.25,"extra":true}]},"message":null})"),
       16000,
       {{"a", 0.5, 0.9, 1u}, {"b", 1.0, 1.25, std::nullopt}},
       false,
       "a b"},
      {"array forms", Reply::json(200, R"([["x y",[["x",0,0.1,null],["y",0.1,0.2,7]]],null,null])"), 16000,
       {{"x", 0.0, 0.1, std::nullopt}, {"y", 0.1, 0.2, 7u}}, false, "x y"},
      {"empty word list spreads the text", Reply::json(200, R"({"data":{"text":"a b c","words":[]}})"), 48000,
       {{"a", 0.0, 0.8, std::nullopt}, {"b", 1.0, 1.8, std::nullopt}, {"c", 2.0, 2.8, std::nullopt}}, true, "a b c"},
      {"no words key spreads the text", Reply::json(201, R"({"data":{"text":"a b c"}})"), 48000,
       {{"a", 0.0, 0.8, std::nullopt}, {"b", 1.0, 1.8, std::nullopt}, {"c", 2.0, 2.8, std::nullopt}}, true, "a b c"},
      {"empty text", Reply::json(200, R"({"data":{"text":"","words":null}})"), 16000, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is queued for one call. A call that sent a second request would also break the
    // total checked after the loop.
    fake.script("POST", kPath, c.reply);
    auto result = run(c.samples);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->text, c.text);
    EXPECT_EQ(result->words, c.words);
    EXPECT_EQ(result->approximate, c.approximate);
  }
  EXPECT_EQ(fake.request_count(), cases.size());
}

// Failures that are final: one request, no fallback.
TEST_F(ShortFile, FinalFailures) {
  // Shared by 401 and 403; a message in the body does not show up in this text.
  const std::string sign_in = "transcription failed: Orvek AI did not accept your sign-in or API key. Sign in again";
  struct Case {
    Reply reply;
    std::string error;  // exact, or a prefix when it ends in "..."
  };
  // What makes these final is the status or an unreadable answer. The wallet text depends on
  // status 402: a 400 whose body carries a credit code is still reported as a general API error. A
  // redirect is not followed, and a 200 that can't be read is not tried again.
  const std::vector<Case> cases = {
      {Reply::json(200, R"({"data":null})"), "transcription failed: API response had no data"},
      {Reply::json(200, R"({"message":"x"})"), "transcription failed: API response had no data"},
      {Reply::json(200, ""), "transcription failed: unexpected response (200 OK): ..."},
      {Reply::json(200, R"({"data":{"text":"a","words":[{"text":"a","word":"b","start":0,"end":1}]}})"),
       "transcription failed: unexpected response (200 OK): data.words[0]: duplicate field `text`..."},
      {Reply::json(200, R"({"data":{"text":"a","words":[{"text":"a","start":0,"end":1,"speaker":-1}]}})"),
       "transcription failed: unexpected response (200 OK): data.words[0].speaker: invalid value: integer `-1`, "
       "expected u32..."},
      {Reply::json(200, R"({"data":{"text":"a","text":"b"}})"),
       "transcription failed: unexpected response (200 OK): data: duplicate field `text`..."},
      {Reply::json(401, "{}"), sign_in},
      {Reply::json(403, R"({"message":"nope"})"), sign_in},
      {Reply::json(402, "{}"), "transcription failed: the Orvek AI wallet has insufficient credit"},
      {Reply::json(429, "{}"), "transcription failed: the API is busy; try again shortly"},
      {Reply::json(404, R"({"message":"gone"})"), "transcription failed: API error 404 Not Found: gone"},
      {Reply::json(404, R"({"error":{"code":"X","message":"m"}})"),
       R"(transcription failed: API error 404 Not Found: {"code":"X","message":"m"})"},
      {Reply::json(404, "{}"), "transcription failed: API error 404 Not Found: "},
      {Reply::json(400, R"({"error":{"code":"INSUFFICIENT_CREDITS"}})"),
       R"(transcription failed: API error 400 Bad Request: {"code":"INSUFFICIENT_CREDITS"})"},
      {Reply::json(418, R"({"message":"short"})"), "transcription failed: API error 418 I'm a teapot: short"},
      {Reply::text(404, "<html>not found</html>"), "transcription failed: unexpected response (404 Not Found): ..."},
      {Reply::redirect(302, "http://other.orvek.invalid/"), "transcription failed: unexpected response (302 Found): ..."},
      {Reply::json(200, R"({"data":{"text":"a"}})").drop_after(5), "transcription failed: unexpected response (200 OK): ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The fake is shared by all cases, so the count is taken anew for each.
    const std::size_t before = fake.request_count();
    fake.script("POST", kPath, c.reply);
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), EngineError::Kind::TranscriptionFailed);
    // Cuts the three dots and compares the rest as a prefix: "... (302 Found): ..." is checked up
    // to and including the space after the colon. The detail behind it is left open.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(result.error().display(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    } else {
      EXPECT_EQ(result.error().display(), c.error);
    }
    // The config has a fallback model, so a second request here would mean that a final failure
    // was wrongly treated as one worth another attempt.
    EXPECT_EQ(fake.request_count(), before + 1);
  }
}

// Server-side failures try the fallback model once with a new request id.
TEST_F(ShortFile, FallbackModel) {
  struct Case {
    const char* name;
    Reply first;
    Reply second;
    std::string error;  // empty: the second succeeds
  };
  // The body plays no part in the decision: a 502 with HTML falls back just like a 503 with JSON,
  // and so does a connection closed without an answer. When both attempts fail, the caller sees
  // the error of the second one.
  const std::vector<Case> cases = {
      {"503 with JSON", Reply::json(503, R"({"message":"busy"})"), Reply::json(200, R"({"data":{"text":"ok"}})"), ""},
      {"502 with HTML", Reply::text(502, "<html>bad gateway</html>"), Reply::json(200, R"({"data":{"text":"ok"}})"), ""},
      {"connection closed", Reply::close_without_answer(), Reply::json(200, R"({"data":{"text":"ok"}})"), ""},
      {"both fail", Reply::json(500, R"({"message":"first"})"), Reply::json(500, R"({"message":"second"})"),
       "transcription failed: API error 500 Internal Server Error: second"},
      {"fallback fails finally", Reply::json(500, "{}"), Reply::json(401, "{}"),
       "transcription failed: Orvek AI did not accept your sign-in or API key. Sign in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake.request_count();
    // Queued in order: the first model gets the first answer, the fallback the second.
    fake.script("POST", kPath, {c.first, c.second});
    auto result = run();
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().display();
      EXPECT_EQ(result->text, "ok");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display(), c.error);
    }
    auto seen = fake.requests();
    // Exactly two, also when the second answer is a 500 again: the fallback has no fallback of its
    // own.
    ASSERT_EQ(seen.size(), before + 2);
    const auto& first = seen[before];
    const auto& second = seen[before + 1];
    EXPECT_EQ(first.query_value("backend"), "turbo");
    EXPECT_EQ(first.query_value("speakers"), "true");
    EXPECT_EQ(second.query_value("backend"), "standard");
    // Speakers are still on in the config; they are dropped because the fallback model is not
    // turbo.
    EXPECT_EQ(second.query_value("speakers"), "false");
    EXPECT_NE(first.query_value("request_id"), second.query_value("request_id"));
    // The same WAV both times.
    auto a = testing::parse_multipart(*first.header("content-type"), first.body);
    auto b = testing::parse_multipart(*second.header("content-type"), second.body);
    ASSERT_TRUE(a.ok() && b.ok());
    // Compares the audio after parsing, because the raw bodies also contain the form boundary,
    // which may differ between requests.
    EXPECT_EQ((*a)[0].data, (*b)[0].data);
  }
}

TEST_F(ShortFile, NoFallbackWhenItCannotHelp) {
  // The same model, or none.
  for (std::optional<std::string> fallback : {std::optional<std::string>("turbo"), std::optional<std::string>()}) {
    // A fallback equal to the model in use counts as no fallback, so both rounds must end after
    // one request with the first error.
    config.fallback_model = fallback;
    auto c = client_for(fake, config);
    const std::size_t before = fake.request_count();
    fake.script("POST", kPath, Reply::json(503, R"({"message":"busy"})"));
    auto result = c->transcribe_chunk(std::vector<float>(3200, 0.0f));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "transcription failed: API error 503 Service Unavailable: busy");
    EXPECT_EQ(fake.request_count(), before + 1);
  }

  // No connection at all is final at once: one request id drawn, not two.
  std::uint16_t closed_port = 0;
  {
    // The inner scope ends this fake before its port is used, which leaves a port number where
    // nothing is listening.
    FakeCloud gone;
    closed_port = gone.port();
  }
  CloudConfig nowhere = config;
  nowhere.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
  CloudTestOptions options = options_for(fake);
  // options_for leads connections to the fixture's fake whatever the URL says. Without this line
  // the request would reach it instead of the closed port.
  options.http.connect_to.clear();
  auto c = make_cloud_client_for_tests(nowhere, options);
  ASSERT_TRUE(c.ok());
  // A connection that fails leaves no request to count, so the attempts are counted by their ids.
  // If this probe draws 7, the attempt draws 8 and the second probe 9, a difference of 2; a
  // fallback attempt would make it 3. Nothing else may draw ids in between.
  const std::uint64_t before = ids_drawn();
  auto result = c->transcribe_chunk(std::vector<float>(3200, 0.0f));
  const std::uint64_t after = ids_drawn();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().display(), StartsWith("transcription failed: network error: "));
  EXPECT_EQ(after - before, 2u);  // the probe itself and one attempt
}

TEST_F(ShortFile, SignInFailureSendsNothing) {
  // ScriptedTokens repeats its last answer, so a second attempt would get the same failure and
  // show up as a second call.
  auto tokens = std::make_shared<ScriptedTokens>(
      std::vector<Result<std::string, std::string>>{fail(std::string("not signed in"))});
  // No API key is set here, so the client has to ask the token provider.
  CloudConfig signed_in = default_cloud_config(tokens);
  signed_in.base_url = kApiBase;
  auto c = client_for(fake, signed_in);
  ASSERT_TRUE(c);
  auto result = c->transcribe_chunk(std::vector<float>(3200, 0.0f));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "transcription failed: you are signed out: not signed in");
  EXPECT_EQ(tokens->calls(), 1);  // no fallback attempt either
  // The token is asked for before anything is sent, so a failed sign-in never reaches the service.
  EXPECT_EQ(fake.request_count(), 0u);
}

// A short file through the whole run: while the service works on the one
// request, the run's last report says the transcription is under way.
TEST_F(ShortFile, TheRunSaysTranscribingWhileTheServiceWorks) {
  testing::TempDir dir;
  const auto wav = dir / "a.wav";
  // 2 s at 16 kHz, short enough to go out as a single request.
  std::vector<float> samples(32000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.05));
  }
  ASSERT_TRUE(write_wav_file(wav, samples).ok());
  ProgressLog log;
  std::mutex mutex;
  std::vector<Progress> seen;
  // Runs while run_pipeline is still waiting for this answer, so it is on another thread than the
  // test; the mutex guards the shared copy. The lambda refers to locals of the test, which stay
  // alive because run_pipeline returns only after the answer.
  fake.on("POST", kPath, [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    // Takes a copy, so reports made after the answer can't slip into it.
    seen = log.reports();
    return Reply::json(200, R"({"data":{"text":"selam","words":[{"text":"selam","start":0.1,"end":0.6}]}})");
  });
  auto result = run_pipeline({MediaItem{wav.string(), 0.0, 0.0, std::nullopt}}, *client, CueOptions{}, log.fn(),
                             std::make_shared<std::atomic<bool>>(false), RunOptions{});
  ASSERT_TRUE(result.ok()) << result.error().display();
  ASSERT_EQ(fake.request_count(), 1u);

  struct Want {
    const char* message;
    double progress;
    JobPhase phase;
  };
  // Transcription is reported twice, at 0.1 before the request and at 0.98 after the answer.
  const Want want[] = {
      {"Reading audio", 0.02, JobPhase::Preparing},
      {"Transcribing", 0.1, JobPhase::Transcribing},
      {"Transcribing", 0.98, JobPhase::Transcribing},
      {"Done", 1.0, JobPhase::Done},
  };
  const auto reports = log.reports();
  // Must be fatal: the loop uses the same index for both lists.
  ASSERT_EQ(reports.size(), std::size(want));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].message, want[i].message) << i;
    EXPECT_NEAR(reports[i].progress, want[i].progress, 1e-12) << i;
    EXPECT_EQ(reports[i].phase, want[i].phase) << i;
  }
  std::lock_guard lock(mutex);
  // Empty if the handler never ran or nothing had been reported by then; back() needs at least one
  // element.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().message, "Transcribing");
  // 0.1 and not 0.98 shows that the report was made before the service had answered.
  EXPECT_NEAR(seen.back().progress, 0.1, 1e-12);
  EXPECT_EQ(seen.back().phase, JobPhase::Transcribing);
}

// Checks the fake itself. The part is named "file" instead of "audio", and the fake must turn it
// down; otherwise the other tests could pass with a wrongly named part.
TEST_F(ShortFile, TheFakeRefusesAFormWithoutAudio) {
  // Built by hand because transcribe_chunk always names the part correctly. Credentials are added
  // so that the refusal is about the form.
  auto authed = authenticate_request(http::Request("POST", client->speech_url("/transcribe")), *client);
  ASSERT_TRUE(authed.ok());
  authed->body = http::MultipartBody{{http::MultipartPart{"file", "a.wav", "audio/wav",
                                                          std::make_shared<const std::string>("RIFF")}}};
  auto answer = client->http()->send(*authed);
  // An error status is still a delivered answer at this level; turning it into a failure is left
  // to the layer above.
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 400);
}

TEST(WordsFromText, SpreadsEvenly) {
  struct Case {
    std::string text;
    double duration;
    std::vector<Word> words;
  };
  // Each word gets an equal slot and fills 80 % of it: 3 s for three words makes slots of 1 s, so
  // the third runs from 2.0 to 2.8. A run of white space separates once and makes no empty words.
  // Text without words gives an empty list, and a duration of zero gives words of zero length.
  const Case cases[] = {
      {"a b c", 3.0, {{"a", 0.0, 0.8, std::nullopt}, {"b", 1.0, 1.8, std::nullopt}, {"c", 2.0, 2.8, std::nullopt}}},
      {"  one\n\ttwo  ", 2.0, {{"one", 0.0, 0.8, std::nullopt}, {"two", 1.0, 1.8, std::nullopt}}},
      // U+3000 and U+00A0 are white space; U+200B is not.
      {"\xE1\x88\xB0\xE3\x80\x80\xE1\x88\x8B\xC2\xA0x\xE2\x80\x8By", 3.0,
       {{"\xE1\x88\xB0", 0.0, 0.8, std::nullopt},
        {"\xE1\x88\x8B", 1.0, 1.8, std::nullopt},
        {"x\xE2\x80\x8By", 2.0, 2.8, std::nullopt}}},
      {"", 5.0, {}},
      {" \n ", 5.0, {}},
      {"solo", 0.0, {{"solo", 0.0, 0.0, std::nullopt}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(words_from_text(c.text, c.duration), c.words) << c.text;
  }
}

TEST(AnswerRecords, ReaderTexts) {
  struct Case {
    const char* json;
    const char* error;  // a part of the reader's text
  };
  // The key "word" stands for `text`, so giving it twice or leaving both out is reported under
  // `text`. A repeated key is an error even when the values are equal. Speakers must fit 32 bits:
  // 4294967296 is one above the largest value.
  const Case envelope_cases[] = {
      {"5", "invalid type: integer `5`, expected struct Envelope"},
      {"[null]", "invalid length 1, expected struct Envelope with 3 elements"},
      {R"({"data":"x"})", "data: invalid type: string \"x\", expected struct Data"},
      {R"({"data":{}})", "data: missing field `text`"},
      {R"({"data":[]})", "invalid length 0, expected struct Data with 2 elements"},
      {R"({"data":{"text":"a","words":[[1]]}})", "invalid length 1, expected struct ApiWord with 4 elements"},
      {R"({"data":{"text":"a","words":[["a",0,1,2,3]]}})", "invalid length 5, expected fewer elements in array"},
      {R"({"data":{"text":"a","words":[5]}})", "invalid type: integer `5`, expected struct ApiWord"},
      {R"({"data":{"text":"a","words":[{"word":"a","start":0}]}})", "missing field `end`"},
      {R"({"data":{"text":"a","words":[{"start":0,"end":1}]}})", "missing field `text`"},
      {R"({"data":{"text":"a","words":[{"word":"a","word":"b","start":0,"end":1}]}})", "duplicate field `text`"},
      {R"({"data":{"text":"a","words":[{"text":"a","start":0,"start":0,"end":1}]}})", "duplicate field `start`"},
      {R"({"data":{"text":"a","words":[{"text":"a","start":"0","end":1}]}})", "invalid type: string \"0\", expected f64"},
      {R"({"data":{"text":"a","words":[{"text":"a","start":0,"end":1,"speaker":1.5}]}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"data":{"text":"a","words":[{"text":"a","start":0,"end":1,"speaker":4294967296}]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"message":1})", "message: invalid type: integer `1`, expected a string"},
      {R"({"error":1,"error":2})", "duplicate field `error`"},
  };
  for (const Case& c : envelope_cases) {
    auto read = json::read_text<Envelope>(c.json);
    ASSERT_FALSE(read.ok()) << c.json;
    // Looks for a part of the text because the reader may put the path of the value in front, such
    // as "data.words[0]: ".
    EXPECT_THAT(read.error().text(), HasSubstr(c.error)) << c.json;
  }
  auto fine = json::read_text<Envelope>(R"({"error":{"code":"X"},"message":"m","data":null})");
  ASSERT_TRUE(fine.ok());
  // A null data reads without error and counts as absent. Reporting that there was no data is up
  // to the client, as the final failures above expect.
  EXPECT_FALSE(fine->data);
  EXPECT_EQ(fine->message, "m");
  ASSERT_TRUE(fine->error);
  // The error member is kept as plain JSON, whatever its shape, so it can be printed in compact
  // form in an API error text.
  EXPECT_EQ(json::to_compact(*fine->error), R"({"code":"X"})");
}

}  // namespace
}  // namespace orvek
