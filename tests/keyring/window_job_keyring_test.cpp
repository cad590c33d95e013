// A window job whose API key comes from the real credential store: the key
// stored there reaches the fake cloud and the job ends done.

#include <gtest/gtest.h>

#include "app/state/job_results.h"
#include "platform/credential_store.h"
#include "tests/app/jobs/jobs_support.h"

namespace orvek::testing {
namespace {

TEST(KeyringWindowJob, TheStoredKeyCarriesAJobToDone) {
  ASSERT_FALSE(phrase().empty());
  Rig rig({}, platform::system_credential_store());
  rig.fake.script("POST", testing::kTranscribePath, testing::Reply::json(200, kPhraseAnswer));
  const std::string id = rig.transcribe(phrase());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(rig.ends(id));
  ASSERT_TRUE(rig.workers_end());
  const auto events = rig.events_of(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "job-done");
  EXPECT_TRUE(deserialize_done(testing::read_bytes(rig.result_file(id))).ok());
  const auto requests = rig.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*requests[0].header("x-api-key"), testing::kApiKey);
}

}  // namespace
}  // namespace orvek::testing
