// The page tests' native side, one program with subcommands:
//   orvek_page_tool page FOLDER        the window's four page files, bridge.js
//                                       and policy.txt (asset origin as
//                                       __ORVEK_ASSET_ORIGIN__), as the window
//                                       serves them
//   orvek_page_tool fixtures           default settings, style and the bundled
//                                       font list as one JSON object
//   orvek_page_tool replay LOG CONTRACT every logged call through the command
//                                       table's argument reader, every reply,
//                                       payload and value through its record
//   orvek_page_tool ass-agreement CASE  one frame of the styled export of a
//                                       case {width, height, latin, style,
//                                       cues} drawn by ffmpeg's subtitles
//                                       filter over black; prints the bounds
//                                       of text, stroke and box per line
// A replay prints one line per refusal and exits 1 when there is any.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/session.h"
#include "app/fonts/fonts.h"
#include "app/integrations/integrations.h"
#include "app/jobs/events.h"
#include "app/jobs/translate.h"
#include "app/models/download.h"
#include "app/models/models.h"
#include "app/shell/app_info.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/shell/settings_commands.h"
#include "app/shell/start.h"
#include "app/state/job_list.h"
#include "app/state/job_results.h"
#include "app/state/settings.h"
#include "app/video/tool.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "engine/cues.h"
#include "engine/style.h"
#include "engine/writers.h"
#include "platform/folders.h"
#include "platform/page_files.h"
#include "platform/page_text.h"
#include "platform/process.h"
#include "platform/web_app.h"
#include "tests/support/app_state.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

// Gives the page tests access to native code through four subcommands, chosen in main by name and
// argument count. Two of them export data, the page files with their policy and the default
// fixtures. The replay passes each logged line through the argument readers or through
// Replay::check, which maps a record name from the contract to a reader. The last one renders a
// caption frame with ffmpeg and measures the coloured areas. Results go to stdout and trouble with
// the input to stderr; the exit status is 0 for success, 1 for a failure or refusals, and 2 for
// wrong usage or unreadable replay input.
constexpr std::string_view kAssetPlaceholder = "__ORVEK_ASSET_ORIGIN__";

int usage() {
  std::fprintf(stderr,
               "usage: orvek_page_tool page FOLDER | fixtures | replay LOG PAGE_CONTRACT | ass-agreement CASE\n");
  return 2;
}

// The temporary name is the target's own name plus .tmp, so files written to one folder do not
// share one. A failure is reported here, and callers only have to pass on the false.
bool write_out(const std::filesystem::path& path, std::string_view bytes) {
  auto written = write_file_atomic(path, path.filename().string() + ".tmp", bytes);
  if (!written.ok()) std::fprintf(stderr, "orvek_page_tool: %s\n", written.error().c_str());
  return written.ok();
}

int write_page(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const platform::AppContext context = generated_context();
  for (const platform::PageFile& file : context.page_files) {
    // A copy, because the packed form has to be replaced by the unpacked one when the file is
    // stored as brotli.
    std::string bytes(file.bytes);
    if (file.brotli) {
      auto plain = platform::brotli_decompress(file.bytes);
      if (!plain.ok()) {
        std::fprintf(stderr, "orvek_page_tool: %.*s does not decompress\n", static_cast<int>(file.path.size()),
                     file.path.data());
        return 1;
      }
      bytes = std::move(plain).value();
    }
    if (!write_out(folder / std::string(file.path.substr(1)), bytes)) return 1;
  }
  for (const platform::PageFile& file : platform::bridge_files()) {
    if (!write_out(folder / std::string(file.path.substr(1)), file.bytes)) return 1;
  }
  // The window adds its asset server's origin the same way.
  const std::string policy = platform::add_policy_source(context.policy, kAssetPlaceholder, {"img-src", "media-src"});
  return write_out(folder / "policy.txt", policy) ? 0 : 1;
}

int print_fixtures() {
  auto resources = platform::resource_dir();
  if (!resources.ok()) {
    std::fprintf(stderr, "orvek_page_tool: %s\n", resources.error().c_str());
    return 1;
  }
  const auto fonts = build_font_list(*resources, std::nullopt, std::nullopt);
  // Treated as an error, so that a wrong resource folder does not yield fixtures with an empty
  // font list.
  if (fonts.empty()) {
    std::fprintf(stderr, "orvek_page_tool: no bundled fonts under %s\n", resources->c_str());
    return 1;
  }
  // The three parts are finished JSON texts, so they are joined as they are and must not be quoted
  // again.
  std::string out = "{\"settings\":" + write_settings_json(default_settings()) +
                    ",\"style\":" + json::to_compact(default_style()) + ",\"fonts\":" + font_list_json(fonts) + "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// ---- replay ----------------------------------------------------------------------

template <class T>
std::optional<std::string> read_record(const json::Value& v) {
  // The value is read only for its verdict: nullopt means the record accepts it, otherwise the
  // text says what is wrong.
  auto r = json::read<T>(v);
  if (!r.ok()) return r.error().text();
  return std::nullopt;
}

std::string kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "boolean";
    // JSON has one number type, so 3 and 3.5 must count as the same kind when a reply is held
    // against the fixture.
    case json::Kind::Int:
    case json::Kind::UInt:
    case json::Kind::Float: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  // Reached only by a value outside the enum; each kind listed above returns.
  return "?";
}

struct Replay {
  std::vector<FontFamily> bundled;
  json::Value fixture_fonts;  // font_list_json of the bundled folder
  int failures = 0;
  int checked = 0;

  // Refusals go to stdout as the result of the replay, and the count decides its exit status.
  void fail(std::size_t line, const std::string& what, const std::string& why) {
    ++failures;
    std::printf("line %zu: %s: %s\n", line, what.c_str(), why.c_str());
  }

  // FontFamily has no reader: each item has the fixture's keys in its order,
  // each of the fixture's kind (a missing bold is null).
  std::optional<std::string> check_fonts(const json::Value& v) const {
    if (v.kind() != json::Kind::Array) return "expected a list of FontFamily, got " + kind_name(v);
    // With no model to compare against, even an empty list is refused, so missing fixtures cannot
    // pass unnoticed.
    if (fixture_fonts.items().empty()) return "no fixture font to compare with";
    const json::Value& model = fixture_fonts.items().front();
    for (const json::Value& item : v.items()) {
      if (item.kind() != json::Kind::Object) return "a font family is " + kind_name(item);
      // Equal sizes are needed before the loop below walks both member lists by one index.
      if (item.members().size() != model.members().size()) return "a font family's keys differ from the fixture's";
      for (std::size_t i = 0; i < item.members().size(); ++i) {
        const auto& got = item.members()[i];
        const auto& want = model.members()[i];
        if (got.key != want.key) return "font family key `" + got.key + "` where the fixture has `" + want.key + "`";
        // bold may be null or a string whichever of the two the first fixture font has, so its
        // kind is not compared when it is one of these.
        const bool either = got.key == "bold" && (got.value.is_null() || got.value.kind() == json::Kind::String);
        if (!either && kind_name(got.value) != kind_name(want.value)) {
          return "font family key `" + got.key + "` is " + kind_name(got.value) + ", the fixture's " +
                 kind_name(want.value);
        }
      }
    }
    return std::nullopt;
  }

  // The record named in the page contract.
  std::optional<std::string> check(std::string_view record, const json::Value& v) const {
    if (record.size() > 2 && record.substr(record.size() - 2) == "[]") {
      // "Cue[]" becomes "Cue", and each element goes through check again under that name. The size
      // test above keeps a bare "[]" from turning into an empty record name.
      const std::string_view item = record.substr(0, record.size() - 2);
      // Has to come before the general list case, since there is no reader for a single FontFamily
      // and each element would be refused.
      if (item == "FontFamily") return check_fonts(v);
      if (v.kind() != json::Kind::Array) return "expected a list of " + std::string(item) + ", got " + kind_name(v);
      for (const json::Value& e : v.items()) {
        if (auto problem = check(item, e)) return problem;
      }
      return std::nullopt;
    }
    if (record == "ignored") return std::nullopt;
    if (record == "null") return v.is_null() ? std::nullopt : std::optional<std::string>("expected null");
    if (record == "text") return read_record<std::string>(v);
    if (record == "number") return read_record<double>(v);
    if (record == "u32") return read_record<std::uint32_t>(v);
    if (record == "settings") {
      auto r = read_settings_value(v);
      if (!r.ok()) return r.error().text();
      return std::nullopt;
    }
    if (record == "style") {
      auto r = json::read<Style>(v);
      if (!r.ok()) return r.error().text();
      // Reading proves only the shape; check_style then judges the values, so a well-formed style
      // can still be refused here.
      if (auto ok = check_style(*r); !ok.ok()) return ok.error();
      return std::nullopt;
    }
    if (record == "AppInfo") return read_record<AppInfo>(v);
    if (record == "Settings") return read_record<Settings>(v);
    if (record == "Entry") return read_record<Entry>(v);
    if (record == "Done") return read_record<Done>(v);
    if (record == "AccountInfo") return read_record<AccountInfo>(v);
    if (record == "Cue") return read_record<Cue>(v);
    if (record == "ModelState") return read_record<ModelState>(v);
    if (record == "VideoToolStatus") return read_record<VideoToolStatus>(v);
    if (record == "AdobeStatus") return read_record<AdobeStatus>(v);
    if (record == "PanelInstallResult") return read_record<PanelInstallResult>(v);
    if (record == "ResolveStatus") return read_record<ResolveStatus>(v);
    if (record == "JobErrorPayload") return read_record<JobErrorPayload>(v);
    if (record == "ProgressPayload") return read_record<ProgressPayload>(v);
    if (record == "TranslateProgressPayload") return read_record<TranslateProgressPayload>(v);
    // An unknown name is a refusal and not a pass. The empty text that text_of gives for a
    // contract entry that is no string ends here as well.
    return "no reader for record " + std::string(record);
  }
};

// Null stands for both a missing key and a value that is no object, so lookups can go on without
// checking the kind first.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.kind() == json::Kind::Object ? v.find(key) : nullptr;
}

// Accepts the null that member returns; a missing or non-string value becomes the empty text.
std::string text_of(const json::Value* v) {
  return v != nullptr && v->kind() == json::Kind::String ? v->as_string() : std::string();
}

int replay(const std::filesystem::path& log, const std::filesystem::path& contract_path) {
  auto log_text = read_file(log);
  auto contract_text = read_file(contract_path);
  if (!log_text.ok() || !contract_text.ok()) {
    std::fprintf(stderr, "orvek_page_tool: cannot read %s or %s\n", log.c_str(), contract_path.c_str());
    return 2;
  }
  auto contract = json::parse(*contract_text);
  if (!contract.ok()) {
    std::fprintf(stderr, "orvek_page_tool: %s: %s\n", contract_path.c_str(), contract.error().text().c_str());
    return 2;
  }
  const json::Value* replies = member(*contract, "replies");
  const json::Value* payloads = member(*contract, "payloads");
  const json::Value* values = member(*contract, "values");
  // Checked once up front, so the loop below can dereference all three without a test.
  if (replies == nullptr || payloads == nullptr || values == nullptr) {
    std::fprintf(stderr, "orvek_page_tool: %s lacks replies, payloads or values\n", contract_path.c_str());
    return 2;
  }

  Replay r;
  // Without a resource folder the replay still runs, with an empty list of bundled fonts.
  if (auto resources = platform::resource_dir(); resources.ok()) {
    r.bundled = build_font_list(*resources, std::nullopt, std::nullopt);
  }
  if (auto fonts = json::parse(font_list_json(r.bundled)); fonts.ok()) r.fixture_fonts = std::move(fonts).value();

  // A stand-in state: the readers run, no handler does.
  testing::TempDir dir;
  auto state = testing::make_state(dir.path());
  std::map<std::string, CommandRow> rows;
  // The table is a temporary that lives as long as the loop, so its rows can be moved into the map
  // for lookup by name.
  for (CommandRow& row : command_table()) rows.emplace(std::string(row.name), std::move(row));

  std::size_t line_no = 0;
  std::size_t start = 0;
  const std::string& text = *log_text;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its newline; end then becomes the text size, start passes it, and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_no;
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    if (!parsed.ok()) {
      r.fail(line_no, "log line", parsed.error().text());
      continue;
    }
    // Counts the lines that are valid JSON. A line that does not parse adds to the failures alone,
    // so the summary can show more refusals than lines.
    ++r.checked;
    const json::Value& item = *parsed;
    const std::string type = text_of(member(item, "type"));
    if (type == "call") {
      const std::string name = text_of(member(item, "name"));
      const json::Value* args = member(item, "args");
      const json::Value* refused = member(item, "refused");
      // Only a literal true marks a refusal; a missing key or another kind means the arguments are
      // expected to read.
      const bool want_refused = refused != nullptr && refused->kind() == json::Kind::Bool && refused->as_bool();
      auto row = rows.find(name);
      // Looked up before the refused mark is considered, so a call to an unknown command fails
      // even when it was marked.
      if (row == rows.end()) {
        r.fail(line_no, "call " + name, "no such command");
        continue;
      }
      json::Writer w;
      if (args != nullptr) {
        // The logged arguments are written out as JSON text again, because Call carries text. A
        // call logged without arguments becomes an empty object.
        w.value(*args);
      } else {
        w.begin_object();
        w.end_object();
      }
      platform::Call call{name, w.take(), platform::Reply()};
      auto inv = extract_arguments(row->second, call, state, nullptr);
      // "value" arguments through their own readers, as the command reads them.
      std::optional<std::pair<std::string, std::string>> value_problem;  // key, problem
      if (const json::Value* keyed = member(*values, name);
          inv.ok() && keyed != nullptr && keyed->kind() == json::Kind::Object) {
        for (const json::Member& m : keyed->members()) {
          const json::Value* v = args != nullptr ? member(*args, m.key) : nullptr;
          // An argument the call left out is not judged here; whether it may be absent is for
          // extract_arguments above to say.
          if (v == nullptr) continue;
          if (auto problem = r.check(text_of(&m.value), *v)) {
            value_problem.emplace(m.key, *problem);
            break;
          }
        }
      }
      if (want_refused) {
        // Either kind of refusal satisfies the mark: the argument reader's or the value reader's.
        // Only a call that passes both is reported.
        if (inv.ok() && !value_problem) r.fail(line_no, "call " + name, "marked as refused, but its arguments read");
        continue;
      }
      if (!inv.ok()) {
        r.fail(line_no, "call " + name, inv.error());
        continue;
      }
      if (value_problem) r.fail(line_no, "call " + name + " " + value_problem->first, value_problem->second);
    } else if (type == "reply") {
      const std::string name = text_of(member(item, "name"));
      const json::Value* record = member(*replies, name);
      const json::Value* value = member(item, "value");
      if (record == nullptr) {
        r.fail(line_no, "reply of " + name, "no record in the page contract");
      } else if (value == nullptr) {
        r.fail(line_no, "reply of " + name, "no value");
      } else if (auto problem = r.check(text_of(record), *value)) {
        r.fail(line_no, "reply of " + name, *problem);
      }
    } else if (type == "payload") {
      const std::string event = text_of(member(item, "event"));
      const json::Value* record = member(*payloads, event);
      const json::Value* value = member(item, "payload");
      if (record == nullptr) {
        r.fail(line_no, "payload of " + event, "no record in the page contract");
      } else if (value == nullptr) {
        r.fail(line_no, "payload of " + event, "no payload");
      } else if (auto problem = r.check(text_of(record), *value)) {
        r.fail(line_no, "payload of " + event, *problem);
      }
    } else {
      r.fail(line_no, "log line", "unknown type `" + type + "`");
    }
  }
  std::printf("replay: %d lines, %d refused\n", r.checked, r.failures);
  // Log lines of an unknown type and broken lines count as failures too, so any of them makes the
  // exit status 1.
  return r.failures == 0 ? 0 : 1;
}


// ---- ass-agreement -------------------------------------------------------------

// Pixel bounds: left, top, right and bottom, the last two one past the last pixel.
struct Bounds {
  // The left and top start at the largest int so that the first pixel always replaces them. Right
  // and bottom are at least 1 after any add, so x1 == 0 means no pixel yet. One pixel at (4, 7)
  // gives 4, 7, 5, 8.
  int x0 = INT_MAX, y0 = INT_MAX, x1 = 0, y1 = 0;
  bool empty() const { return x1 == 0; }
  void add(int x, int y) {
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x + 1);
    y1 = std::max(y1, y + 1);
  }
};

// The case's text, stroke and box are pure red, green and blue: a pixel is
// one of them when that channel is strong and the others weak (edges blend).
enum Ink { kBlack, kText, kStroke, kBox };

// The chosen channel needs at least 160 and the other two at most 80. So (200, 60, 0) is text,
// while (150, 0, 0) is too dim and (255, 255, 255) has no single strong channel; both count as
// black.
Ink ink_at(const unsigned char* p) {
  auto only = [p](int on) {
    for (int c = 0; c < 3; ++c) {
      if (c == on ? p[c] < 160 : p[c] > 80) return false;
    }
    return true;
  };
  return only(0) ? kText : only(1) ? kStroke : only(2) ? kBox : kBlack;
}

void write_bounds(json::Writer& w, const Bounds& b) {
  // An ink that does not occur is null, since the starting values would print as a huge rectangle.
  if (b.empty()) return w.null();
  w.begin_array();
  for (int v : {b.x0, b.y0, b.x1, b.y1}) w.number(static_cast<std::int64_t>(v));
  w.end_array();
}

// The filter graph's own characters have no place in the paths used here.
bool plain_filter_path(const std::filesystem::path& p) {
  // The path is placed in the filter text without quoting, where a colon ends an option and a
  // comma ends a filter: /tmp/a:b would be cut after a.
  return p.string().find_first_of("\\':,;[]=") == std::string::npos;
}

int agreement_fail(const std::string& text) {
  std::fprintf(stderr, "orvek_page_tool: %s\n", text.c_str());
  return 1;
}

int ass_agreement(const std::filesystem::path& case_path) {
  auto text = read_file(case_path);
  if (!text.ok()) return agreement_fail(text.error());
  auto parsed = json::parse(*text);
  if (!parsed.ok()) return agreement_fail("the case is not JSON");
  const json::Value* style_v = member(*parsed, "style");
  const json::Value* cues_v = member(*parsed, "cues");
  const json::Value* width_v = member(*parsed, "width");
  const json::Value* height_v = member(*parsed, "height");
  const json::Value* latin_v = member(*parsed, "latin");
  // Tested before the reads below, which dereference all five.
  if (!style_v || !cues_v || !width_v || !height_v || !latin_v) {
    return agreement_fail("the case needs width, height, latin, style and cues");
  }
  auto style = json::read<Style>(*style_v);
  auto cues = json::read<std::vector<Cue>>(*cues_v);
  auto width = json::read<std::uint32_t>(*width_v);
  auto height = json::read<std::uint32_t>(*height_v);
  auto latin = json::read<bool>(*latin_v);
  if (!style.ok()) return agreement_fail(style.error().text());
  if (!cues.ok()) return agreement_fail(cues.error().text());
  // The limits also bound the frame held in memory: 8192 * 8192 * 3 is 201326592 bytes. The three
  // results are tested before their values are compared, as the order of the conditions requires.
  if (!width.ok() || !height.ok() || !latin.ok() || *width < 16 || *height < 16 || *width > 8192 || *height > 8192) {
    return agreement_fail("the canvas is 16 to 8192 pixels a side and latin a boolean");
  }

  auto resources = platform::resource_dir();
  if (!resources.ok()) return agreement_fail(resources.error());
  const auto fonts_dir = *resources / "fonts";
  const auto list = build_font_list(*resources, std::nullopt, std::nullopt);
  // The export below uses the style and options that come out of this selection, not the case's
  // style directly.
  const RenderFonts render = select_render_fonts(list, *style, *width, *height, *latin);
  orvek::testing::TempDir dir;
  const auto ass = dir / "captions.ass";
  if (!write_out(ass, write_ass(*cues, render.style, render.options))) return 1;
  const auto ffmpeg = ffmpeg_tool_path({});
  if (ffmpeg.empty()) return agreement_fail("no ffmpeg on PATH");
  if (!plain_filter_path(ass) || !plain_filter_path(fonts_dir)) {
    return agreement_fail("a path holds a character of the filter graph");
  }
  const std::string size = std::to_string(*width) + "x" + std::to_string(*height);
  // The first frame, at 0 s, as raw RGB.
  auto ran = platform::run_captured({ffmpeg.string(), "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "color=c=black:s=" + size + ":d=1", "-vf",
                                     "subtitles=" + ass.string() + ":fontsdir=" + fonts_dir.string(), "-frames:v",
                                     "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  if (!ran.ok()) return agreement_fail(ran.error());
  const std::size_t w = *width;
  const std::size_t h = *height;
  // The exact size matters as much as the exit status, because the loops below index the buffer
  // without further checks. A 1920x1080 frame must have 6220800 bytes.
  if (ran->exit_code != 0 || ran->out.size() != w * h * 3) {
    return agreement_fail("ffmpeg gave no frame: " + ran->err);
  }
  const auto* rgb = reinterpret_cast<const unsigned char*>(ran->out.data());

  // Rows with text, in runs; runs closer than a fifth of the em belong to
  // one line.
  std::vector<bool> text_row(h, false);
  for (std::size_t y = 0; y < h; ++y) {
    // The loop condition stops at the first text pixel of a row, since one is enough to mark it.
    for (std::size_t x = 0; x < w && !text_row[y]; ++x) text_row[y] = ink_at(rgb + (y * w + x) * 3) == kText;
  }
  // size_pct is a share of the frame height: 5 at 1080 rows gives an em of 54 and a join of 10,
  // the fraction of 10.8 being dropped. The floors keep tiny sizes at an em of 8 and a join of 2.
  const double em = std::max(8.0, style->size_pct / 100.0 * static_cast<double>(h));
  const std::size_t join = static_cast<std::size_t>(std::max(2.0, em / 5));
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first row, row past the last)
  for (std::size_t y = 0; y < h; ++y) {
    if (!text_row[y]) continue;
    // The difference is the number of rows without text in between, 0 for neighbouring rows. With
    // a join of 10 and a run ending at 100, row 109 still extends it and row 110 opens a new one.
    // This keeps the dot of an i with its stem.
    if (!runs.empty() && y - runs.back().second < join) {
      runs.back().second = y + 1;
    } else {
      runs.push_back({y, y + 1});
    }
  }
  // Each line owns the rows up to halfway to its neighbours.
  json::Writer out;
  out.begin_object();
  out.key("lines");
  out.begin_array();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Both formulas give the same border for neighbours, so no row is counted twice or lost. Runs
    // [100, 150) and [170, 220) meet at row 160; the first line also gets all rows above it, the
    // last all rows below.
    const std::size_t from = i == 0 ? 0 : (runs[i - 1].second + runs[i].first) / 2;
    const std::size_t to = i + 1 == runs.size() ? h : (runs[i].second + runs[i + 1].first) / 2;
    // Indexed by Ink, so the first slot gathers the black pixels; it only saves a branch and is
    // not printed.
    Bounds found[4];
    for (std::size_t y = from; y < to; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        found[ink_at(rgb + (y * w + x) * 3)].add(static_cast<int>(x), static_cast<int>(y));
      }
    }
    out.begin_object();
    out.key("text");
    write_bounds(out, found[kText]);
    out.key("stroke");
    write_bounds(out, found[kStroke]);
    out.key("box");
    write_bounds(out, found[kBox]);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  // A frame without text has no runs and still prints valid JSON with an empty lines list.
  std::string printed = out.take() + "\n";
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace orvek

int main(int argc, char** argv) {
  if (argc < 2) return orvek::usage();
  const std::string command = argv[1];
  // The argument count is part of each match, so a known command with too few or too many
  // arguments falls through to the usage text and status 2.
  if (command == "page" && argc == 3) return orvek::write_page(argv[2]);
  if (command == "fixtures" && argc == 2) return orvek::print_fixtures();
  if (command == "replay" && argc == 4) return orvek::replay(argv[2], argv[3]);
  if (command == "ass-agreement" && argc == 3) return orvek::ass_agreement(argv[2]);
  return orvek::usage();
}
