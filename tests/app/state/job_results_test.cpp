/*
 * Checks how a Done record, the captions of one job, becomes JSON text and comes back.
 * serialize_done can fail: it refuses caption times that are not finite, because deserialize_done
 * could not read them again. The reading rules are a table of rows built on the text of minimal()
 * and compared with minimal_done(), so those two must describe the same record. The last tests
 * apply the speaker rules to an already parsed value and check which ids get a result path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/state/job_results.h"
#include "base/json.h"
#include "tests/app/app_support.h"

namespace orvek {
namespace {

using testing::one_word_cue;

using ::testing::HasSubstr;

// The translations go in as ti, en, am but are expected in sorted order, am, en, ti. The language
// is left at its default, and the empty list under am has to be kept as a key.
Done sample_done() {
  Done d;
  d.id = "job_2a";
  d.path = "/m/b.mp4";
  d.cues = {one_word_cue(0.5, 1.25, "ሰላም", 1)};
  d.words = d.cues[0].words;
  d.audio_seconds = 2.0;
  d.backend = "Orvek AI turbo";
  d.speakers = {Speaker{1, "Abebe"}};
  Cue plain;
  plain.start = 0.5;
  plain.end = 1.25;
  plain.lines = {"Hi"};
  d.translations.emplace("ti", std::vector<Cue>{plain});
  d.translations.emplace("en", std::vector<Cue>{plain});
  d.translations.emplace("am", std::vector<Cue>{});
  return d;
}

TEST(DoneJson, CompactBytes) {
  const auto text = serialize_done(sample_done());
  ASSERT_TRUE(text.ok()) << text.error();
  const std::string word = R"({"text":"ሰላም","start":0.5,"end":1.25,"speaker":1})";
  const std::string plain = R"([{"start":0.5,"end":1.25,"lines":["Hi"],"words":[]}])";
  // A cue without a speaker has no speaker key at all, whereas its empty word list is written as
  // [].
  EXPECT_EQ(*text, R"({"id":"job_2a","path":"/m/b.mp4","cues":[{"start":0.5,"end":1.25,"lines":["ሰላም"],"words":[)" +
                       word + R"(],"speaker":1}],"words":[)" + word +
                       R"(],"audio_seconds":2.0,"approximate_timing":false,"backend":"Orvek AI turbo",)"
                       R"("reused":false,"speakers":[{"id":1,"name":"Abebe"}],"language":"am",)"
                       R"("translations":{"am":[],"en":)" +
                       plain + R"(,"ti":)" + plain + "}}");
}

TEST(DoneJson, NonFiniteNumbers) {
  Done d = sample_done();
  // A NaN length is replaced by 0.0 and the write goes on; a bad time in a cue or word, as below,
  // fails it.
  d.audio_seconds = std::numeric_limits<double>::quiet_NaN();
  const auto text = serialize_done(d);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_THAT(*text, HasSubstr(R"("audio_seconds":0.0,)"));
  EXPECT_TRUE(deserialize_done(*text).ok());

  // A file the reader would refuse is never made.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* where;
    void (*spoil)(Done&, double);
  };
  // `where` is the path the message must name. The sample has one top-level word, so the appended
  // one is words[1]. The top-level words are a copy of the cue's, so spoiling one side leaves the
  // other finite.
  const Case cases[] = {
      {"cues[0].start", [](Done& x, double v) { x.cues[0].start = v; }},
      {"cues[0].words[0].end", [](Done& x, double v) { x.cues[0].words[0].end = v; }},
      {"words[1].start", [](Done& x, double v) { x.words.push_back(Word{"b", v, 2.0, {}}); }},
      {"translations.ti[0].end", [](Done& x, double v) { x.translations["ti"][0].end = v; }},
      {"translations.en[0].words[0].start",
       [](Done& x, double v) { x.translations["en"][0].words = {Word{"Hi", v, 1.0, {}}}; }},
  };
  for (const auto& c : cases) {
    for (double v : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
      SCOPED_TRACE(c.where);
      // Starts from a new sample for each value: a second push_back on the same record would leave
      // the earlier bad word at index 1.
      Done spoiled = sample_done();
      c.spoil(spoiled, v);
      const auto r = serialize_done(spoiled);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), std::string("cannot write the captions of job_2a: ") + c.where +
                               " is not a finite number");
    }
  }
}

// Each name gives one missing-key row in read_cases(). It must match a key in minimal() exactly,
// since an unknown name drops nothing and the row would then read without error.
const char* const kRequiredKeys[] = {"id", "path", "cues", "words", "audio_seconds", "approximate_timing",
                                     "backend"};

// The seven required keys, with `more` before the closing brace.
std::string minimal(const std::string& more = "", const char* without = nullptr) {
  const std::pair<const char*, const char*> members[] = {
      {"id", R"("job_2a")"}, {"path", R"("/m/b.mp4")"}, {"cues", "[]"}, {"words", "[]"},
      {"audio_seconds", "2"}, {"approximate_timing", "true"}, {"backend", R"("x")"}};
  std::string text = "{";
  for (const auto& [key, value] : members) {
    if (without != nullptr && std::string(key) == without) continue;
    // The comma depends on the text so far, not on the place in the table: with `id` left out,
    // `path` comes right after the brace.
    if (text.size() > 1) text += ',';
    text += '"' + std::string(key) + "\":" + value;
  }
  return text + more + "}";
}

// The optional fields are left alone, so comparing with this record checks the defaults the reader
// fills in, such as language am and reused false.
Done minimal_done() {
  Done d;
  d.id = "job_2a";
  d.path = "/m/b.mp4";
  d.audio_seconds = 2.0;
  d.approximate_timing = true;
  d.backend = "x";
  return d;
}

// Some rows are built in loops, so name and text own their characters. `change` is a plain
// function pointer, so its lambdas can capture nothing; refused rows leave it null.
struct ReadCase {
  std::string name;
  std::string text;
  const char* error;  // nullptr: reads as minimal_done() with `change`
  void (*change)(Done&);
};

std::vector<ReadCase> read_cases() {
  const auto same = [](Done&) {};
  const std::string hi = R"([{"start":0.5,"end":1.25,"lines":["Hi"],"words":[]}])";
  const std::string bye = R"([{"start":2,"end":3,"lines":["Bye"],"words":[]}])";
  // The array form takes the seven required values in key order, then reused, speakers, language
  // and translations; 6 and 12 values are refused. 1e400 is beyond the largest double, about
  // 1.8e308, and is an error rather than infinity.
  std::vector<ReadCase> cases = {
      {"defaults for missing optional keys", minimal(), nullptr, same},
      {"leading white space and trailing line breaks", " \t\r\n" + minimal() + "\n\r\n", nullptr, same},
      {"unknown keys", minimal(R"(,"opened":true,"x":{"y":[null,1.5e3]})"), nullptr, same},
      {"all keys", minimal(R"(,"reused":true,"speakers":[{"id":3,"name":"Sara"},[4,"Tom"]],"language":"en",)"
                           R"("translations":{"am":)" + hi + "}"),
       nullptr,
       [](Done& d) {
         d.reused = true;
         d.speakers = {Speaker{3, "Sara"}, Speaker{4, "Tom"}};
         d.language = "en";
         Cue c;
         c.start = 0.5;
         c.end = 1.25;
         c.lines = {"Hi"};
         d.translations["am"] = {c};
       }},
      {"a language code given twice", minimal(R"(,"translations":{"en":)" + hi + R"(,"om":[],"en":)" + bye + "}"),
       nullptr,
       [](Done& d) {
         // The last list for a code replaces the earlier one, so en ends as the cue from 2 to 3.
         // The row after this shows that the replaced list must still read. A repeated field such
         // as cues is an error instead.
         Cue c;
         c.start = 2;
         c.end = 3;
         c.lines = {"Bye"};
         d.translations["en"] = {c};
         d.translations["om"] = {};
       }},
      {"an earlier repeated list is still checked",
       minimal(R"(,"translations":{"en":[{"start":1}],"en":[]})"), "missing field `end`", nullptr},
      {"translations not an object", minimal(R"(,"translations":[])"), "expected a map", nullptr},
      {"cues twice", minimal(R"(,"cues":[])"), "duplicate field `cues`", nullptr},
      {"audio_seconds too large",
       R"({"id":"job_2a","path":"/m/b.mp4","cues":[],"words":[],"audio_seconds":1e400,)"
       R"("approximate_timing":true,"backend":"x"})",
       "", nullptr},
      {"array of 7", R"(["job_2a","/m/b.mp4",[],[],2.0,true,"x"])", nullptr, same},
      {"array of 11", R"(["job_2a","/m/b.mp4",[],[],2.0,true,"x",true,[[7,"Ann"]],"ti",{"en":[]}])", nullptr,
       [](Done& d) {
         d.reused = true;
         d.speakers = {Speaker{7, "Ann"}};
         d.language = "ti";
         d.translations["en"] = {};
       }},
      {"array of 12", R"(["job_2a","/m/b.mp4",[],[],2.0,true,"x",true,[],"ti",{},1])", "invalid length 12",
       nullptr},
      {"array of 6", R"(["job_2a","/m/b.mp4",[],[],2.0,true])", "invalid length 6", nullptr},
      {"trailing text", minimal() + "\n}", "", nullptr},
      {"trailing value", minimal() + " {}", "", nullptr},
      {"trailing NUL", minimal() + std::string(1, '\0'), "", nullptr},
      {"empty", "", "", nullptr},
      {"white space only", " \n", "", nullptr},
      {"a number", "42", "expected struct Done", nullptr},
      {"a string", R"("job_2a")", "expected struct Done", nullptr},
      {"null", "null", "expected struct Done", nullptr},
  };
  // An optional key may be absent, but null is not a way to ask for its default.
  for (const char* key : {"reused", "speakers", "language", "translations"}) {
    cases.push_back({std::string("null ") + key, minimal(",\"" + std::string(key) + "\":null"), "null", nullptr});
  }
  for (const char* key : kRequiredKeys) {
    cases.push_back({std::string("missing ") + key, minimal("", key), "missing field", nullptr});
  }
  // Speaker ids: unsigned 32-bit integer tokens only.
  const std::pair<const char*, bool> ids[] = {
      {"4294967295", true}, {"0", true}, {"4294967296", false}, {"-1", false}, {"1.5", false}, {"1.0", false},
      {"1e2", false},       {"\"1\"", false}};
  // 4294967295 is 2^32 - 1, the largest id, and one more is refused. 1.0 and 1e2 are whole in
  // value yet refused, because the form of the token decides.
  for (const auto& [id, ok] : ids) {
    ReadCase c{std::string("speaker id ") + id,
               minimal(R"(,"speakers":[{"id":)" + std::string(id) + R"(,"name":"A"}])"), ok ? nullptr : "speakers[0].id",
               nullptr};
    // The lambda cannot capture `id`, so each accepted number has its own line. Another accepted
    // id would need one too, or it would be compared with 4294967295.
    if (ok && std::string(id) == "0") c.change = [](Done& d) { d.speakers = {Speaker{0, "A"}}; };
    if (ok && std::string(id) != "0") c.change = [](Done& d) { d.speakers = {Speaker{4294967295u, "A"}}; };
    cases.push_back(c);
  }
  cases.push_back({"speaker without name", minimal(R"(,"speakers":[{"id":1}])"), "missing field `name`", nullptr});
  cases.push_back({"speaker array of 1", minimal(R"(,"speakers":[[1]])"), "invalid length 1", nullptr});
  return cases;
}

TEST(DoneJson, ReadingRules) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = deserialize_done(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      Done expected = minimal_done();
      c.change(expected);
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    }
  }
}

TEST(DoneJson, ReadsBackWhatItWrites) {
  Done odd = sample_done();
  odd.id = "";
  odd.path = "C:\\Users\\ሙሉ\\\"clip\".mov\n";
  // The ends of the double range: 5e-324 is the smallest positive value, and the cue below ends at
  // the largest. Both must come back exactly.
  odd.audio_seconds = 5e-324;
  odd.cues.push_back(one_word_cue(-0.0, 1.7976931348623157e308, "", 4294967295u));
  odd.cues.back().lines = {"a", "", "\x7f\x01"};
  odd.words.push_back(Word{"x", 0.1 + 0.2, 1e21, 0});
  odd.speakers.push_back(Speaker{4294967295u, ""});
  odd.reused = true;
  odd.approximate_timing = true;
  odd.language = "";
  odd.translations[""] = {};
  for (const Done& d : {sample_done(), minimal_done(), odd, Done{}}) {
    const auto text = serialize_done(d);
    ASSERT_TRUE(text.ok()) << text.error();
    const auto back = deserialize_done(*text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, d);
  }
}

TEST(SpeakersFromValue, SameRulesOnAParsedValue) {
  struct Case {
    const char* text;
    bool ok;
  };
  // One bad element fails the whole list, unlike a job list, which skips it. The row with two ids
  // relies on json::parse keeping both members, since otherwise nothing would be left to refuse.
  const Case cases[] = {
      {R"([{"id":1,"name":"A"},[2,"B"],{"name":"C","id":3,"x":0}])", true},
      {"[]", true},
      {R"([{"id":-1,"name":"A"}])", false},
      {R"([{"id":1.5,"name":"A"}])", false},
      {R"([{"id":1,"id":2,"name":"A"}])", false},
      {R"([{"id":1,"name":null}])", false},
      {"null", false},
      {R"({"id":1,"name":"A"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = json::parse(c.text);
    // Refused rows must parse too, so that their failure comes from the speaker rules and not from
    // the JSON.
    ASSERT_TRUE(value.ok());
    const auto r = speakers_from_value(*value);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && std::string(c.text) != "[]") {
      EXPECT_EQ(*r, (std::vector<Speaker>{{1, "A"}, {2, "B"}, {3, "C"}}));
    }
  }
}

TEST(DoneFile, PathOnlyForJobIds) {
  EXPECT_EQ(default_language(), "am");
  // A result without a language key is read with this default.
  EXPECT_EQ(Done{}.language, "am");
  EXPECT_EQ(result_path("/data/results", "job_2a"), std::filesystem::path("/data/results/job_2a.json"));
  // A wrong id gives no path at all, rather than one that leads out of the folder: ../../canary
  // under /data/results would be /canary.json.
  for (const char* id : {"../../canary", "job_2a/../../x", "", "job_", "results"}) {
    EXPECT_FALSE(result_path("/data/results", id).has_value()) << id;
  }
}

}  // namespace
}  // namespace orvek
