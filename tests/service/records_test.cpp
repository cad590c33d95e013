/*
 * Checks how JSON job requests become structs and how jobs and status views become JSON again.
 * Request text goes in through parse_new_job, which takes the whole text as one value, or through
 * read_new_job_body, whose error also carries a kind that separates text that cannot be parsed
 * from a value of the wrong shape. The writing tests compare against literal JSON, so key order
 * and number format are part of what is fixed here. Jobs are also read back after writing and must
 * equal the original. The tests share no state and can run in any order.
 */
#include "service/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvek {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NewJobReading, MinimalRequestTakesTheDefaults) {
  auto job = parse_new_job(R"({"media":[{"path":"/a.wav"}]})");
  ASSERT_TRUE(job.ok()) << job.error().text();
  ASSERT_EQ(job->media.size(), 1u);
  EXPECT_EQ(job->media[0], (MediaItem{"/a.wav", 0.0, 0.0, std::nullopt}));
  // Absent options stay empty instead of being filled with a default CueOptions, so a caller can
  // tell "not given" from "given with standard values".
  EXPECT_FALSE(job->options);
  EXPECT_FALSE(job->label);
}

TEST(NewJobReading, OptionsTakeStandardValuesForMissingFields) {
  // An item may be an array, read by position as path, timeline_start, source_in, source_out: here
  // 1.5, 2 and 9. Whole numbers are accepted for the fields that hold doubles, and a null label
  // reads the same as a missing one.
  auto job = parse_new_job(R"({"media":[["/a.wav", 1.5, 2, 9]],"options":{"max_lines":1,"pause":1},"label":null})");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->media[0], (MediaItem{"/a.wav", 1.5, 2.0, 9.0}));
  // Starts from the struct's own defaults and changes just the two given fields, so this
  // expectation follows if a default changes.
  CueOptions expected;
  expected.max_lines = 1;
  expected.pause = 1.0;
  ASSERT_TRUE(job->options);
  EXPECT_EQ(*job->options, expected);
  EXPECT_FALSE(job->label);

  // The request itself may also be an array, in the order media, options, label. The null in
  // second place leaves options empty.
  auto as_array = parse_new_job(R"([[{"path":"/b.wav","source_out":null}], null, "x"])");
  ASSERT_TRUE(as_array.ok()) << as_array.error().text();
  EXPECT_FALSE(as_array->options);
  EXPECT_EQ(as_array->label, "x");
}

// Request files and bodies share the field rules; only the way out differs.
struct BadRequest {
  const char* name;
  const char* text;
  const char* message;  // a part of the reader's text
};

TEST(NewJobReading, RefusesRequestsThatAreNotANewJob) {
  // Messages carry the path to the bad field, such as media[0].path, and a position where one is
  // listed: column 13 of the first text is its closing brace. Counts are judged by how they are
  // written, so 2.0 is refused although its value is whole.
  const BadRequest cases[] = {
      {"missing media", R"({"label":"x"})", "missing field `media` at line 1 column 13"},
      {"repeated key", R"({"media":[],"media":[]})", "duplicate field `media`"},
      {"repeated key in an item", R"({"media":[{"path":"/a","path":"/b"}]})", "media[0]: duplicate field `path`"},
      {"fractional count", R"({"media":[],"options":{"max_lines":1.5}})", "options.max_lines: "},
      {"whole float count", R"({"media":[],"options":{"max_lines":2.0}})", "options.max_lines: "},
      {"negative count", R"({"media":[],"options":{"max_line_chars":-1}})", "options.max_line_chars: "},
      {"path not text", R"({"media":[{"path":5}]})", "media[0].path: invalid type"},
      {"item without path", R"({"media":[{"source_in":1}]})", "media[0]: missing field `path`"},
      {"empty array form", R"([])", "invalid length 0, expected struct NewJob with 3 elements"},
      {"long array form", R"([[], null, null, 1])", "invalid length 4"},
      {"empty item array", R"({"media":[[]]})", "expected struct MediaItem with 4 elements"},
      {"not a record", R"("media")", "expected struct NewJob"},
      {"label not text", R"({"media":[],"label":7})", "label: invalid type"},
  };
  for (const BadRequest& c : cases) {
    auto job = parse_new_job(c.text);
    // An ASSERT leaves the whole test, so error() is not reached on a success, and the cases after
    // a failing one do not run.
    ASSERT_FALSE(job.ok()) << c.name;
    EXPECT_THAT(job.error().text(), HasSubstr(c.message)) << c.name;

    auto body = read_new_job_body(c.text);
    ASSERT_FALSE(body.ok()) << c.name;
    // Every text in the table is well-formed JSON, which is why the kind is Shape and not Syntax.
    EXPECT_EQ(body.error().kind, BodyError::Kind::Shape) << c.name;
    EXPECT_THAT(body.error().error.text(), HasSubstr(c.message)) << c.name;
  }
}

TEST(NewJobReading, UnknownKeysAndEmptyMediaRead) {
  auto job = parse_new_job(R"({"media":[{"path":"/a","extra":{"deep":[1,2,{}]}}],"x":[null]})");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_TRUE(parse_new_job(R"({"media":[]})").ok());  // the count is submit_job's check
}

// A request file must be exactly one value; a body is read up to its value.
TEST(NewJobReading, FileAndBodyDifferOnlyAroundTheValue) {
  // The three bytes of a UTF-8 byte order mark. Neither reader skips it, and for a body it counts
  // as a syntax error.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string valid = R"({"media":[{"path":"/a"}]})";

  EXPECT_TRUE(parse_new_job(" \r\n\t" + valid + "\n ").ok());
  EXPECT_FALSE(parse_new_job(valid + "x").ok());
  EXPECT_FALSE(parse_new_job(valid + "{}").ok());
  EXPECT_FALSE(parse_new_job(bom + valid).ok());

  EXPECT_TRUE(read_new_job_body(valid + " trailing words").ok());
  auto with_bom = read_new_job_body(bom + valid);
  ASSERT_FALSE(with_bom.ok());
  EXPECT_EQ(with_bom.error().kind, BodyError::Kind::Syntax);
}

TEST(NewJobReading, BodiesThatCannotBeParsedAreSyntaxErrors) {
  const char* cases[] = {
      R"({"media":[{"path":"/a")",  // cut off
      "",
      "{media:[]}",
      R"({"media":[],"options":{"pause":1e999}})",  // out of range
  };
  // The number 1e999 is beyond the range of a double and fails as Syntax, not as a Shape error on
  // the pause field. Even the empty text must report a position.
  for (const char* text : cases) {
    auto body = read_new_job_body(text);
    ASSERT_FALSE(body.ok()) << text;
    EXPECT_EQ(body.error().kind, BodyError::Kind::Syntax) << text;
    EXPECT_THAT(body.error().error.text(), HasSubstr(" at line 1 column ")) << text;
  }
}

TEST(NewJobReading, DeepNestingIsRefusedAsUnparseable) {
  // Far deeper than any request needs, inside a key that would be skipped.
  std::string deep = R"({"media":[],"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  auto body = read_new_job_body(deep);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, BodyError::Kind::Syntax);
  EXPECT_THAT(body.error().error.text(), HasSubstr("recursion limit exceeded"));
  EXPECT_FALSE(parse_new_job(deep).ok());

  // With the enclosing object this is 101 levels, which must still read, while the 10001 above
  // must not.
  std::string fine = R"({"media":[],"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_new_job_body(fine).ok());
}

TEST(NewJobWriting, NormalisedCopyHasEveryKeyAndReadsBack) {
  NewJob job;
  job.media = {MediaItem{"/a \"b\".wav", 0.0, 1.25, std::nullopt}, MediaItem{"/c", 2.0, 0.0, 100000.0}};
  job.label = "ሰላም";
  // Absent values are written as null, whole doubles keep their ".0", 100000.0 gets no exponent,
  // and non-ASCII text is written unescaped.
  EXPECT_EQ(new_job_json(job),
            R"({"media":[{"path":"/a \"b\".wav","timeline_start":0.0,"source_in":1.25,"source_out":null},)"
            R"({"path":"/c","timeline_start":2.0,"source_in":0.0,"source_out":100000.0}],"options":null,"label":"ሰላም"})");
  auto back = parse_new_job(new_job_json(job));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, job);

  // The values not set here are written out below as literals, so changing a default in CueOptions
  // means changing that text too.
  job.options = CueOptions{};
  job.options->max_line_chars = 30;
  job.options->gap = 0.1;
  job.label.reset();
  EXPECT_THAT(new_job_json(job),
              HasSubstr(R"("options":{"max_line_chars":30,"max_lines":2,"min_duration":0.83,"max_duration":7.0,)"
                        R"("pause":0.5,"lead":0.4,"tail":0.6,"word_shift":0.3,"gap":0.1},"label":null})"));
  back = parse_new_job(new_job_json(job));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, job);
}

TEST(JobViewWriting, KeysInOrderAndNumbersInTheirForms) {
  // Just id and message are set; everything else in the expected text comes from the defaults of
  // JobView.
  JobView fresh;
  fresh.id = "0123456789abcdef";
  fresh.message = "Queued";
  EXPECT_EQ(status_json(fresh),
            R"({"id":"0123456789abcdef","state":"queued","progress":0.0,"message":"Queued","error":null,)"
            R"("approximate_timing":false,"caption_count":0,"phase":"preparing","resumable":false,)"
            R"("started":false,"eta_seconds":null,"label":null})");

  // A copy of fresh, so started stays false even in the done state: the writer prints the fields
  // as they stand and does not derive one from another.
  JobView done = fresh;
  done.state = JobState::Done;
  done.progress = 1.0;
  done.message = "Done";
  done.caption_count = 12;
  done.phase = JobPhase::Done;
  done.approximate_timing = true;
  done.label = "clip \"1\"";
  EXPECT_EQ(status_json(done),
            R"({"id":"0123456789abcdef","state":"done","progress":1.0,"message":"Done","error":null,)"
            R"("approximate_timing":true,"caption_count":12,"phase":"done","resumable":false,)"
            R"("started":false,"eta_seconds":null,"label":"clip \"1\""})");

  JobView odd = fresh;
  odd.state = JobState::Failed;
  odd.error = "transcription failed: x";
  // JSON has no form for NaN or infinity, so both are written as null. An infinite eta_seconds
  // therefore looks the same as one that was never set.
  odd.progress = std::numeric_limits<double>::quiet_NaN();
  odd.eta_seconds = std::numeric_limits<double>::infinity();
  odd.phase = JobPhase::Waiting;
  const std::string text = status_json(odd);
  EXPECT_THAT(text, HasSubstr(R"("state":"failed","progress":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("error":"transcription failed: x")"));
  EXPECT_THAT(text, HasSubstr(R"("phase":"waiting")"));
  EXPECT_THAT(text, HasSubstr(R"("eta_seconds":null)"));

  JobView cancelled = fresh;
  cancelled.state = JobState::Cancelled;
  // The finite counterpart of the case above: 12.5 is written as a plain number, also for a
  // cancelled job.
  cancelled.eta_seconds = 12.5;
  EXPECT_THAT(status_json(cancelled), StartsWith(R"({"id":"0123456789abcdef","state":"cancelled",)"));
  EXPECT_THAT(status_json(cancelled), HasSubstr(R"("eta_seconds":12.5,)"));
}

}  // namespace
}  // namespace orvek
