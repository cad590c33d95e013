/*
 * Checks that a caption style reaches the panels' jobs/style.json either whole or not at all. One
 * test writes it directly, first without and then with the jobs folder; the other goes through
 * save_style while a second thread keeps reading the file. Both compare the exact pretty-printed
 * text, so a change of layout fails here just as a change of content does.
 */
#include "app/shell/panel_style.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "app/shell/settings_commands.h"
#include "base/json_record.h"
#include "tests/app/state/state_support.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

TEST(PanelStyle, WrittenOnlyIntoAnExistingJobsFolder) {
  TempDir dir;
  Style style = default_style();
  style.font = "Arial";
  write_panel_style(dir.path(), style);
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs"));

  std::filesystem::create_directory(dir / "jobs");
  write_panel_style(dir.path(), style);
  const std::string text = read_bytes(dir / "jobs" / "style.json");
  EXPECT_EQ(text, json::to_pretty(style));
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(dir / "jobs" / "style.json.tmp"));
  auto back = json::read_text<Style>(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, style);
}

// A panel may read the file at any moment: while the style is saved again and
// again, every read must be one of the styles whole, never empty or cut.
TEST(PanelStyle, ReaderNeverSeesATornFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "jobs");
  Style first = default_style();
  // The two styles print to texts of different lengths, so a file rewritten in place would show up
  // as a mix or a cut.
  first.font = std::string(80, 'a');
  Style second = default_style();
  second.font = "B";
  second.frame = CaptionFrame::Square;
  second.box_enabled = true;
  const std::string first_text = json::to_pretty(first);
  const std::string second_text = json::to_pretty(second);

  CurrentSettings current(default_settings());
  // Saved once before the reader starts, so the file exists from the first read on.
  ASSERT_TRUE(save_style(dir.path(), current, *json::parse(json::to_compact(first))).ok());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  // Needs no lock: only the reader writes it, once, and this thread looks at it after the join.
  std::string bad_example;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = read_bytes(dir / "jobs" / "style.json");
      reads.fetch_add(1);
      if (text != first_text && text != second_text && bad.fetch_add(1) == 0) bad_example = text;
    }
  });
  const json::Value first_value = *json::parse(json::to_compact(first));
  const json::Value second_value = *json::parse(json::to_compact(second));
  int failed_saves = 0;
  for (int i = 0; i < 200; ++i) {
    if (!save_style(dir.path(), current, i % 2 == 0 ? second_value : first_value).ok()) ++failed_saves;
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(failed_saves, 0);
  EXPECT_EQ(bad.load(), 0) << "read " << bad_example.size() << " bytes: " << bad_example;
  // With no reads at all, a bad count of 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  // The last round is i = 199, which is odd and so saves the first style.
  EXPECT_EQ(read_bytes(dir / "jobs" / "style.json"), first_text);
}

}  // namespace
}  // namespace orvek
