/*
 * Pins the JSON text of the job list in both directions: the exact bytes written for an Entry,
 * what the reader takes or refuses, and which strings count as job ids. Single records go through
 * serialize_entry and json::read_text<Entry>, where one fault fails the whole read. Lists go
 * through job_list_json and read_job_list, which hands back the entries that did read plus a
 * damaged flag. Nothing here touches a file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/state/job_list.h"
#include "base/json_record.h"

namespace orvek {
namespace job_list_json_test_cases {
namespace {

using ::testing::HasSubstr;

// The quotes in path and name force escaping. Fields not set here, such as error and opened, show
// in the expected text how defaults are written.
Entry uploading_entry() {
  Entry e;
  e.id = "job_18a2b3c4d5e6f708";
  e.path = "/media/talk \"one\".mp4";
  e.name = "talk \"one\".mp4";
  e.created = 1765000000;
  e.state = EntryState::Running;
  e.progress = 0.25;
  e.message = "Uploading";
  e.phase = JobPhase::Uploading;
  e.resumable = true;
  e.eta_seconds = 12.5;
  return e;
}

// Must stay in step with the text in entry_object(), which is expected to read as this record.
// eta_seconds and error stay unset, so leaving them out and giving null both compare equal.
Entry done_entry() {
  Entry e;
  e.id = "job_1";
  e.path = "/m/a.wav";
  e.name = "a.wav";
  e.created = 7;
  e.state = EntryState::Done;
  e.progress = 1.0;
  e.message = "Ready";
  e.phase = JobPhase::Done;
  e.started = true;
  e.audio_seconds = 3600.0;
  e.opened = true;
  return e;
}

TEST(EntryJson, CompactFormHasAllKeysInOrder) {
  EXPECT_EQ(serialize_entry(uploading_entry()),
            R"({"id":"job_18a2b3c4d5e6f708","path":"/media/talk \"one\".mp4","name":"talk \"one\".mp4",)"
            R"("created":1765000000,"state":"running","progress":0.25,"message":"Uploading",)"
            R"("phase":"uploading","resumable":true,"started":false,"eta_seconds":12.5,"error":null,)"
            R"("audio_seconds":0.0,"opened":false})");

  Entry failed = uploading_entry();
  failed.state = EntryState::Failed;
  failed.error = "No internet connection.";
  failed.eta_seconds.reset();
  // JSON has no NaN or infinity, so both numbers come out as null and the record is still written.
  failed.progress = std::numeric_limits<double>::quiet_NaN();
  failed.audio_seconds = std::numeric_limits<double>::infinity();
  const std::string text = serialize_entry(failed);
  EXPECT_THAT(text, HasSubstr(R"("state":"failed","progress":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("eta_seconds":null,"error":"No internet connection.","audio_seconds":null,)"));
}

TEST(EntryJson, ListFileIsIndentedArray) {
  EXPECT_EQ(job_list_json({}), "[]");
  EXPECT_EQ(job_list_json({done_entry()}),
            "[\n"
            "  {\n"
            "    \"id\": \"job_1\",\n"
            "    \"path\": \"/m/a.wav\",\n"
            "    \"name\": \"a.wav\",\n"
            "    \"created\": 7,\n"
            "    \"state\": \"done\",\n"
            "    \"progress\": 1.0,\n"
            "    \"message\": \"Ready\",\n"
            "    \"phase\": \"done\",\n"
            "    \"resumable\": false,\n"
            "    \"started\": true,\n"
            "    \"eta_seconds\": null,\n"
            "    \"error\": null,\n"
            "    \"audio_seconds\": 3600.0,\n"
            "    \"opened\": true\n"
            "  }\n"
            "]");
}

// The 14 keys of done_entry() with `replace` spliced in before the last one.
std::string entry_object(const std::string& replace = "", bool drop_opened = false) {
  // eta_seconds and error are left out so that a row can add them through `replace`, which must
  // bring its own leading comma. The tokens 1 and 3600 show that a double field takes a whole
  // number.
  std::string text =
      R"({"id":"job_1","path":"/m/a.wav","name":"a.wav","created":7,"state":"done","progress":1,)"
      R"("message":"Ready","phase":"done","resumable":false,"started":true,"audio_seconds":3600)";
  text += replace;
  if (!drop_opened) text += R"(,"opened":true)";
  return text + "}";
}

// `error` is matched as a part of the message. `change` is called only when `error` is null, so
// refused rows leave it null.
struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: reads as done_entry() with `change` applied
  void (*change)(Entry&);
};

TEST(EntryJson, ReadingRules) {
  const auto same = [](Entry&) {};
  // The array form goes by position in the written key order, so all 14 places must be there, with
  // null for an unset eta_seconds or error. The row with created 7.0 has no other keys: the bad
  // value is reported before any missing field.
  const ReadCase cases[] = {
      {"eta and error missing", entry_object(), nullptr, same},
      {"eta and error given", entry_object(R"(,"eta_seconds":3,"error":"Failed.")"), nullptr,
       [](Entry& e) {
         e.eta_seconds = 3.0;
         e.error = "Failed.";
       }},
      {"eta and error null", entry_object(R"(,"eta_seconds":null,"error":null)"), nullptr, same},
      {"unknown keys", entry_object(R"(,"colour":{"deep":[1,{"x":null}]},"speakers":[])"), nullptr, same},
      {"missing required key", entry_object("", true), "missing field `opened`", nullptr},
      {"repeated field", entry_object(R"(,"name":"b.wav")"), "duplicate field `name`", nullptr},
      {"array of 14",
       R"(["job_1","/m/a.wav","a.wav",7,"done",1.0,"Ready","done",false,true,null,null,3600,true])",
       nullptr, same},
      {"array of 13", R"(["job_1","/m/a.wav","a.wav",7,"done",1.0,"Ready","done",false,true,null,null,3600])",
       "invalid length 13", nullptr},
      {"created as a float", R"({"created":7.0})", "expected u64", nullptr},
      {"not a record", "42", "expected struct Entry", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = json::read_text<Entry>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      Entry expected = done_entry();
      c.change(expected);
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    }
  }
}

TEST(EntryJson, WordsAndNullsAreRefusedOnTheirOwn) {
  // Without the repeated key in the way, the value itself is what fails.
  std::string base = entry_object();
  // Each `from` has to occur in entry_object() as spelled here, otherwise find() gives npos and
  // replace() throws. progress refuses the null that eta_seconds takes.
  const std::pair<const char*, const char*> cases[] = {
      {R"("state":"done")", R"("state":"Done")"},
      {R"("phase":"done")", R"("phase":"finished")"},
      {R"("progress":1)", R"("progress":null)"},
      {R"("opened":true)", R"("opened":1)"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(to);
    std::string text = base;
    text.replace(text.find(from), std::string(from).size(), to);
    EXPECT_FALSE(json::read_text<Entry>(text).ok());
  }
}

TEST(EntryJson, ReadsBackWhatItWrites) {
  // Numbers that are easily changed on the way: 0.1 + 0.2 is 0.30000000000000004 and needs 17
  // digits, and the largest created, 18446744073709551615, is past 2^53, so going through a double
  // would round it.
  Entry odd = uploading_entry();
  odd.progress = 0.1 + 0.2;
  odd.eta_seconds = 1e-300;
  odd.audio_seconds = 1.7976931348623157e308;
  odd.created = std::numeric_limits<std::uint64_t>::max();
  odd.message = "ሰላም \xF0\x9F\x8E\xAC\n\t\x01";
  odd.error = "";
  for (const Entry& e : {uploading_entry(), done_entry(), odd, Entry{}}) {
    const auto compact = json::read_text<Entry>(serialize_entry(e));
    ASSERT_TRUE(compact.ok()) << compact.error().text();
    EXPECT_EQ(*compact, e);
  }
  const std::vector<Entry> list = {uploading_entry(), odd, done_entry()};
  const JobListText back = read_job_list(job_list_json(list));
  EXPECT_FALSE(back.damaged);
  EXPECT_EQ(back.entries, list);
}

TEST(JobListText, ReadsElementByElement) {
  const std::string good = serialize_entry(done_entry());
  Entry second_entry = uploading_entry();
  const std::string second = serialize_entry(second_entry);
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
    bool damaged;
  };
  // In a well-formed array only the elements that do not read are lost. Once the array itself is
  // broken no entry comes back, not even the good one before the stray text.
  const Case cases[] = {
      {"empty array", "[]", 0, false},
      {"pretty with line breaks around", "\n" + job_list_json({done_entry(), second_entry}) + "\n\n", 2,
       false},
      {"bad entry among good ones", "[" + good + ",{\"id\":\"job_2\"}," + second + "]", 2, true},
      {"not a record among good ones", "[" + good + ",17,null," + second + "]", 2, true},
      {"text after the array", "[" + good + "] []", 0, true},
      {"cut off", ("[" + good + "," + second).substr(0, 200), 0, true},
      {"an object", good, 0, true},
      {"empty", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobListText r = read_job_list(c.text);
    ASSERT_EQ(r.entries.size(), c.count);
    EXPECT_EQ(r.damaged, c.damaged);
    if (c.count == 2) {
      EXPECT_EQ(r.entries[0], done_entry());
      EXPECT_EQ(r.entries[1], second_entry);
    }
  }
}

TEST(JobId, OnlyWhatTranscribeMakes) {
  // These rows fix the form as `job_` and then 1 to 32 lower-case hex digits up to the end of the
  // string.
  const std::pair<const char*, bool> cases[] = {
      {"job_0", true},
      {"job_18a2b3c4d5e6f708", true},
      {"job_0123456789abcdef0123456789abcdef", true},   // 32 digits
      {"job_0123456789abcdef0123456789abcdef0", false}, // 33
      {"job_", false},
      {"job_18A2", false},
      {"job_12g", false},
      {"Job_12", false},
      {"job_12.json", false},
      {"../../canary", false},
      {"job_12/../../x", false},
      {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_job_id(id), ok) << id;
  // The explicit length keeps the NUL in the view: job_12 is six characters and the NUL is the
  // seventh. A check that stopped at the NUL would accept it.
  EXPECT_FALSE(is_job_id(std::string_view("job_12\0", 7)));
}

}  // namespace
}  // namespace job_list_json_test_cases
}  // namespace orvek
