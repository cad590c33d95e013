// choose_backend read on the config() of the client it makes, and one run
// end to end through the chosen backend.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/account/refresh.h"
#include "engine/backend/cloud_test_hooks.h"
#include "engine/pipeline.h"
#include "tests/app/jobs/jobs_support.h"

namespace orvek {
namespace {

using testing::cloud_settings;
using testing::FakeCloudMaker;
using testing::kApiKey;
using testing::StateWithStore;

// Gives null when the backend is some other type. The pointer is borrowed, so it is valid only
// while `backend` keeps its object.
const CloudClient* client_of(const std::unique_ptr<TranscriptionBackend>& backend) {
  return dynamic_cast<const CloudClient*>(backend.get());
}

class BackendChoice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.running()) << fake.start_error(); }

  testing::TempDir dir;
  testing::FakeCloud fake;  // plain HTTP: no test certificates
  FakeCloudMaker maker{fake};
};

// Each row is one outcome of choose_backend: either an exact error text or a client whose config
// is inspected. The setting's text must reach `config.model` unchanged, whatever it is.
TEST_F(BackendChoice, ModelSpeakersAndCredentials) {
  struct Row {
    const char* name;
    TranscriptionMode mode;
    bool with_key;
    std::string base_url;
    std::string backend;
    bool speaker_labels;
    std::string error;  // empty: a client
    // Compared only for rows that yield a client; in the error rows the value is not looked at.
    bool speakers;
  };
  const std::string url = fake.local_url();
  const std::string bad_url = "https://elsewhere.example";
  // The expected refusal text is taken from the URL check itself, so the row follows its wording
  // instead of repeating it.
  auto refused = check_api_base_url_for_host(bad_url, cloud_test::kApiHost);
  ASSERT_FALSE(refused.ok());
  // Local mode without a key expects kNoOfflineEngine and not kSignInFirst, so the mode is decided
  // before credentials. Speakers are on only when the setting is on and the model is exactly
  // "turbo": "Turbo" and " turbo x" pass through as models but leave speakers off.
  const Row rows[] = {
      {"local mode, nobody signed in", TranscriptionMode::Local, false, url, "turbo", true,
       std::string(kNoOfflineEngine), false},
      {"local mode with a key", TranscriptionMode::Local, true, url, "turbo", true, std::string(kNoOfflineEngine),
       false},
      {"no credentials", TranscriptionMode::Cloud, false, url, "turbo", false, std::string(kSignInFirst), false},
      {"base URL refused", TranscriptionMode::Cloud, true, bad_url, "turbo", false, refused.error().display(), false},
      {"turbo with speaker labels", TranscriptionMode::Cloud, true, url, "turbo", true, "", true},
      {"turbo without speaker labels", TranscriptionMode::Cloud, true, url, "turbo", false, "", false},
      {"standard with speaker labels", TranscriptionMode::Cloud, true, url, "standard", true, "", false},
      {"Turbo is another text", TranscriptionMode::Cloud, true, url, "Turbo", true, "", false},
      {"any text passes on", TranscriptionMode::Cloud, true, url, " turbo x", true, "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings settings = cloud_settings(r.base_url);
    settings.mode = r.mode;
    settings.cloud_backend = r.backend;
    settings.speaker_labels = r.speaker_labels;
    testing::TempDir data;
    StateWithStore s(data.path(), settings, r.with_key);
    // Taken after the state is built, so that reads made during setup do not count against
    // choose_backend.
    const std::size_t reads_before = s.store->counts().reads;

    auto chosen = choose_backend(*s.state);
    if (!r.error.empty()) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error(), r.error);
      // Local mode must be refused without touching the credential store at all, even in the row
      // where a key exists.
      if (r.mode == TranscriptionMode::Local) {
        EXPECT_EQ(s.store->counts().reads, reads_before);
      }
      // A refused choice holds no client, so the config checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    const CloudClient* client = client_of(*chosen);
    ASSERT_NE(client, nullptr);
    const CloudConfig& config = client->config();
    EXPECT_EQ(config.model, r.backend);
    EXPECT_EQ(config.speakers, r.speakers);
    // As cloud_credentials made them.
    auto expected = cloud_credentials(*s.state, settings);
    // The credentials are made a second time from the same settings, so the fallback model and
    // timeout can be compared without writing their values here.
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(config.base_url, r.base_url);
    EXPECT_EQ(config.api_key, kApiKey);
    EXPECT_EQ(config.token_provider, nullptr);
    EXPECT_EQ(config.fallback_model, expected->fallback_model);
    EXPECT_EQ(config.timeout, expected->timeout);
  }
  // The fake is shared by all rows, so this one count covers every choice made in the loop.
  EXPECT_EQ(fake.request_count(), 0u);  // choosing sends nothing
}

// Follows the settings past the config to the request on the wire, where the model, the speakers
// flag and the key must all appear.
TEST_F(BackendChoice, ChosenBackendRunsWithTheChosenModel) {
  const auto speech = dir.path() / "speech.wav";
  // Needs espeak-ng installed, because the run is given real speech audio. The single quotes keep
  // a path with spaces as one argument, and a nonzero exit status fails the test.
  const std::string command = "espeak-ng -w '" + speech.string() + "' 'Hello there.' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fake.script("POST", testing::kTranscribePath, testing::Reply::json(200, R"({"data":{"text":"Hello there.","words":[]}})"));

  // The model is not set here, so the `backend=turbo` check below rests on what cloud_settings
  // supplies.
  Settings settings = cloud_settings(fake.local_url());
  settings.speaker_labels = true;
  StateWithStore s(dir.path() / "data", settings, true);
  auto chosen = choose_backend(*s.state);
  ASSERT_TRUE(chosen.ok()) << chosen.error();

  RunOptions run;
  run.work_dir = cloud_jobs_dir(*s.state);
  MediaItem item;
  item.path = speech.string();
  // The first `*` opens the result and the second the owning pointer. The pipeline gets only a
  // reference, so `chosen` must outlive the run.
  auto result = run_pipeline({item}, **chosen, CueOptions{}, [](const Progress&) {}, nullptr,
                             run);
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_FALSE(result->cues.empty());
  const auto seen = fake.requests();
  // Fatal, because the checks below index `seen[0]`; it also pins the whole run to a single
  // request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].query.find("backend=turbo"), std::string::npos) << seen[0].query;
  EXPECT_NE(seen[0].query.find("speakers=true"), std::string::npos) << seen[0].query;
  EXPECT_EQ(*seen[0].header("x-api-key"), kApiKey);
}

}  // namespace
}  // namespace orvek
