// open_job, mark_job_opened and save_job_edits on real result files in a
// temp data folder, through the recording host; and the dispatcher rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/jobs/result_commands.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/window/event_names.h"
#include "tests/app/app_support.h"
#include "tests/fakes/recording_jobs_host.h"

namespace orvek {
namespace {

using testing::one_word_cue;

namespace fsys = std::filesystem;
using testing::make_state;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using testing::RecordingJobsHost;

// The tests put a result file, and mostly a job list, into a temp folder, run a command and
// compare three outcomes: the bytes on disk, the list in memory and the calls the recording host
// saw. Expected bytes go through the same serializer as the commands, so the tests settle which
// fields survive, not how the JSON looks. The fixture holds the folder, the window's state and the
// host, and its save() sends one fixed edit for this id. The last test repeats the commands as
// named calls with JSON payloads through the dispatcher.
constexpr const char* kId = "job_18a2b3";

// The opened flag keeps its default, false, so a test can see a command set it. Tests compare
// whole entries, so a change to another field would fail them too.
Entry done_entry(std::string id) {
  Entry e;
  e.id = std::move(id);
  e.path = "/media/clip.mp4";
  e.name = "clip.mp4";
  e.created = 1700000000;
  e.state = EntryState::Done;
  e.progress = 1.0;
  e.message = "Ready";
  e.phase = JobPhase::Done;
  e.audio_seconds = 12.5;
  return e;
}

// A stored result whose kept fields all differ from the defaults.
Done stored(const std::string& media_path) {
  Done d;
  d.id = kId;
  d.path = media_path;
  d.cues = {one_word_cue(0.5, 1.25, "ሰላም", 1)};
  // The word list is the first cue's words, the same relation save() keeps, so expected records
  // can be rebuilt from the cues alone.
  d.words = d.cues[0].words;
  d.audio_seconds = 12.5;
  d.approximate_timing = true;
  d.backend = "Orvek AI turbo";
  d.reused = true;
  d.speakers = {Speaker{1, "Abebe"}};
  d.language = "en";
  // Two languages let a test drop one of them and tell the newer file from the older one.
  d.translations["ti"] = {one_word_cue(0.5, 1.25, "ሰላም")};
  d.translations["am"] = {one_word_cue(0.5, 1.25, "ሰላም")};
  return d;
}

// A helper with a return value cannot use the ASSERT macros, so a failure is recorded with EXPECT
// and an empty text is returned.
std::string compact(const Done& d) {
  auto text = serialize_done(d);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Every file under `root`, for "nothing was created" checks.
std::set<fsys::path> files_under(const fsys::path& root) {
  // The iterator yields folders as well as files, but not the root itself. Only paths are
  // collected, so changed content needs its own check.
  std::set<fsys::path> out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) out.insert(e.path());
  return out;
}

class ResultCommands : public ::testing::Test {
 protected:
  // The media file has to be a regular file on disk, or open_job would not ask the host to allow
  // it. The job list file is not created here, so its presence later shows that a command wrote
  // it.
  void SetUp() override {
    fsys::create_directories(results());
    write_bytes(media(), "media bytes");
  }

  fsys::path results() const { return dir.path() / "results"; }
  // The id is pasted into the path unchecked, so call this only with ids that are plain file
  // names.
  fsys::path result_file(const std::string& id = kId) const { return results() / (id + ".json"); }
  fsys::path media() const { return dir.path() / "clip.mp4"; }
  WindowJobs& jobs() { return state->window_jobs; }

  void store(const Done& d) { write_bytes(result_file(d.id), compact(d)); }
  // Changes only the list in memory, under its lock. It writes no list file and sends no event, so
  // those come from the command under test.
  void set_list(std::vector<Entry> list) {
    std::lock_guard lock(jobs().job_list_lock);
    jobs().job_list = std::move(list);
  }
  std::vector<Entry> list() { return snapshot_jobs(jobs().job_list, jobs().job_list_lock); }
  Done read_back(const std::string& id = kId) {
    auto d = deserialize_done(read_bytes(result_file(id)));
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : Done{};
  }
  // Leaving translations out means "not given", which differs from giving an empty map: the first
  // keeps the stored ones, the second removes them. The cue differs from the stored one in times
  // and text, so a save that did nothing would show.
  Status<std::string> save(std::vector<Speaker> speakers, std::optional<Translations> translations = {}) {
    JobEdits edits;
    edits.cues = {one_word_cue(2.0, 3.0, "new", 0)};
    edits.words = edits.cues[0].words;
    edits.speakers = std::move(speakers);
    edits.translations = std::move(translations);
    return save_job_edits(jobs(), kId, std::move(edits));
  }

  // The folder must stay declared before the state: members are built in this order and the state
  // needs its path. They are destroyed in reverse, so the fixture lets go of the state before the
  // folder.
  TempDir dir;
  std::shared_ptr<AppState> state = make_state(dir.path());
  RecordingJobsHost host;
};

// The rule has a fixed order: trim, cut to 60 characters, drop what is empty. Trimming first lets
// 2 + 60 + 2 characters keep all 60. Nothing is trimmed after the cut, so 59 letters, a space and
// a "d", 61 in all, end as 59 letters and a space.
TEST_F(ResultCommands, SpeakerNamesAreTrimmedCutAndDropped) {
  const std::string ethiopic75 = [] {
    std::string s;
    for (int i = 0; i < 75; ++i) s += "ሀ";
    return s;
  }();
  // Each of these letters takes 3 bytes in UTF-8, so 75 of them are 225 bytes and the kept 60 are
  // 180. A limit counted in bytes would fail this row.
  const std::string ethiopic60 = ethiopic75.substr(0, 60 * 3);
  struct Row {
    const char* what;
    std::string given;
    std::optional<std::string> kept;  // none: the speaker is dropped
  };
  const Row rows[] = {
      {"spaces around", "  Abebe  ", "Abebe"},
      {"tabs and line breaks", "\t\nAbebe\r\n", "Abebe"},
      {"no-break space and ideographic space", "\u00A0Abebe\u3000", "Abebe"},
      {"zero width space is not white space", "\u200BAbebe\u200B", "\u200BAbebe\u200B"},
      {"only spaces", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space of several kinds", "\u00A0\u3000\u2028 ", std::nullopt},
      {"75 characters", std::string(75, 'a'), std::string(60, 'a')},
      {"75 Ethiopic characters", ethiopic75, ethiopic60},
      {"60 characters after trimming", "  " + std::string(60, 'b') + "  ", std::string(60, 'b')},
      {"60th character a space", std::string(59, 'c') + " d", std::string(59, 'c') + " "},
      {"inner white space kept", "Abebe  Kebede", "Abebe  Kebede"},
  };
  // A save needs a stored result to take the other fields from; without one it is refused.
  store(stored(media().string()));
  // One save with every row as its own speaker: order and repeated ids kept.
  std::vector<Speaker> given;
  std::vector<Speaker> expected;
  for (const Row& row : rows) {
    // All rows share id 7, so a save that merged speakers by id would return too few.
    given.push_back(Speaker{7, row.given});
    if (row.kept) expected.push_back(Speaker{7, *row.kept});
  }
  // Id 3 goes in front of the 7s and must come back there. With it 13 speakers are given and 10
  // are kept, as three rows trim to nothing.
  given.insert(given.begin(), Speaker{3, " Host "});
  expected.insert(expected.begin(), Speaker{3, "Host"});
  ASSERT_TRUE(save(given).ok());
  const Done back = read_back();
  // The loop below indexes the speakers read back, so a wrong count has to end the test here.
  ASSERT_EQ(back.speakers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.speakers[i], expected[i]);
  }
  // Row by row, for a readable failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Calls the cleaning function directly, without a file, so a failure names its row.
    const auto one = stored_speakers({Speaker{7, row.given}});
    if (row.kept) {
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0].name, *row.kept);
    } else {
      EXPECT_TRUE(one.empty());
    }
  }
}

// Translations have three cases: absent keeps the stored map, empty clears it, and a given map
// replaces it whole, so "ti" and "am" both go when only "en" is given. Speakers have no absent
// case: an empty list clears them.
TEST_F(ResultCommands, SaveReplacesEditsAndKeepsTheStoredFacts) {
  const Done before = stored(media().string());
  Translations given_en;
  given_en["en"] = {one_word_cue(2.0, 3.0, "Hello")};
  struct Row {
    const char* what;
    std::vector<Speaker> speakers;
    std::optional<Translations> translations;
    Translations stored_after;
    std::vector<Speaker> speakers_after;
  };
  const Row rows[] = {
      {"translations absent keep the stored ones", {Speaker{0, "Host"}}, std::nullopt, before.translations,
       {Speaker{0, "Host"}}},
      {"an empty object removes them all", {Speaker{0, "Host"}}, Translations{}, Translations{},
       {Speaker{0, "Host"}}},
      {"given ones replace them as a whole", {}, given_en, given_en, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Stored with a key that is not a field of the record.
    std::string text = compact(before);
    // Position 1 is just after the opening brace, and the trailing comma keeps the text valid
    // JSON. The reader accepts the unknown key and the next write leaves it out.
    text.insert(1, R"("opened":true,)");
    write_bytes(result_file(), text);
    ASSERT_TRUE(save(row.speakers, row.translations).ok());

    Done expected = before;
    expected.cues = {one_word_cue(2.0, 3.0, "new", 0)};
    expected.words = expected.cues[0].words;
    expected.speakers = row.speakers_after;
    expected.translations = row.stored_after;
    EXPECT_EQ(read_bytes(result_file()), compact(expected));  // "opened" gone
    EXPECT_FALSE(fsys::exists(results() / (std::string(kId) + ".tmp")));
  }
  // The list, its file and the window are not touched.
  EXPECT_FALSE(fsys::exists(jobs().window_jobs_path));
  EXPECT_TRUE(host.events().empty());
}

// A save after an open takes the stored fields it keeps from the file as it
// is then: one opened, one saved, or one another writer put there since.
TEST_F(ResultCommands, ASaveKeepsTheFactsOfTheFileStoredAtTheTimeOfTheSave) {
  set_list({done_entry(kId)});
  // Differs from the first record in backend, length and translations, so the final bytes show
  // which of the two files the save read.
  Done newer = stored(media().string());
  newer.backend = "Orvek AI large";
  newer.audio_seconds = 99.0;
  newer.translations.erase("ti");
  Translations given;
  given["en"] = {one_word_cue(2.0, 3.0, "Hello")};
  enum class Between { Nothing, Save, Replace, InPlace };
  struct Row {
    const char* what;
    Between between;
    std::optional<Translations> translations;
    bool newer_facts;
  };
  const Row rows[] = {
      {"nothing between", Between::Nothing, given, false},
      {"an earlier save between", Between::Save, given, false},
      {"replaced by another writer", Between::Replace, given, true},
      {"replaced, translations not given", Between::Replace, std::nullopt, true},
      {"rewritten in place", Between::InPlace, given, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Done before = stored(media().string());
    store(before);
    ASSERT_TRUE(open_job(host, jobs(), kId).ok());
    switch (row.between) {
      case Between::Nothing: break;
      // This save clears the translations and speakers, yet the row ends like the first one
      // because the later save gives both again.
      case Between::Save: ASSERT_TRUE(save({}, Translations{}).ok()); break;
      // Replace goes through the atomic writer and InPlace through a plain write to the same name.
      // The save has to notice the new content in both cases.
      case Between::Replace: ASSERT_TRUE(write_file_atomic(result_file(), compact(newer)).ok()); break;
      case Between::InPlace: write_bytes(result_file(), compact(newer)); break;
    }
    ASSERT_TRUE(save({Speaker{0, "Host"}}, row.translations).ok());

    // With translations not given, the newer file's own map stays: it lost "ti", so only "am" is
    // left, although the opened record had both.
    Done expected = row.newer_facts ? newer : before;
    expected.cues = {one_word_cue(2.0, 3.0, "new", 0)};
    expected.words = expected.cues[0].words;
    expected.speakers = {Speaker{0, "Host"}};
    if (row.translations) expected.translations = *row.translations;
    EXPECT_EQ(read_bytes(result_file()), compact(expected));
  }
  // Removed after the open: gone, and not written again.
  store(stored(media().string()));
  ASSERT_TRUE(open_job(host, jobs(), kId).ok());
  // The record was opened a moment ago, but a save must not bring the file back from anything
  // remembered.
  fsys::remove(result_file());
  const auto refused = save({}, given);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSaveJobGoneMessage);
  EXPECT_FALSE(fsys::exists(result_file()));
}

TEST_F(ResultCommands, MissingOrUnreadableResultsAnswerEachCommandsText) {
  set_list({done_entry(kId)});
  struct Row {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool folder = false;                  // a folder at the result's name
  };
  const Row rows[] = {
      {"missing", std::nullopt},
      {"a folder", std::nullopt, true},
      {"empty", std::string()},
      {"malformed JSON", std::string(R"({"id":"job_18a2b3","path":)")},
      {"not an object", std::string("null")},
      {"a required field missing", std::string(R"({"id":"job_18a2b3","path":"/m.mp4"})")},
      {"null in a defaulted field", compact(stored("/m.mp4")).insert(1, R"("language":null,)")},
      {"trailing text", compact(stored("/m.mp4")) + "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clears what the row before left, be it a file or a folder, and does nothing when the name is
    // free.
    fsys::remove_all(result_file());
    if (row.content) write_bytes(result_file(), *row.content);
    if (row.folder) fsys::create_directory(result_file());
    // Taken after the row's own setup, so the comparison below catches a temp file or a job list
    // file left by either command.
    const auto files_before = files_under(dir.path());

    const auto opened = open_job(host, jobs(), kId);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), kOpenJobGoneMessage);
    const auto saved = save({Speaker{0, "Host"}});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kSaveJobGoneMessage);

    EXPECT_EQ(files_under(dir.path()), files_before);
    if (row.content) {
      EXPECT_EQ(read_bytes(result_file()), *row.content);
    }
    // A result that cannot be read must not count as opened, even though its entry is in the list.
    EXPECT_FALSE(list()[0].opened);
  }
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(host.allowed().empty());
}

// Ids come from the page and become file names only when they are job ids.
TEST_F(ResultCommands, IdsThatAreNotJobIdsTouchNoFile) {
  // The canary is a valid record, so an id that reached it would be answered with success instead
  // of the refusal expected below.
  const std::string canary = compact(stored(media().string()));
  const fsys::path outside = dir.path() / "canary.json";
  write_bytes(outside, canary);
  // The folder has to exist for the second id to lead anywhere: results/job_1/../../canary.json is
  // then the canary. The file named ".json" does the same for the empty id.
  fsys::create_directories(results() / "job_1");
  write_bytes(results() / ".json", canary);
  // The last three ids are near misses: capital letters, nothing after the prefix, and a "g",
  // which is not a hex digit.
  for (const char* id : {"../canary", "job_1/../../canary", "", "JOB_1", "job_", "job_1g"}) {
    SCOPED_TRACE(id);
    const auto opened = open_job(host, jobs(), id);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), kOpenJobGoneMessage);
    JobEdits edits;
    edits.speakers = {Speaker{0, "Changed"}};
    const auto saved = save_job_edits(jobs(), id, std::move(edits));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kSaveJobGoneMessage);
  }
  EXPECT_EQ(read_bytes(outside), canary);
  EXPECT_EQ(read_bytes(results() / ".json"), canary);
  EXPECT_EQ(files_under(dir.path()),
            (std::set<fsys::path>{outside, media(), results(), results() / "job_1", results() / ".json"}));
  EXPECT_TRUE(host.allowed().empty());
}

TEST_F(ResultCommands, OpenAnswersTheRecordAndMarksTheEntryOnce) {
  const Done d = stored(media().string());
  store(d);
  // The other entry stands first, so marking by position instead of by id would change the wrong
  // one.
  const Entry other = done_entry("job_77");
  set_list({other, done_entry(kId)});

  const auto opened = open_job(host, jobs(), kId);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, compact(d));

  Entry marked = done_entry(kId);
  marked.opened = true;
  const std::vector<Entry> after{other, marked};
  EXPECT_EQ(list(), after);
  // The list file holds the whole list after the mark, not just the changed entry.
  EXPECT_EQ(read_bytes(jobs().window_jobs_path), job_list_json(after));
  const RecordingJobsHost::Event update{std::string(events::kJobUpdate), serialize_entry(marked)};
  EXPECT_EQ(host.events(), std::vector<RecordingJobsHost::Event>{update});

  // Each mark sends the entry again; an id in no entry sends nothing.
  mark_job_opened(host, jobs(), kId);
  mark_job_opened(host, jobs(), "job_404");
  // The second mark finds the entry already opened and still sends it, so there are two equal
  // events. The unknown id adds none.
  EXPECT_EQ(host.events(), (std::vector<RecordingJobsHost::Event>{update, update}));
  EXPECT_EQ(list(), after);
}

// The answer depends on the result file alone. Without a matching entry there is nothing to mark,
// so no event is sent and no list file appears.
TEST_F(ResultCommands, OpenWithoutAnEntryAnswersAndWritesNothing) {
  const Done d = stored(media().string());
  store(d);
  set_list({done_entry("job_77")});
  const auto opened = open_job(host, jobs(), kId);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, compact(d));
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(fsys::exists(jobs().window_jobs_path));
  EXPECT_FALSE(list()[0].opened);
}

// Missing media or a folder in its place is no error: the record is answered and the host is not
// asked for access. Only a refusal by the host turns into the command's error, and the entry is
// marked opened even then.
TEST_F(ResultCommands, OpenAllowsTheMediaFileWhenItIsARegularFile) {
  fsys::create_directory(dir.path() / "folder.mp4");
  struct Row {
    const char* what;
    fsys::path media;
    std::string refusal;  // empty: the scope allows
    bool allowed;
    std::string error;    // empty: the record is the answer
  };
  const Row rows[] = {
      {"a regular file", media(), "", true, ""},
      {"a missing file", dir.path() / "gone.mp4", "", false, ""},
      {"a folder", dir.path() / "folder.mp4", "", false, ""},
      {"refused by the scope", media(), "asset scope refused the file", false, "asset scope refused the file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new host for each row starts its recorded calls at none, which the counts below rely on.
    RecordingJobsHost fresh;
    fresh.refuse_assets(row.refusal);
    // Puts back an entry that is not opened, since the row before marked it.
    set_list({done_entry(kId)});
    store(stored(row.media.string()));
    const auto opened = open_job(fresh, jobs(), kId);
    if (row.error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), row.error);
    }
    EXPECT_EQ(fresh.allowed(), row.allowed ? std::vector<fsys::path>{row.media} : std::vector<fsys::path>{});
    EXPECT_TRUE(list()[0].opened);  // also after a refusal
    EXPECT_EQ(fresh.events().size(), 1u);
  }
}

// A save the file cannot take is reported, and the stored captions stay.
TEST_F(ResultCommands, FailedSavesAnswerAndKeepTheOldFile) {
  const std::string old = compact(stored(media().string()));
  write_bytes(result_file(), old);

  // A folder under the temp file's name makes the write fail before the real file is touched.
  // Error 21 is "Is a directory" on Linux.
  fsys::create_directory(results() / (std::string(kId) + ".tmp"));
  const auto blocked = save({Speaker{0, "Host"}});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "These captions could not be saved: Is a directory (os error 21).");
  EXPECT_EQ(read_bytes(result_file()), old);
  // Has to go before the next case, whose last check expects nothing under this name.
  fsys::remove(results() / (std::string(kId) + ".tmp"));

  // A record the serializer refuses answers its text.
  JobEdits edits;
  // JSON has no way to write infinity, so the record is refused with the field's name and the
  // stored file stays as it was.
  edits.cues = {one_word_cue(std::numeric_limits<double>::infinity(), 3.0, "x")};
  const auto refused = save_job_edits(jobs(), kId, std::move(edits));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "cannot write the captions of job_18a2b3: cues[0].start is not a finite number");
  EXPECT_EQ(read_bytes(result_file()), old);
  EXPECT_FALSE(fsys::exists(results() / (std::string(kId) + ".tmp")));
}

// The dispatcher's rows reach the commands with the window's handle.
TEST_F(ResultCommands, DispatcherRows) {
  auto app = std::make_shared<testing::RecordingApp>();
  // The app and the window's state are both handed to the dispatcher before the first call.
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(app);
  dispatcher->manage(state);
  const auto call = [&](const std::string& name, const std::string& payload) {
    testing::CapturedCall c(name, payload);
    auto envelope = c.envelope;
    EXPECT_TRUE(dispatch_command(*dispatcher, c.call));
    // A command that never replies shows up as "unanswered" in the comparison instead of reading
    // an empty value.
    return envelope->value_or("unanswered");
  };
  const Done d = stored(media().string());
  store(d);
  set_list({done_entry(kId)});
  const std::string id = std::string("\"") + kId + "\"";

  EXPECT_EQ(call("open_job", "{\"id\":" + id + "}"), testing::value_reply(compact(d)));
  EXPECT_EQ(call("open_job", R"({"id":"job_404"})"), testing::error_reply(std::string(kOpenJobGoneMessage)));
  EXPECT_EQ(call("mark_job_opened", "{\"id\":" + id + "}"), testing::value_reply("null"));
  // One event comes from the open and one from the mark; the open of job_404 sent none.
  ASSERT_EQ(app->emitted.size(), 2u);
  EXPECT_EQ(app->emitted[1].first, events::kJobUpdate);
  EXPECT_EQ(app->emitted[1].second, serialize_entry(list()[0]));

  EXPECT_EQ(call("save_job_edits", "{\"id\":" + id +
                                       R"(,"cues":[],"words":[],"speakers":[{"id":2,"name":" Guest "}],)"
                                       R"("translations":null})"),
            testing::value_reply("null"));
  // A JSON null for translations counts as not given, so the stored ones stay, while the empty cue
  // and word lists do replace the stored ones.
  Done expected = d;
  expected.cues = {};
  expected.words = {};
  expected.speakers = {Speaker{2, "Guest"}};
  EXPECT_EQ(read_bytes(result_file()), compact(expected));
  EXPECT_EQ(call("save_job_edits", "{\"id\":" + id +
                                       R"(,"cues":[],"words":[],"speakers":[],"translations":{"om":[]}})"),
            testing::value_reply("null"));
  expected.speakers = {};
  // A language with an empty cue list is kept as an entry and not dropped, and it replaces the
  // whole stored map.
  expected.translations = Translations{{"om", {}}};
  EXPECT_EQ(read_bytes(result_file()), compact(expected));
  // This payload has no translations key at all and still reaches the command, which answers with
  // its own text for a bad id.
  EXPECT_EQ(call("save_job_edits", R"({"id":"../x","cues":[],"words":[],"speakers":[]})"),
            testing::error_reply(std::string(kSaveJobGoneMessage)));
}

}  // namespace
}  // namespace orvek
