// The small pieces of the long-file jobs: texts, piece arithmetic, the
// missing list and the counting body reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/engine/cloud_jobs_support.h"

namespace orvek {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The text switches at two points. Up to 45 s it names no number, though 44.9 / 60 would round to
// 1. From 5400 s it counts hours with one decimal, so 5399 s is 89.98 and shows as 90 min, while
// one second more shows as 1.5 h. Negative and NaN input take the text for the shortest time.
TEST(UploadTexts, TimeLeft) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "less than a minute left"},
      {44.9, "less than a minute left"},
      {45.0, "about 1 min left"},
      {89.0, "about 1 min left"},
      {90.0, "about 2 min left"},  // 1.5 rounds up
      {5399.0, "about 90 min left"},
      {5400.0, "about 1.5 h left"},
      {8100.0, "about 2.3 h left"},  // 2.25: half away from zero, not to even
      {36000.0, "about 10.0 h left"},
      {-5.0, "less than a minute left"},
      {std::nan(""), "less than a minute left"},
  };
  for (const Case& c : cases) EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

// The seconds are rounded before they are split into fields, so a carry reaches the minutes and
// hours: 59.5 becomes 60 and shows as 1:00, and 3599.5 becomes 3600 and gains an hour field. 7509
// is 2 * 3600 + 5 * 60 + 9. Negative and NaN input show as zero.
TEST(CloudJobsTexts, ClockText) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0:00"},         {7.0, "0:07"},         {59.5, "1:00"},       {3599.0, "59:59"},
      {3599.4, "59:59"},     {3599.5, "1:00:00"},   {3600.0, "1:00:00"},  {7509.0, "2:05:09"},
      {-3.0, "0:00"},        {std::nan(""), "0:00"}, {36000.0, "10:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

TEST(CloudJobsTexts, CreateBodyKeysInAlphabeticalOrder) {
  testing::FakeCloud fake;
  for (bool speakers : {false, true}) {
    CloudConfig config = cloud_test::key_config(fake);
    config.speakers = speakers;
    auto client = cloud_test::client_for(fake, config);
    ASSERT_TRUE(client);
    JobSave job;
    job.request_id = "captions_1_2_3";
    job.bytes = 6400044;
    // The whole string is compared, so key order and the lack of spaces count as well as the
    // values. The speakers value comes from the client's config, the id and byte count from the
    // saved job.
    EXPECT_EQ(create_job_body(*client, job),
              std::string(R"({"backend":"turbo","bytes":6400044,"request_id":"captions_1_2_3","speakers":)") +
                  (speakers ? "true" : "false") + R"(,"timestamps":"word"})");
  }
}

TEST(UploadPieces, CountsAndLengths) {
  struct Case {
    std::uint64_t bytes, size, count;
    std::vector<std::uint64_t> lengths;  // of pieces 0, 1, ... and one beyond
  };
  // The last piece takes what is left over: 10 bytes in pieces of 3 are 3, 3, 3 and 1. An exact
  // fit adds no empty piece at the end, and a size far above the byte count still gives one piece.
  const Case cases[] = {
      {4194305, 4194304, 2, {4194304, 1, 0}},
      {4194304, 4194304, 1, {4194304, 0}},
      {10, 3, 4, {3, 3, 3, 1, 0}},
      {1, std::numeric_limits<std::uint64_t>::max(), 1, {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(piece_count(c.bytes, c.size), c.count) << c.bytes << "/" << c.size;
    for (std::size_t n = 0; n < c.lengths.size(); ++n) {
      EXPECT_EQ(piece_length(c.bytes, c.size, n), c.lengths[n]) << c.bytes << "/" << c.size << " piece " << n;
    }
  }
  // A number from the service far beyond the last piece: no overflow.
  EXPECT_EQ(piece_length(10, 3, std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST(UploadPieces, MissingPiecesAndAlreadySent) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> received, service_missing;
    std::vector<std::uint64_t> missing;
    std::uint64_t sent;  // 10 bytes in pieces of 3
  };
  // The four pieces hold 3, 3, 3 and 1 bytes, so the sent count depends on which ones arrived:
  // pieces 0 and 2 make 6, piece 3 alone makes 1. The service's missing list overrules its
  // received list.
  const Case cases[] = {
      {"nothing received", {}, {}, {0, 1, 2, 3}, 0},
      {"some received", {0, 2}, {}, {1, 3}, 6},
      {"all received", {3, 1, 0, 2}, {}, {}, 10},
      {"received and listed missing is sent again", {0, 1, 2, 3}, {1, 3}, {1, 3}, 6},
      {"beyond the last piece counts for nothing", {0, 9, 1000000}, {}, {1, 2, 3}, 3},
      {"listed missing beyond the last piece", {0}, {7}, {1, 2, 3}, 3},
      {"a number received twice counts once", {3, 3}, {}, {0, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    MissingPartsState state;
    state.received = c.received;
    state.service_missing = c.service_missing;
    state.piece_count = piece_count(10, 3);
    // Asked before the loop below, because next_missing_part moves the state on with each call.
    EXPECT_EQ(already_sent_bytes(state, 10, 3), c.sent) << c.name;
    std::vector<std::uint64_t> missing;
    while (auto n = next_missing_part(state)) missing.push_back(*n);
    EXPECT_THAT(missing, ElementsAreArray(c.missing)) << c.name;
    // A list that has run out stays that way when asked again.
    EXPECT_FALSE(next_missing_part(state)) << c.name;
  }
}

TEST(UploadPieces, JsonNumberLists) {
  auto parsed = json::parse(R"([3, -1, 2.5, "4", 5, null, [6], 18446744073709551615, 1e2])");
  ASSERT_TRUE(parsed.ok());
  // Unusable entries are dropped one by one without spoiling the list. The largest 64-bit number
  // survives exactly, which it would not after a trip through double, and 1e2 is dropped although
  // its value is whole.
  EXPECT_THAT(json_u64_list(*parsed), ElementsAre(3u, 5u, std::numeric_limits<std::uint64_t>::max()));
  for (const char* other : {"{}", "\"1,2\"", "7", "null"}) {
    auto v = json::parse(other);
    ASSERT_TRUE(v.ok()) << other;
    EXPECT_THAT(json_u64_list(*v), IsEmpty()) << other;
  }
}

TEST(UploadReader, CountsEveryByteItHandsOut) {
  PieceBytes data(1000);
  // The factor 7 is odd, so the byte pattern repeats only every 256 bytes, and a 300-byte block
  // that is skipped or read twice shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto piece = std::make_shared<const PieceBytes>(data);
  auto attempt = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(5000);  // pieces sent before
  UploadProgressReader reader(piece, attempt, sent);

  std::string out;
  char buffer[300];
  for (;;) {
    auto n = reader.read(buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    out.append(buffer, *n);
    // Both counters must be right after each read, not just at the end: attempt counts this
    // reader's bytes from 0, while sent goes on from the 5000 before it.
    EXPECT_EQ(attempt->load(), out.size());
    EXPECT_EQ(sent->load(), 5000 + out.size());
  }
  EXPECT_EQ(out, std::string(data.begin(), data.end()));
  EXPECT_EQ(reader.position(), 1000u);
  // Reading past the end gives 0 again and adds nothing to the counters.
  auto again = reader.read(buffer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(sent->load(), 6000u);
}

}  // namespace
}  // namespace orvek
