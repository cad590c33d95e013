/*
 * Pins how the settings record travels between memory and settings.json: reading the text, moving
 * older records to the current version, and writing it back. read_settings_json gives a record or
 * an error naming the field. load_settings goes further: text the reader refuses yields the
 * defaults and a copy set aside, while text it accepts is still normalised and migrated. The
 * saving tests go the other way and compare bytes with write_settings_json or the golden file.
 * Tests that touch the disk work in their own TempDir, so they share no files.
 */
#include "app/state/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "engine/backend/cloud.h"
#include "tests/app/state/state_support.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using ::testing::HasSubstr;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

// Returns an owning std::string so the cases below can join it to literals with +.
std::string official_host() { return std::string(official_api_host()); }

TEST(SettingsDefaults, AreTheDocumentedRecord) {
  const Settings s = default_settings();
  EXPECT_EQ(s.mode, TranscriptionMode::Cloud);
  EXPECT_EQ(s.model, "quorel-am-q5_k");
  EXPECT_EQ(s.cloud_base_url, official_api_base_url());
  EXPECT_EQ(s.cloud_backend, "turbo");
  EXPECT_EQ(s.caption_length, "short");
  // The options are a field apart from the caption_length word: the word is "short" while the
  // options equal the preset at index 1.
  EXPECT_EQ(s.captions, CAPTION_LENGTH_PRESETS[1].options);  // "standard"
  EXPECT_EQ(s.style, default_style());
  // The same number migrate_settings leaves behind, so a freshly made default record has nothing
  // left to migrate.
  EXPECT_EQ(s.defaults_version, 3u);
}

// What load_settings makes of a settings.json holding `text`.
struct LoadCase {
  // Shown through SCOPED_TRACE when a check in the shared loop fails.
  std::string name;
  std::optional<std::string> text;  // none: no file
  // A case spells out only what differs from the defaults, so a new default value doesn't have to
  // be repeated in each row.
  std::function<void(Settings&)> expect;  // applied to the default record
};

std::vector<LoadCase> load_cases() {
  // Stands for two different outcomes: the file was refused as a whole, or it was read and its
  // values were normalised or migrated back to the defaults. The loop tells them apart by asking
  // read_settings_json.
  const auto defaults = [](Settings&) {};
  const std::string official = official_api_base_url();
  return {
      {"no file", std::nullopt, defaults},
      {"empty object", "{}", defaults},
      {"white space around", " \t\r\n{\"use_gpu\": false}\n ", [](Settings& s) { s.use_gpu = false; }},
      // Migration by version: 0 (absent), 1, 2, 3, above 3.
      {"version 0",
       R"({"cloud_backend": "standard", "caption_length": "standard", "speaker_names": "every",
           "speaker_labels": true})",
       defaults},
      {"version 1",
       R"({"cloud_backend": "standard", "caption_length": "standard", "speaker_names": "every",
           "speaker_labels": true, "defaults_version": 1})",
       [](Settings& s) {
         // Version 1 is past the step that resets "standard" in these two fields, so both stay.
         // The two speaker fields in the same file still go back to their defaults, as those steps
         // belong to later versions.
         s.cloud_backend = "standard";
         s.caption_length = "standard";
       }},
      {"version 2", R"({"speaker_names": "every", "speaker_labels": true, "defaults_version": 2})",
       [](Settings& s) { s.speaker_names = "every"; }},
      {"version 3", R"({"speaker_names": "every", "speaker_labels": true, "defaults_version": 3})",
       [](Settings& s) {
         // With version 2 the name choice "every" survived but speaker_labels was reset; from
         // version 3 on both stay as the user saved them.
         s.speaker_names = "every";
         s.speaker_labels = true;
       }},
      {"version 7",
       R"({"cloud_backend": "standard", "caption_length": "standard", "speaker_names": "change",
           "speaker_labels": true, "defaults_version": 7})",
       [](Settings& s) {
         // A version above the current one triggers no reset, so the four values stay. The
         // expected record still has defaults_version 3, because it starts as the default record:
         // 7 is brought down to 3.
         s.cloud_backend = "standard";
         s.caption_length = "standard";
         s.speaker_names = "change";
         s.speaker_labels = true;
       }},
      {"version 0 compares exactly", R"({"cloud_backend": "Standard", "caption_length": "Standard"})",
       [](Settings& s) {
         // The version 0 step replaces only the exact text "standard". "Standard" with a capital
         // isn't a match and stays, even though the file has no version and runs through each
         // step.
         s.cloud_backend = "Standard";
         s.caption_length = "Standard";
       }},
      {"mode local loads as cloud", R"({"mode": "local", "use_gpu": false})",
       [](Settings& s) { s.use_gpu = false; }},
      {"mode offline", R"({"mode": "offline", "use_gpu": false})", defaults},
      {"mode as a one-key object", R"({"mode": {"cloud": null}, "use_gpu": false})",
       [](Settings& s) { s.use_gpu = false; }},
      // Base URLs: the local test hosts stay, anything else gives the official one.
      {"localhost", R"({"cloud_base_url": "http://localhost"})",
       [](Settings& s) { s.cloud_base_url = "http://localhost"; }},
      {"localhost with port", R"({"cloud_base_url": "http://localhost:8080"})",
       [](Settings& s) { s.cloud_base_url = "http://localhost:8080"; }},
      {"loopback address", R"({"cloud_base_url": "http://127.0.0.1:9000/"})",
       [](Settings& s) { s.cloud_base_url = "http://127.0.0.1:9000/"; }},
      {"official with default port", "{\"cloud_base_url\": \"https://" + official_host() + ":443\"}",
       [&](Settings& s) { s.cloud_base_url = "https://" + official_host() + ":443"; }},
      {"https other host", R"({"cloud_base_url": "https://evil.example", "use_gpu": false})",
       [](Settings& s) { s.use_gpu = false; }},
      {"official host with user", "{\"cloud_base_url\": \"https://me@" + official_host() + "\"}",
       defaults},
      {"official host with port", "{\"cloud_base_url\": \"https://" + official_host() + ":8443\"}",
       defaults},
      {"http official host", "{\"cloud_base_url\": \"http://" + official_host() + "\"}", defaults},
      {"not a URL", R"({"cloud_base_url": "", "use_gpu": false})", [](Settings& s) { s.use_gpu = false; }},
      // One bad thing loses the whole file.
      {"second object", R"({"use_gpu": false} {"use_gpu": false})", defaults},
      {"trailing text", R"({"use_gpu": false},)", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"use_gpu\": false}", defaults},
      {"duplicated key", R"({"use_gpu": false, "use_gpu": false})", defaults},
      {"boolean as number", R"({"use_gpu": 1, "guide_seen": true})", defaults},
      {"text as null", R"({"model": null, "guide_seen": true})", defaults},
      {"version -1", R"({"defaults_version": -1, "guide_seen": true})", defaults},
      {"version 1.5", R"({"defaults_version": 1.5, "guide_seen": true})", defaults},
      {"version 3.0", R"({"defaults_version": 3.0, "guide_seen": true})", defaults},
      {"version 2^32", R"({"defaults_version": 4294967296, "guide_seen": true})", defaults},
      {"broken JSON", R"({"guide_seen": true)", defaults},
      {"not an object", R"("settings")", defaults},
      {"bad style inside", R"({"style": {"frame": "round"}, "guide_seen": true})", defaults},
      {"unknown key with nested value", R"({"theme": [1, {"a": 2}], "guide_seen": true})",
       [](Settings& s) { s.guide_seen = true; }},
      {"key case matters", R"({"Guide_Seen": true})", defaults},
      {"partial captions", R"({"captions": {"max_lines": 3}})", [](Settings& s) { s.captions.max_lines = 3; }},
      {"captions as array", R"({"captions": [30, 1]})",
       [](Settings& s) {
         // A nested record may also come as an array, filled by position: 30 goes to the first
         // field and 1 to the second. The options after them keep their defaults.
         s.captions.max_line_chars = 30;
         s.captions.max_lines = 1;
       }},
      {"partial style", R"({"style": {"font": "Arial"}})", [](Settings& s) { s.style.font = "Arial"; }},
      // Ranges are the commands' business, not the reader's.
      {"style out of range kept", R"({"style": {"margin_pct": 99.5}})",
       [](Settings& s) { s.style.margin_pct = 99.5; }},
      {"free texts kept",
       R"({"speaker_names": "sometimes", "caption_length": "huge", "cloud_backend": "x-large",
           "defaults_version": 3})",
       [](Settings& s) {
         // These fields are plain text to the reader, so words outside the usual choices come back
         // unchanged. The mode is different: "offline" above costs the whole file.
         s.speaker_names = "sometimes";
         s.caption_length = "huge";
         s.cloud_backend = "x-large";
       }},
      {"array of three", R"(["cloud", "quorel-am-q8_0", false])",
       [](Settings& s) {
         // The whole record may be an array too. Its three items fill mode, model and use_gpu in
         // that order, and the absent rest takes defaults. The next row has sixteen items for
         // fifteen fields, one too many, and is refused.
         s.model = "quorel-am-q8_0";
         s.use_gpu = false;
       }},
      {"array of sixteen",
       R"(["cloud", "quorel-am-q8_0", false, "https://x", "turbo", "short", {}, false, {}, true,
           false, "off", false, true, 3, null])",
       defaults},
      {"empty array", "[]", defaults},
  };
}

// Runs the table through load_settings and checks, besides the record, what the load leaves on
// disk and on standard error.
TEST(LoadSettings, ReadsNormalisesAndMigrates) {
  for (const LoadCase& c : load_cases()) {
    SCOPED_TRACE(c.name);
    // A new folder for each case: a settings.bad.json left by one case would otherwise break the
    // check in the next that none exists, or push its copy to another name.
    TempDir dir;
    if (c.text) write_bytes(dir / "settings.json", *c.text);
    Settings expected = default_settings();
    c.expect(expected);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_settings(dir.path()), expected);
    // The capture has to end before the checks that follow, both to have the text and to let their
    // own failure output reach the terminal.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Loading never writes the file; one that does not read is copied, bytes
    // as they are, before anything can save the defaults over it.
    EXPECT_EQ(std::filesystem::exists(dir / "settings.json"), c.text.has_value());
    // Asks the reader directly, since the loaded record can't tell. "http official host" and "not
    // an object" both end as the defaults, but the first reads well and only has its URL replaced,
    // so it must not leave a copy.
    const bool reads = c.text && read_settings_json(*c.text).ok();
    if (c.text) {
      // Holds for migrated and normalised files too: the new values live in memory until something
      // saves them.
      EXPECT_EQ(read_bytes(dir / "settings.json"), *c.text);
    }
    if (c.text && !reads) {
      EXPECT_EQ(read_bytes(dir / "settings.bad.json"), *c.text);
      EXPECT_THAT(err, ::testing::StartsWith("settings.json does not read ("));
      // The message has to be one single line, also when the JSON error it carries comes from text
      // spread over several lines.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "settings.bad.json"));
      EXPECT_EQ(err, "");
    }
    // Loading has no business with the temp file that saving uses.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
  }
}

// A folder can't be read as a file and has no bytes to keep, so the load falls back to the
// defaults without making a copy or removing the folder.
TEST(LoadSettings, FolderAtTheFileNameGivesDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir / "settings.json");
  EXPECT_EQ(load_settings(dir.path()), default_settings());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.bad.json"));
}

// A user's file with one wrong-typed value: the defaults load, and the file
// survives the first save; each damaged start keeps its own copy.
TEST(LoadSettings, DamagedFilesAreKeptAcrossSavesAndStarts) {
  TempDir dir;
  Settings custom = default_settings();
  // A value unlike the default makes the outcome visible: were only the broken field dropped, the
  // loaded record would still have "Gentium" and differ from the defaults.
  custom.style.font = "Gentium";
  std::string text = write_settings_json(custom);
  // 24 is the length of the text searched for, from the opening quote to the end of true, so
  // exactly that pair is swapped. If the writer changed its spacing, find would return npos and
  // replace would throw.
  text.replace(text.find("\"notify_when_done\": true"), 24, "\"notify_when_done\": \"yes\"");
  ASSERT_NE(text.find("\"yes\""), std::string::npos) << text;
  write_bytes(dir / "settings.json", text);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_settings(dir.path()), default_settings());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("settings.bad.json"));
  // This save is the dangerous moment: it puts the defaults where the user's file was, and the
  // copy is then the one place that still has the custom values.
  ASSERT_TRUE(save_settings_file(dir.path(), default_settings()).ok());
  EXPECT_EQ(read_bytes(dir / "settings.bad.json"), text);

  // A number where a boolean belongs, so this second file is refused as well, with bytes that
  // differ from the first.
  const std::string second = R"({"use_gpu": 1})";
  write_bytes(dir / "settings.json", second);
  ::testing::internal::CaptureStderr();
  (void)load_settings(dir.path());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("settings.bad-2.json"));
  // The second copy takes the next free name, -2, and must not overwrite the first, which may be
  // the one worth recovering.
  EXPECT_EQ(read_bytes(dir / "settings.bad.json"), text);
  EXPECT_EQ(read_bytes(dir / "settings.bad-2.json"), second);
}

TEST(LoadSettings, MissingDataFolderGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir / "absent"), default_settings());
  // Loading doesn't create the folder; saving does that.
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(ReadSettings, KeepsTheRecordAsWritten) {
  // The reader itself neither normalises nor migrates: that is load's work.
  auto read = read_settings_json(R"({"mode": "local", "cloud_base_url": "https://evil.example",
                                     "speaker_labels": true})");
  ASSERT_TRUE(read.ok()) << read.error().text();
  // load_settings would turn this into Cloud. Keeping the reader literal lets the tests compare a
  // record with exactly what was written.
  EXPECT_EQ(read->mode, TranscriptionMode::Local);
  EXPECT_EQ(read->cloud_base_url, "https://evil.example");
  EXPECT_TRUE(read->speaker_labels);
  // An absent version reads as 0, not as the 3 of the default record. This is how migration
  // recognises files from before the field existed; a default of 3 here would skip its steps.
  EXPECT_EQ(read->defaults_version, 0u);
}

TEST(ReadSettings, ErrorsNameTheRecordAndTheField) {
  auto not_record = read_settings_json("5");
  ASSERT_FALSE(not_record.ok());
  EXPECT_THAT(not_record.error().text(), HasSubstr("invalid type: integer `5`, expected struct Settings"));

  auto dup = read_settings_json(R"({"model": "a", "model": "b"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.error().text(), HasSubstr("duplicate field `model`"));

  // The bad value sits on the second line and one level down, so the error has to carry both the
  // dotted path and the right line.
  auto nested = read_settings_json("{\n  \"style\": {\"bold\": \"yes\"}\n}");
  ASSERT_FALSE(nested.ok());
  EXPECT_THAT(nested.error().text(), HasSubstr("style.bold"));
  EXPECT_THAT(nested.error().text(), HasSubstr("line 2"));

  // One item more than the record has fields. Null would be refused for a text field as well, yet
  // the error expected here is the one about the length.
  auto long_array = read_settings_value(json::Value::array(json::Value::Array(16, json::Value::null())));
  ASSERT_FALSE(long_array.ok());
  EXPECT_THAT(long_array.error().text(), HasSubstr("invalid length 16"));
}

TEST(SettingsFile, DefaultRecordMatchesTheGoldenFile) {
  std::string golden = read_bytes(std::filesystem::path(ORVEK_SOURCE_DIR) / "tests/data/settings-default.json");
  // Guards against comparing with nothing, should the path be wrong or the file be empty.
  ASSERT_FALSE(golden.empty());
  // The golden file holds the stock official host; a build may set another.
  const std::string stock = "https://api.orvek.ai";
  if (official_api_base_url() != stock) {
    golden.replace(golden.find(stock), stock.size(), official_api_base_url());
  }
  TempDir dir;
  ASSERT_TRUE(save_settings_file(dir.path(), default_settings()).ok());
  // Compared byte for byte, so key order, indentation, number format and the end of the file are
  // all part of the format.
  EXPECT_EQ(read_bytes(dir / "settings.json"), golden);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
  // And the compact form has the same keys in the same order.
  EXPECT_EQ(json::to_compact(default_settings()), json::to_compact(*json::parse(golden)));
}

// A record for the round trip, with values picked to strain the writer: quotes, backslashes,
// control characters, letters outside ASCII and awkward floating-point numbers.
Settings every_field_changed() {
  Settings s;
  s.mode = TranscriptionMode::Local;
  s.model = "quorel-am-q8_0";
  s.use_gpu = false;
  // A local URL with a port and a path; the reader doesn't judge URLs, so it has to come back as
  // it is.
  s.cloud_base_url = "http://127.0.0.1:8123/base";
  s.cloud_backend = "standard \"fast\"";
  s.caption_length = "custom\\x";
  // 0.1 + 0.2 is not the same double as 0.3, and neither it nor 1.0 / 3.0 survives rounding to a
  // few digits. 1e-7 and 1e16 reach for exponents, while 100000.0 and 0.0 must remain floats
  // without a fraction to show it.
  s.captions = CueOptions{12, 4, 0.1 + 0.2, 100000.0, 1e-7, 0.0, 2.5, 1.0 / 3.0, 1e16};
  s.raw_timing = true;
  s.style.frame = CaptionFrame::Vertical;
  s.style.position = CaptionPosition::Top;
  s.style.margin_pct = 12.25;
  s.style.size_pct = 7.0;
  s.style.font = "\xE1\x8A\x96\xE1\x89\xB6 \xE1\x88\xB3\xE1\x8A\x95\xE1\x88\xB5";  // Ethiopic letters
  s.style.bold = false;
  s.style.text_color = "#00FF00";
  s.style.highlight = HighlightMode::Karaoke;
  // JSON doesn't allow a raw tab or line feed inside a string, so this text and the next have to
  // be escaped on the way out.
  s.style.highlight_color = "tab\there";
  s.style.stroke_color = "line\nbreak";
  s.style.stroke_pct = 0.5;
  s.style.box_enabled = true;
  s.style.box_color = "#123456";
  s.style.box_opacity = 0.35;
  s.notify_when_done = false;
  s.speaker_labels = true;
  s.speaker_names = "every";
  s.guide_seen = true;
  s.share_usage = false;
  // The largest 32-bit value. One more, 4294967296, is refused in the load cases, so this is the
  // top edge of what reads.
  s.defaults_version = 4294967295u;
  return s;
}

TEST(SettingsFile, RoundTripsEveryField) {
  const Settings s = every_field_changed();
  // Each field differs from the default, so a field lost on the way shows.
  const Settings d = default_settings();
  EXPECT_NE(s.mode, d.mode);
  EXPECT_NE(s.style, d.style);
  EXPECT_NE(s.captions, d.captions);

  TempDir dir;
  // Neither folder exists yet, so the save has to create the whole chain.
  ASSERT_TRUE(save_settings_file(dir / "nested" / "data", s).ok());
  const std::string text = read_bytes(dir / "nested" / "data" / "settings.json");
  EXPECT_EQ(text, write_settings_json(s));
  // The data folder is for its owner alone: mode 0700, with no bits for group or others.
  EXPECT_EQ((std::filesystem::status(dir / "nested" / "data").permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  // Uses the reader, not load_settings, which would change Local to Cloud and the version to 3 and
  // so hide whether the file kept them.
  auto back = read_settings_json(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
  EXPECT_THAT(text, HasSubstr("\"cloud_backend\": \"standard \\\"fast\\\"\""));
  EXPECT_THAT(text, HasSubstr("\"caption_length\": \"custom\\\\x\""));
  // The ".0" keeps the number a float in the file; the next check pins the exponent form for a
  // large one.
  EXPECT_THAT(text, HasSubstr("\"max_duration\": 100000.0"));
  EXPECT_THAT(text, HasSubstr("\"gap\": 1e16"));

  // The compact form reads back the same too.
  auto compact = read_settings_json(json::to_compact(s));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, s);
}

TEST(SettingsFile, ReplacesTheOldFile) {
  TempDir dir;
  // Filler that isn't JSON: an x left over from the old content would break the byte comparison
  // and the load after it.
  write_bytes(dir / "settings.json", std::string(5000, 'x'));
  Settings s = default_settings();
  s.guide_seen = true;
  ASSERT_TRUE(save_settings_file(dir.path(), s).ok());
  EXPECT_EQ(read_bytes(dir / "settings.json"), write_settings_json(s));
  EXPECT_EQ(load_settings(dir.path()), s);
}

TEST(SettingsFile, WriteFailureNamesTheTempFileAndKeepsTheOld) {
  TempDir dir;
  write_bytes(dir / "settings.json", "old");
  // A folder with the temp file's name makes writing there fail, whatever rights the test runs
  // with.
  std::filesystem::create_directory(dir / "settings.json.tmp");
  auto saved = save_settings_file(dir.path(), default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_THAT(saved.error(), HasSubstr("settings.json.tmp"));
  // The new text goes to the temp name first, so a failure at that point hasn't touched the
  // existing file.
  EXPECT_EQ(read_bytes(dir / "settings.json"), "old");
}

TEST(SettingsFile, DataFolderBlockedByAFile) {
  TempDir dir;
  // A plain file where the data folder should be, so the folder can't be created.
  write_bytes(dir / "data", "a file");
  auto saved = save_settings_file(dir / "data", default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
}

TEST(MigrateSettings, EveryVersionLeavesCurrent) {
  // Covers the versions before the current one, the current one, the next and the largest value.
  for (std::uint32_t v : {0u, 1u, 2u, 3u, 4u, 4294967295u}) {
    Settings s = default_settings();
    s.defaults_version = v;
    migrate_settings(s);
    // Versions above 3 are lowered to 3 as well, so a record never leaves with a number it came in
    // with by chance.
    EXPECT_EQ(s.defaults_version, 3u) << v;
  }
}

TEST(CurrentSettings, ExchangeReturnsThePreviousRecord) {
  Settings first = default_settings();
  CurrentSettings current(first);
  Settings second = first;
  second.model = "other";
  // Swapping and returning the old record in one call lets a caller compare before and after
  // without a gap in which another change could slip in.
  EXPECT_EQ(current.exchange(second), first);
  EXPECT_EQ(current.copy(), second);
  // with_lock passes on what the function returns. The lambda returns std::string by value, so the
  // text is a copy and not a reference into the held record.
  EXPECT_EQ(current.with_lock([](Settings& s) { return s.model; }), "other");
}

}  // namespace
}  // namespace orvek
