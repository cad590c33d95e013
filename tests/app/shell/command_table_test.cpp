/*
 * Runs the shell's functions and commands against a state built on a temporary folder, and
 * compares what they answer, what they keep in memory and what they leave on disk. The Regroup
 * tests call regroup directly and take build_cues, fed with the options that should apply, as the
 * reference. The other tests send commands through a Dispatcher that holds the real command table;
 * the state is handed over with manage before the first call, and the test that quits also
 * attaches a recording application.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/account/session.h"
#include "app/jobs/result_commands.h"
#include "app/shell/app_info.h"
#include "app/shell/close_guard.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/shell/settings_commands.h"
#include "base/json_record.h"
#include "tests/app/app_support.h"

namespace orvek::testing {
namespace {

std::vector<Word> sample_words(std::size_t n) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * 0.45 + (i % 7 == 6 ? 1.2 : 0.0) * static_cast<double>(i / 7);
    words.push_back({i % 5 == 0 ? "captioning" : "word", t, t + 0.3, std::nullopt});
  }
  return words;
}

// Works on a copy, so the caller's options keep their shifts. The gap and pause fields stay as
// they are, since raw timing is expected to drop just these three.
CueOptions zero_timing(CueOptions o) {
  o.lead = 0;
  o.tail = 0;
  o.word_shift = 0;
  return o;
}

CueOptions preset(std::string_view name) {
  for (const auto& p : CAPTION_LENGTH_PRESETS) {
    if (p.name == name) return p.options;
  }
  // This failure is not fatal: the test is marked as failed but goes on with default options.
  ADD_FAILURE() << name;
  return {};
}

// Stored options unlike every preset: 12 characters, one line, 5 s.
CueOptions odd_custom() {
  CueOptions o;
  o.max_line_chars = 12;
  o.max_lines = 1;
  o.max_duration = 5.0;
  o.pause = 0.2;
  // The three shifts are nonzero so that zero_timing changes the result and a raw run can be told
  // from a shifted one.
  o.lead = 0.1;
  o.tail = 0.2;
  o.word_shift = 0.05;
  o.gap = 0.08;
  return o;
}

std::vector<Cue> expected_cues(const std::vector<Word>& words, const CueOptions& options) {
  auto cues = build_cues(words, options);
  EXPECT_TRUE(cues.ok());
  // A refused build is recorded as a failure above; the empty list keeps the caller from reading a
  // result that is not there.
  return cues.ok() ? *cues : std::vector<Cue>{};
}

TEST(Regroup, LengthsOptionsAndTheSettingsFile) {
  const auto words = sample_words(40);
  struct Row {
    std::string length;
    bool raw_timing;
    CueOptions expected;
  };
  // Four lengths with and without raw timing give eight rows. Raw timing has to apply to the
  // presets as well as to the stored custom options.
  std::vector<Row> rows;
  for (bool raw : {false, true}) {
    for (const char* name : {"short", "standard", "long"}) {
      rows.push_back({name, raw, raw ? zero_timing(preset(name)) : preset(name)});
    }
    rows.push_back({"custom", raw, raw ? zero_timing(odd_custom()) : odd_custom()});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length + (r.raw_timing ? " raw" : ""));
    TempDir dir;
    Settings s = default_settings();
    s.captions = odd_custom();
    s.raw_timing = r.raw_timing;
    // Starting from "long" makes the stored length change in the rows with another length.
    s.caption_length = "long";
    auto st = make_state(dir.path(), {}, nullptr, s);
    auto got = regroup(*st, words, r.length);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(json::to_compact(*got), json::to_compact(expected_cues(words, r.expected)));
    // Timing shifts show: the raw and shifted results differ.
    if (r.raw_timing) {
      const CueOptions shifted = r.length == "custom" ? odd_custom() : preset(r.length);
      EXPECT_NE(json::to_compact(*got), json::to_compact(expected_cues(words, shifted)));
    }
    EXPECT_EQ(st->current_settings.copy().caption_length, r.length);
    Settings on_disk = load_settings(dir.path());
    EXPECT_EQ(on_disk.caption_length, r.length);
    // Choosing a preset must not copy its values over the user's own options, which "custom" has
    // to find again later.
    EXPECT_EQ(on_disk.captions, odd_custom());
  }
}

TEST(Regroup, RefusalsAndFailures) {
  const auto words = sample_words(12);
  {  // an unknown length stores nothing and writes nothing
    TempDir dir;
    auto st = make_state(dir.path());
    // Written after the state is made, so memory holds the default length and the file holds
    // "long". A refused call has to leave both as they are.
    write_bytes(dir / "settings.json", "{\"caption_length\":\"long\"}");
    // Lengths match exactly: case counts, and a trailing space is not trimmed.
    for (const char* length : {"Standard", "", "short "}) {
      auto got = regroup(*st, words, length);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), std::string("unknown caption length ") + length);
    }
    EXPECT_EQ(read_bytes(dir / "settings.json"), "{\"caption_length\":\"long\"}");
    EXPECT_EQ(st->current_settings.copy().caption_length, default_settings().caption_length);
  }
  {  // an empty list gives [] and still stores the length
    TempDir dir;
    auto st = make_state(dir.path());
    auto got = regroup(*st, {}, "standard");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(json::to_compact(*got), "[]");
    EXPECT_EQ(load_settings(dir.path()).caption_length, "standard");
  }
  {  // a settings.json that cannot be written: its error, the length kept in memory
    TempDir dir;
    // A regular file in the folder's place makes writing settings.json below it fail.
    write_bytes(dir / "data", "a file where the data folder should be");
    auto st = make_state(dir / "data");
    auto got = regroup(*st, words, "long");
    ASSERT_FALSE(got.ok());
    Settings expected = default_settings();
    expected.caption_length = "long";
    // The expected text comes from the same failing save made directly, so the test does not fix
    // the wording of a system error.
    auto direct = save_settings_file(dir / "data", expected);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(got.error(), direct.error());
    // The failed save does not roll back the choice in memory.
    EXPECT_EQ(st->current_settings.copy().caption_length, "long");
  }
  {  // stored options that break the cue rules
    TempDir dir;
    Settings s = default_settings();
    // Zero lines per cue is refused by the rules, and the error prints the whole set of options.
    s.captions.max_lines = 0;
    auto st = make_state(dir.path(), {}, nullptr, s);
    auto got = regroup(*st, words, "custom");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "invalid caption options: " + debug_text(s.captions));
    // A preset does not use them.
    EXPECT_TRUE(regroup(*st, words, "short").ok());
  }
}

TEST(AppInfo, AccountKeyAndService) {
  struct Row {
    const char* name;
    bool signed_in;
    std::optional<std::string> key;
    bool service;
    int reads;
    const char* reply;
  };
  // An account alone is enough for has_api_key to be true, and then the credential store is not
  // read at all. Without an account the stored key decides, at the cost of one read, also when
  // there is no key. The service field is null until the state holds a ServiceInfo.
  const Row rows[] = {
      {"signed in", true, std::nullopt, false, 0,
       "{\"version\":\"0.2.1\",\"service\":null,\"has_api_key\":true,"
       "\"account\":{\"id\":\"u-1\",\"email\":\"a@b.example\"},\"offline_engine\":false}"},
      {"signed in with a key", true, "sk-1", true, 0,
       "{\"version\":\"0.2.1\",\"service\":{\"port\":5123,\"info_file\":\"/d/service.json\"},\"has_api_key\":true,"
       "\"account\":{\"id\":\"u-1\",\"email\":\"a@b.example\"},\"offline_engine\":false}"},
      {"stored key", false, "sk-1", true, 1,
       "{\"version\":\"0.2.1\",\"service\":{\"port\":5123,\"info_file\":\"/d/service.json\"},\"has_api_key\":true,"
       "\"account\":null,\"offline_engine\":false}"},
      {"nothing", false, std::nullopt, false, 1,
       "{\"version\":\"0.2.1\",\"service\":null,\"has_api_key\":false,\"account\":null,\"offline_engine\":false}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto store = std::make_shared<testing::MemoryCredentialStore>();
    if (r.key) store->put(kCredentialService, kApiKeyEntry, *r.key);
    if (r.signed_in) {
      store->put(kCredentialService, kSessionEntry, json::to_compact(Session{"a", "r", 1, "u-1", "a@b.example"}));
    }
    AccountTestHooks hooks;
    hooks.store = store;
    auto auth = load_session_for_tests(std::move(hooks));
    // Loading the session may read the store too, so only reads made after this point count
    // towards the command.
    const std::size_t reads_at_start = store->counts().reads;
    auto st = make_state(dir.path(), {}, auth);
    if (r.service) st->service = ServiceInfo{5123, "/d/service.json"};
    auto dispatcher = std::make_shared<Dispatcher>(command_table());
    dispatcher->manage(st);
    CapturedCall c("app_info", "{}");
    ASSERT_TRUE(dispatch_command(*dispatcher, c.call));
    // The envelope is read without waiting: app_info has to answer before dispatch_command
    // returns, or the text here would be "unanswered".
    EXPECT_EQ(c.envelope->value_or("unanswered"), value_reply(r.reply));
    EXPECT_EQ(store->counts().reads - reads_at_start, static_cast<std::size_t>(r.reads));
  }
}

TEST(InlineCommands, SettingsCancelsAndQuitThroughTheTable) {
  TempDir dir;
  Settings s = default_settings();
  s.caption_length = "custom";
  // Set to true here so that the save further down, which turns it off, is visible.
  s.guide_seen = true;
  auto st = make_state(dir.path(), {}, nullptr, s);
  auto app = std::make_shared<RecordingApp>();
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(app);
  dispatcher->manage(st);
  auto call = [&](const char* name, const char* payload) {
    CapturedCall c(name, payload);
    EXPECT_TRUE(dispatch_command(*dispatcher, c.call));
    return c.envelope->value_or("unanswered");
  };
  EXPECT_EQ(call("get_settings", "{}"), value_reply(json::to_compact(s)));

  EXPECT_EQ(call("cancel_download", "{}"), value_reply("null"));
  EXPECT_TRUE(st->download_cancel->load());
  // Each cancel command raises its own flag: the translate flag is still down after the download
  // one went up, and the video flag stays down after both.
  EXPECT_FALSE(st->translate_cancel->load());
  EXPECT_EQ(call("cancel_translate", "{}"), value_reply("null"));
  EXPECT_TRUE(st->translate_cancel->load());
  EXPECT_FALSE(st->video_cancel->load());

  // The regroup row replies the cues as compact JSON.
  EXPECT_EQ(call("regroup", "{\"words\":[{\"text\":\"hi\",\"start\":1,\"end\":1.5}],\"length\":\"short\"}"),
            value_reply(json::to_compact(expected_cues({{"hi", 1, 1.5, std::nullopt}}, preset("short")))));
  // The refusal from regroup reaches the page as an error reply with the same text.
  EXPECT_EQ(call("regroup", "{\"words\":[],\"length\":\"Short\"}"), error_reply("unknown caption length Short"));

  // The settings and style rows reach their functions: a bad style is refused.
  EXPECT_EQ(call("save_style", "{\"style\":5}").find("{\"ok\":false"), 0u);
  EXPECT_EQ(call("save_settings", "{\"settings\":\"x\"}").find("{\"ok\":false"), 0u);
  // Copied from the live state, not from s, because the regroup call above has since stored the
  // length "short".
  Settings next = st->current_settings.copy();
  next.guide_seen = false;
  // The joined string is a temporary that lives until the end of this full expression, so the
  // pointer is valid for the whole call.
  EXPECT_EQ(call("save_settings", ("{\"settings\":" + json::to_compact(next) + "}").c_str()), value_reply("null"));
  EXPECT_FALSE(st->current_settings.copy().guide_seen);
  EXPECT_FALSE(load_settings(dir.path()).guide_seen);

  EXPECT_FALSE(st->quit_confirmed.load());
  EXPECT_EQ(call("quit_app", "{}"), value_reply("null"));
  EXPECT_TRUE(st->quit_confirmed.load());
  EXPECT_EQ(app->exits, std::vector<int>{0});
  EXPECT_EQ(call("quit_app", "{}"), value_reply("null"));
  // A second quit is not swallowed: it asks the application to exit with code 0 again.
  EXPECT_EQ(app->exits, (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace orvek::testing
