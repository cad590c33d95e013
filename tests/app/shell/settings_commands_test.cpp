/*
 * Tests the save_settings and save_style commands and the style check behind their refusals. The
 * fixture prepares a data folder with recognisable old files, a record in force and an analytics
 * queue; a test sends a JSON value and then compares the files, the record and the queued events.
 * Refused input must leave all of these as they were. When settings.json can't be written the two
 * commands differ: save_settings keeps the old record in force, while save_style keeps the new
 * style. Taking the queued events empties the queue, so tests that study a second save drain it
 * first.
 */
#include "app/shell/settings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/shell/panel_style.h"
#include "engine/backend/cloud.h"
#include "tests/app/state/state_support.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

// NaN compares false with every number, so a check that only asks "below the minimum or above the
// maximum" would let it through. The NaN cases guard against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Each case changes the valid default style, so a refusal can only come from that change. The
// ranges include both ends: margin 0 to 45, size 1 to 20, stroke 0 to 40, opacity 0 to 1.
TEST(CheckStyle, Boundaries) {
  const std::string ethiopic = "\xE1\x88\x80";  // U+1200, three bytes
  struct Case {
    std::string name;
    std::function<void(Style&)> change;
    bool passes;
  };
  // The font limit is 80 bytes, not characters: 26 Ethiopic letters are 78 bytes and pass, 27 are
  // 81 and fail. Blanks count towards it, so a blank plus 79 letters passes and a blank plus 80
  // does not. A name made only of white space is refused, and that includes Unicode spaces such as
  // U+3000 and U+00A0.
  const std::vector<Case> cases = {
      {"default", [](Style&) {}, true},
      {"margin 0", [](Style& s) { s.margin_pct = 0.0; }, true},
      {"margin 45", [](Style& s) { s.margin_pct = 45.0; }, true},
      {"margin 45.0001", [](Style& s) { s.margin_pct = 45.0001; }, false},
      {"margin below 0", [](Style& s) { s.margin_pct = -0.0001; }, false},
      {"margin NaN", [](Style& s) { s.margin_pct = kNaN; }, false},
      {"size 1", [](Style& s) { s.size_pct = 1.0; }, true},
      {"size 0.99", [](Style& s) { s.size_pct = 0.99; }, false},
      {"size 20", [](Style& s) { s.size_pct = 20.0; }, true},
      {"size 20.01", [](Style& s) { s.size_pct = 20.01; }, false},
      {"size NaN", [](Style& s) { s.size_pct = kNaN; }, false},
      {"stroke 0", [](Style& s) { s.stroke_pct = 0.0; }, true},
      {"stroke 40", [](Style& s) { s.stroke_pct = 40.0; }, true},
      {"stroke 40.5", [](Style& s) { s.stroke_pct = 40.5; }, false},
      {"stroke infinite", [](Style& s) { s.stroke_pct = std::numeric_limits<double>::infinity(); }, false},
      {"opacity 0", [](Style& s) { s.box_opacity = 0.0; }, true},
      {"opacity 1", [](Style& s) { s.box_opacity = 1.0; }, true},
      {"opacity 1.01", [](Style& s) { s.box_opacity = 1.01; }, false},
      {"opacity NaN", [](Style& s) { s.box_opacity = kNaN; }, false},
      {"font of three blanks", [](Style& s) { s.font = "   "; }, false},
      {"font empty", [](Style& s) { s.font = ""; }, false},
      {"font of an ideographic space", [](Style& s) { s.font = "\xE3\x80\x80"; }, false},
      {"font of a no-break space and a tab", [](Style& s) { s.font = "\xC2\xA0\t"; }, false},
      {"font 80 ASCII letters", [](Style& s) { s.font = std::string(80, 'a'); }, true},
      {"font 81 ASCII letters", [](Style& s) { s.font = std::string(81, 'a'); }, false},
      {"font 26 Ethiopic letters", [&](Style& s) { s.font = repeat(ethiopic, 26); }, true},
      {"font 27 Ethiopic letters", [&](Style& s) { s.font = repeat(ethiopic, 27); }, false},
      {"font leading blank and 79 bytes", [](Style& s) { s.font = " " + std::string(79, 'b'); }, true},
      {"font leading blank and 80 bytes", [](Style& s) { s.font = " " + std::string(80, 'b'); }, false},
      // Colours, enums and switches are not checked.
      {"odd colours", [](Style& s) { s.text_color = "not a colour"; s.box_color = ""; }, true},
  };
  for (const Case& c : cases) {
    Style style = default_style();
    c.change(style);
    auto checked = check_style(style);
    EXPECT_EQ(checked.ok(), c.passes) << c.name;
    if (!checked.ok()) {
      // The reply prints the whole style and doesn't say which field was wrong, so the same text
      // fits every refused case.
      EXPECT_EQ(checked.error(), "invalid caption style: " + debug_text(style)) << c.name;
    }
  }
}

// Two fields are wrong at once, the margin of 50 and the blank font, yet there is a single reply.
// It is spelled out here in full because the other tests build it with debug_text and would not
// notice a change in that format. Whole numbers keep their decimal, as in 50.0.
TEST(CheckStyle, OneReplyWithTheWholeStyle) {
  Style style = default_style();
  style.margin_pct = 50.0;
  style.font = "  ";
  auto checked = check_style(style);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(),
            "invalid caption style: Style { frame: Landscape, position: Bottom, margin_pct: 50.0, "
            "size_pct: 5.0, font: \"  \", bold: true, text_color: \"#FFFFFF\", highlight: Word, "
            "highlight_color: \"#FFD34D\", stroke_color: \"#000000\", stroke_pct: 8.0, "
            "box_enabled: false, box_color: \"#000000\", box_opacity: 0.6 }");
}

// A data folder with the panels' `jobs` folder, files from an earlier run,
// the record in force and analytics as the app holds them.
class SettingsCommands : public ::testing::Test {
 protected:
  // The record and analytics start from the same share_usage value, so the first save sees a
  // change of sharing only when a test makes one. The jobs folder has to exist before the old
  // style.json can be written into it.
  SettingsCommands() : current_(initial()), analytics_(analytics_without_sender(initial().share_usage)) {
    std::filesystem::create_directory(dir_ / "jobs");
    write_bytes(dir_ / "settings.json", kOldSettings);
    write_bytes(dir_ / "jobs" / "style.json", kOldStyle);
  }

  // Sharing is set off explicitly, whatever the default is; tests that want events turn it on with
  // a save of their own.
  static Settings initial() {
    Settings s = default_settings();
    s.share_usage = false;
    return s;
  }

  // The commands take a JSON value, not a Settings, so the record is printed and parsed back.
  static json::Value value_of(const Settings& s) { return *json::parse(json::to_compact(s)); }

  Status<std::string> save(const Settings& s) {
    return save_settings(dir_.path(), current_, *analytics_, value_of(s));
  }

  // Nothing of the app's state moved.
  void expect_untouched() {
    // Compares the exact bytes, so even a rewrite with equivalent JSON would count as a change.
    EXPECT_EQ(read_bytes(dir_ / "settings.json"), kOldSettings);
    EXPECT_EQ(read_bytes(dir_ / "jobs" / "style.json"), kOldStyle);
    EXPECT_EQ(current_.copy(), initial());
    EXPECT_EQ(analytics_->enabled(), initial().share_usage);
    EXPECT_THAT(take_queued(*analytics_), IsEmpty());
  }

  // Covers the record in force and both files, but not the events; tests check those separately.
  // It expects a jobs folder that could be written to.
  void expect_saved(const Settings& s) {
    EXPECT_EQ(current_.copy(), s);
    EXPECT_EQ(read_bytes(dir_ / "settings.json"), write_settings_json(s));
    EXPECT_EQ(read_bytes(dir_ / "jobs" / "style.json"), json::to_pretty(s.style));
  }

  // Builds the event expected for one tracked setting. The new value is carried with its own JSON
  // type, so a switch is a boolean and not the text "true".
  static AnalyticsEvent changed(std::string setting, json::Value value) {
    json::Value::Object props;
    props.push_back({"setting", json::Value::string(std::move(setting))});
    props.push_back({"value", std::move(value)});
    return {"setting_changed", json::Value::object(std::move(props))};
  }

  // Neither text is one that a save would produce, so any write to the files shows, even one that
  // saves unchanged settings.
  static constexpr const char* kOldSettings = "{\"old\": true}";
  static constexpr const char* kOldStyle = "{\"old style\": true}";

  TempDir dir_;
  CurrentSettings current_;
  std::shared_ptr<Analytics> analytics_;
};

TEST_F(SettingsCommands, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    // Runs on the data folder just before the save. A folder named settings.json.tmp takes the
    // name of the temporary file, so the write fails without any change of permissions.
    std::function<void(const std::filesystem::path&)> prepare;
    std::string reply;  // the start of the reply
  };
  const std::string url_reply = "the API base URL must be " + official_api_base_url() +
                                " (or http://127.0.0.1 / http://localhost for local testing)";
  const std::vector<Case> cases = {
      {"style", [](Settings& s) { s.style.size_pct = 0.5; }, [](const auto&) {},
       "invalid caption style: Style { "},
      {"base URL with a valid style", [](Settings& s) { s.cloud_base_url = "https://evil.example"; },
       [](const auto&) {}, url_reply},
      {"base URL with a user", [&](Settings& s) { s.cloud_base_url = "https://u:p@" + std::string(official_api_host()); },
       [](const auto&) {}, url_reply},
      {"settings.json not writable", [](Settings&) {},
       [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "settings.json.tmp"); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what an earlier case may have put there, so the cases don't depend on their order.
    // The error code overload reports trouble without throwing.
    std::filesystem::remove(dir_ / "settings.json.tmp", ec);
    c.prepare(dir_.path());
    Settings s = initial();
    // Changes that would be reported had the save gone through.
    s.share_usage = true;
    // Sharing and caption length are both tracked settings, so a command that reported changes
    // before it had checked and written the record would leave events in the queue.
    s.caption_length = "long";
    c.change(s);
    auto reply = save(s);
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error(), StartsWith(c.reply));
    // The base URL reply has no variable part, so it is compared in full and not only by its
    // start.
    if (c.reply == url_reply) {
      EXPECT_EQ(reply.error(), url_reply);
    }
    // The text of a write failure isn't fixed in the table; it only has to name the temporary file
    // that could not be written.
    if (c.reply.empty()) {
      EXPECT_THAT(reply.error(), HasSubstr("settings.json.tmp"));
    }
    // All cases share one fixture, so this also guarantees that the next case starts from the same
    // state.
    expect_untouched();
  }
}

// A value that can't be read as Settings is refused with the argument and command named first,
// then the type found and the type expected.
TEST_F(SettingsCommands, UnreadableArgumentIsAnArgumentError) {
  auto reply = save_settings(dir_.path(), current_, *analytics_, json::Value::string("x"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "invalid args `settings` for command `save_settings`: invalid type: string \"x\", "
            "expected struct Settings");
  // When a field inside the record has the wrong type, its name comes before the reason.
  auto bad_field = save_settings(dir_.path(), current_, *analytics_, *json::parse(R"({"use_gpu": "yes"})"));
  ASSERT_FALSE(bad_field.ok());
  EXPECT_THAT(bad_field.error(), StartsWith("invalid args `settings` for command `save_settings`: use_gpu: "));
  expect_untouched();
}

// Two tracked settings change in the save that turns sharing on, but only the event for the switch
// itself gets through. That depends on the order: caption_length is handled before share_usage.
TEST_F(SettingsCommands, SharingTurnedOnLetsOnlyItsOwnEventThrough) {
  Settings s = initial();
  s.share_usage = true;
  s.caption_length = "long";
  ASSERT_TRUE(save(s).ok());
  expect_saved(s);
  EXPECT_TRUE(analytics_->enabled());
  // The caption-length change came first, while analytics was still off.
  EXPECT_THAT(take_queued(*analytics_), ElementsAre(changed("share_usage", json::Value::boolean(true))));
}

// Turning sharing off is still reported, although analytics is off by the time the save returns.
TEST_F(SettingsCommands, SharingTurnedOffReportsItselfThenSilence) {
  Settings on = initial();
  on.share_usage = true;
  ASSERT_TRUE(save(on).ok());
  (void)take_queued(*analytics_);

  Settings off = on;
  off.share_usage = false;
  ASSERT_TRUE(save(off).ok());
  EXPECT_FALSE(analytics_->enabled());
  EXPECT_THAT(take_queued(*analytics_), ElementsAre(changed("share_usage", json::Value::boolean(false))));

  // Both changes are tracked ones, so the empty queue below comes from analytics being off and not
  // from a lack of changes.
  Settings later = off;
  later.caption_length = "long";
  later.speaker_labels = true;
  ASSERT_TRUE(save(later).ok());
  expect_saved(later);
  EXPECT_FALSE(analytics_->enabled());
  EXPECT_THAT(take_queued(*analytics_), IsEmpty());
}

TEST_F(SettingsCommands, EachTrackedChangeIsOneEventInOrder) {
  Settings on = initial();
  on.share_usage = true;
  ASSERT_TRUE(save(on).ok());
  (void)take_queued(*analytics_);

  Settings labels = on;
  labels.speaker_labels = true;
  ASSERT_TRUE(save(labels).ok());
  EXPECT_THAT(take_queued(*analytics_), ElementsAre(changed("speaker_labels", json::Value::boolean(true))));

  // A save is compared with the record in force, not with the defaults. The labels switch is still
  // on here but was reported by the save before, so only the names produce an event.
  Settings names = labels;
  names.speaker_names = "every";
  ASSERT_TRUE(save(names).ok());
  EXPECT_THAT(take_queued(*analytics_), ElementsAre(changed("speaker_names", json::Value::string("every"))));

  // Everything at once: the seven tracked settings in their fixed order, and
  // nothing for the others.
  Settings all = names;
  // Sharing goes off in this same save, yet the other six events must still be queued. This works
  // because share_usage is the last of the seven.
  all.share_usage = false;
  all.raw_timing = true;
  all.notify_when_done = false;
  all.speaker_names = "change";
  all.speaker_labels = false;
  all.cloud_backend = "standard";
  all.caption_length = "custom";
  // The changes from here down are untracked: they must reach the record and the files but queue
  // no event.
  all.model = "other";
  all.use_gpu = false;
  // Accepted because localhost over plain http is allowed for local testing.
  all.cloud_base_url = "http://localhost:9";
  all.captions.max_lines = 1;
  all.style.bold = false;
  all.guide_seen = true;
  all.defaults_version = 1;
  ASSERT_TRUE(save(all).ok());
  expect_saved(all);
  EXPECT_THAT(take_queued(*analytics_),
              ElementsAre(changed("caption_length", json::Value::string("custom")),
                          changed("cloud_backend", json::Value::string("standard")),
                          changed("speaker_labels", json::Value::boolean(false)),
                          changed("speaker_names", json::Value::string("change")),
                          changed("notify_when_done", json::Value::boolean(false)),
                          changed("raw_timing", json::Value::boolean(true)),
                          changed("share_usage", json::Value::boolean(false))));
  EXPECT_FALSE(analytics_->enabled());
}

// A save is not skipped when the record equals the one in force. The old texts are put back first
// so that the rewrite can be seen, which means that saving again restores files that were altered
// from outside.
TEST_F(SettingsCommands, NothingChangedRewritesBothFilesSilently) {
  Settings on = initial();
  on.share_usage = true;
  ASSERT_TRUE(save(on).ok());
  (void)take_queued(*analytics_);
  write_bytes(dir_ / "settings.json", kOldSettings);
  write_bytes(dir_ / "jobs" / "style.json", kOldStyle);

  ASSERT_TRUE(save(on).ok());
  expect_saved(on);
  EXPECT_TRUE(analytics_->enabled());
  EXPECT_THAT(take_queued(*analytics_), IsEmpty());
}

TEST_F(SettingsCommands, RecordIsStoredAsSent) {
  // Mode local stays local until the next start's load.
  Settings local = initial();
  local.mode = TranscriptionMode::Local;
  ASSERT_TRUE(save(local).ok());
  expect_saved(local);
  EXPECT_THAT(read_bytes(dir_ / "settings.json"), HasSubstr("\"mode\": \"local\""));
  EXPECT_THAT(take_queued(*analytics_), IsEmpty());

  // A record without a version is kept at 0; the next load migrates it.
  auto sent = *json::parse(R"({"speaker_names": "every", "speaker_labels": true, "share_usage": false})");
  // Fields that were not sent take their default values, except the version: leaving it out means
  // 0, so that an old record isn't taken for a migrated one.
  ASSERT_TRUE(save_settings(dir_.path(), current_, *analytics_, sent).ok());
  Settings expected = initial();
  expected.speaker_names = "every";
  expected.speaker_labels = true;
  expected.defaults_version = 0;
  expect_saved(expected);
  // The version is the last field, so this text also fixes how the file ends.
  EXPECT_THAT(read_bytes(dir_ / "settings.json"), HasSubstr("\"defaults_version\": 0\n}"));
  // Loading finds version 0 and raises it to 3. On the way speaker_names goes from "every" to
  // "off" and speaker_labels from true to false, so what was saved is not what the next start
  // uses.
  Settings next_start = load_settings(dir_.path());
  EXPECT_EQ(next_start.speaker_names, "off");
  EXPECT_FALSE(next_start.speaker_labels);
  EXPECT_EQ(next_start.defaults_version, 3u);
}

// A folder at style.json.tmp blocks only the panels' copy. The save still succeeds and the record
// moves on, so style.json can lag behind settings.json.
TEST_F(SettingsCommands, PanelStyleFailuresDoNotFailTheSave) {
  std::filesystem::create_directory(dir_ / "jobs" / "style.json.tmp");
  Settings s = initial();
  s.style.font = "Arial";
  ASSERT_TRUE(save(s).ok());
  EXPECT_EQ(current_.copy(), s);
  EXPECT_EQ(read_bytes(dir_ / "settings.json"), write_settings_json(s));
  EXPECT_EQ(read_bytes(dir_ / "jobs" / "style.json"), kOldStyle);
}

// The missing folder is neither created nor an error; the save simply leaves out the panels' copy.
TEST_F(SettingsCommands, NoJobsFolderNoPanelStyle) {
  std::filesystem::remove_all(dir_ / "jobs");
  ASSERT_TRUE(save(initial()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jobs"));
  // `jobs` as a plain file is no folder either.
  write_bytes(dir_ / "jobs", "x");
  ASSERT_TRUE(save(initial()).ok());
  EXPECT_EQ(read_bytes(dir_ / "jobs"), "x");
}

// Only the style is replaced; the rest of the record in force is kept, and settings.json is
// written with the complete record.
TEST_F(SettingsCommands, SaveStyleWritesBothFilesUnderTheRecordInForce) {
  Style style = default_style();
  style.font = "Abyssinica SIL";
  style.highlight = HighlightMode::Off;
  ASSERT_TRUE(save_style(dir_.path(), current_, *json::parse(json::to_compact(style))).ok());
  Settings expected = initial();
  expected.style = style;
  expect_saved(expected);
  EXPECT_THAT(take_queued(*analytics_), IsEmpty());

  // Missing fields come from the default style, not from the style in force.
  ASSERT_TRUE(save_style(dir_.path(), current_, *json::parse(R"({"size_pct": 6.5})")).ok());
  // With only size_pct sent, the font and highlight saved just before fall back to the defaults. A
  // caller must therefore send the whole style, not just the field that changed.
  expected.style = default_style();
  expected.style.size_pct = 6.5;
  expect_saved(expected);
}

TEST_F(SettingsCommands, SaveStyleRefusals) {
  Style bad = default_style();
  bad.box_opacity = 2.0;
  auto refused = save_style(dir_.path(), current_, *json::parse(json::to_compact(bad)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid caption style: " + debug_text(bad));
  expect_untouched();

  // A bare number is not an object, so this is refused while reading the argument, before the
  // range check is reached.
  auto unreadable = save_style(dir_.path(), current_, json::Value::unsigned_integer(3));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(),
            "invalid args `style` for command `save_style`: invalid type: integer `3`, expected struct Style");
  expect_untouched();
}

// Unlike save_settings, a failed write leaves the change in memory: the caller gets an error, the
// margin of 20 is in force, and both files still hold the old text. So style.json isn't updated
// when settings.json fails.
TEST_F(SettingsCommands, SaveStyleWriteFailureKeepsTheNewStyleInForce) {
  std::filesystem::create_directory(dir_ / "settings.json.tmp");
  Style style = default_style();
  style.margin_pct = 20.0;
  auto reply = save_style(dir_.path(), current_, *json::parse(json::to_compact(style)));
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error(), HasSubstr("settings.json.tmp"));
  EXPECT_EQ(current_.copy().style, style);
  EXPECT_EQ(read_bytes(dir_ / "settings.json"), kOldSettings);
  EXPECT_EQ(read_bytes(dir_ / "jobs" / "style.json"), kOldStyle);
}

TEST_F(SettingsCommands, SaveStyleWithoutJobsFolder) {
  std::filesystem::remove_all(dir_ / "jobs");
  ASSERT_TRUE(save_style(dir_.path(), current_, *json::parse("{}")).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jobs"));
  // An empty object reads as the default style, which is the style already in the initial record,
  // so the expected file is simply that record.
  EXPECT_EQ(read_bytes(dir_ / "settings.json"), write_settings_json(initial()));
}

}  // namespace
}  // namespace orvek
