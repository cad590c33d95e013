/*
 * Builds the list of caption font families and chooses from it the files and options for a styled
 * export. Faces read from the bundled and system folders are merged by family name in
 * build_font_list, and font_list keeps that result for the life of the process.
 * select_render_fonts picks a main family and, when it lacks the other script, a fallback; the
 * JSON and file functions look up the same list. Order matters throughout, because the first face
 * for a slot and the first suitable family win.
 */
#include "app/fonts/fonts.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/unicode_case.h"

namespace orvek {

namespace {

// Keeps the sorted order of list_font_files, so which face wins a slot does not depend on how the
// file system lists the folder. Unusable files are left out.
std::vector<FontFace> read_folder_faces(const std::filesystem::path& folder, bool own_font) {
  std::vector<FontFace> faces;
  for (const auto& path : list_font_files(folder)) {
    if (auto face = read_font_face(path, own_font)) faces.push_back(std::move(*face));
  }
  return faces;
}

bool covers(const FontFamily& family, bool latin) { return latin ? family.latin : family.ethiopic; }

// The first of: the family named `name` that covers the script, the first
// family that covers it, the family named `name`, the first family.
const FontFamily* pick_family(const std::vector<FontFamily>& list, std::string_view name, bool latin) {
  // One pass is enough: only a family matching both name and script returns at once, while the
  // first of each weaker match is remembered for after the loop.
  const FontFamily* named = nullptr;
  const FontFamily* covering = nullptr;
  for (const auto& family : list) {
    const bool same_name = family.family == name;
    if (same_name && covers(family, latin)) return &family;
    if (same_name && named == nullptr) named = &family;
    if (covering == nullptr && covers(family, latin)) covering = &family;
  }
  if (covering != nullptr) return covering;
  if (named != nullptr) return named;
  return list.empty() ? nullptr : &list.front();
}

}  // namespace

std::vector<std::filesystem::path> list_font_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // The error_code forms do not throw on file system errors: a missing folder gives an empty list,
  // and an error midway keeps the files found so far.
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (has_font_extension(it->path())) files.push_back(it->path());
  }
  // Byte order of the names: every path here has the same folder.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return files;
}

void merge_font_faces(const std::vector<FontFace>& faces, bool own_font, std::vector<FontFamily>& families) {
  for (const auto& face : faces) {
    auto found = std::find_if(families.begin(), families.end(),
                              [&](const FontFamily& f) { return f.family == face.family; });
    if (found == families.end()) {
      FontFamily family;
      family.family = face.family;
      // A family that starts with a bold face leaves regular empty, which marks the slot as free
      // for a later face.
      if (face.bold) {
        family.bold = face.path;
      } else {
        family.regular = face.path;
      }
      // Scale and script flags come from the family's first face alone; later faces add only their
      // paths.
      family.ass_scale = face.ass_scale;
      family.bundled = own_font;
      family.ethiopic = face.ethiopic;
      family.latin = face.latin;
      families.push_back(std::move(family));
      continue;
    }
    if (found->bundled != own_font) continue;  // the application's family wins
    if (face.bold) {
      if (!found->bold) found->bold = face.path;
    } else if (found->regular.empty()) {
      found->regular = face.path;
    }
  }
}

// build_font_list sorts by the same lower-cased key without calling this, so a change to the
// ordering has to be made in both places.
bool compare_font_names(std::string_view a, std::string_view b) {
  // std::string compares its chars as unsigned bytes.
  return unicode_lower(a) < unicode_lower(b);
}

std::vector<FontFamily> build_font_list(const std::optional<std::filesystem::path>& resource_dir,
                                        const std::optional<std::filesystem::path>& windir,
                                        const std::optional<std::filesystem::path>& local_app_data) {
  std::vector<FontFamily> families;
  // Bundled faces go in first, because a family already in the list blocks system faces of the
  // same name.
  if (resource_dir) merge_font_faces(read_folder_faces(*resource_dir / "fonts", true), true, families);
  std::stable_partition(families.begin(), families.end(), [](const FontFamily& f) { return f.ethiopic; });
  // Marks where the bundled families end. The system merge appends new families and leaves the
  // bundled ones alone, so this boundary holds afterwards.
  const std::size_t own_count = families.size();

  std::vector<std::filesystem::path> system_folders;
  if (windir) system_folders.push_back(*windir / "Fonts");
  if (local_app_data) system_folders.push_back(*local_app_data / "Microsoft/Windows/Fonts");
  // Both folders are merged in one call, so faces from WINDIR come first and win slots over the
  // user's own folder.
  std::vector<FontFace> system_faces;
  for (const auto& folder : system_folders) {
    auto faces = read_folder_faces(folder, false);
    std::move(faces.begin(), faces.end(), std::back_inserter(system_faces));
  }
  merge_font_faces(system_faces, false, families);

  // Lower-case each name once, not at every comparison.
  std::vector<std::pair<std::string, FontFamily>> keyed;
  keyed.reserve(families.size() - own_count);
  for (auto it = families.begin() + static_cast<std::ptrdiff_t>(own_count); it != families.end(); ++it) {
    keyed.emplace_back(unicode_lower(it->family), std::move(*it));
  }
  // Stable, so names that differ only in case keep their merge order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Cuts off the moved-from entries before the sorted ones are appended.
  families.resize(own_count);
  for (auto& entry : keyed) families.push_back(std::move(entry.second));

  for (auto& family : families) {
    // Done only after all merging: a bold path placed here earlier would make the slot look taken
    // and shut out a real regular face. A bold-only family ends up with the same path in both
    // slots.
    if (family.regular.empty() && family.bold) family.regular = *family.bold;
  }
  return families;
}

const std::vector<FontFamily>& font_list() {
  static std::once_flag once;
  static std::vector<FontFamily> list;
  // Concurrent first callers wait here until the list is complete. Fonts installed later do not
  // appear until the process restarts.
  std::call_once(once, [] {
    const FontSources sources = font_sources();
    list = build_font_list(sources.resource_dir, sources.windir, sources.local_app_data);
  });
  return list;
}

std::vector<std::filesystem::path> family_font_files(const FontFamily& family) {
  std::vector<std::filesystem::path> files{family.regular};
  if (family.bold) files.push_back(*family.bold);
  return files;
}

RenderFonts select_render_fonts(const std::vector<FontFamily>& list, const Style& style,
                                std::uint32_t width, std::uint32_t height, bool latin) {
  RenderFonts out;
  out.style = style;
  // One small side replaces both: 1280 by 8 with a vertical frame becomes 1080 by 1920, not 1280
  // by 1920.
  if (width < 16 || height < 16) {
    switch (style.frame) {
      case CaptionFrame::Landscape: width = 1920, height = 1080; break;
      case CaptionFrame::Vertical: width = 1080, height = 1920; break;
      case CaptionFrame::Square: width = 1080, height = 1080; break;
    }
  }
  out.options.width = width;
  out.options.height = height;
  // The fallback serves the script the captions are not in, so this is the opposite of latin.
  out.options.fallback_latin = !latin;
  out.options.fallback_family.reset();
  out.options.font_scale = kDefaultAssScale;

  const FontFamily* main = pick_family(list, style.font, latin);
  // Only an empty list gives null. The requested font name and the default scale then stand, with
  // no files.
  if (main == nullptr) return out;
  // The chosen family may differ from the one asked for, so name, scale and files are all taken
  // from the same entry.
  out.style.font = main->family;
  out.options.font_scale = main->ass_scale;
  out.files = family_font_files(*main);
  // A main family that draws both scripts needs no fallback.
  if (covers(*main, !latin)) return out;
  const FontFamily* fallback = pick_family(list, "", !latin);
  // When no family covers the other script, pick_family can still return one, possibly main
  // itself; the name test keeps main's files from being added twice.
  if (fallback != nullptr && fallback->family != main->family) {
    out.options.fallback_family = fallback->family;
    const auto files = family_font_files(*fallback);
    out.files.insert(out.files.end(), files.begin(), files.end());
  }
  return out;
}

RenderFonts select_render_fonts(const Style& style, std::uint32_t width, std::uint32_t height, bool latin) {
  return select_render_fonts(font_list(), style, width, height, latin);
}

std::string font_list_json(const std::vector<FontFamily>& list) {
  // Paths are written lossily (U+FFFD): the page asks for files by family,
  // so nothing reads a path back.
  json::Writer w;
  w.begin_array();
  for (const auto& f : list) {
    w.begin_object();
    w.key("family");
    w.string(f.family);
    w.key("regular");
    w.string(f.regular.native());
    w.key("bold");
    if (f.bold) {
      w.string(f.bold->native());
    } else {
      w.null();
    }
    w.key("ass_scale");
    w.number(f.ass_scale);
    w.key("bundled");
    w.boolean(f.bundled);
    w.key("ethiopic");
    w.boolean(f.ethiopic);
    w.key("latin");
    w.boolean(f.latin);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::string> read_family_font_file(const std::vector<FontFamily>& list, std::string_view family,
                                          bool bold) {
  const auto found =
      std::find_if(list.begin(), list.end(), [&](const FontFamily& f) { return f.family == family; });
  if (found == list.end()) return fail(std::string("font not found"));
  // The name only selects an entry, and the path read is the one stored in the list. The file is
  // read at each call, so a font deleted since the list was built gives a read error here.
  return read_file(bold && found->bold ? *found->bold : found->regular);
}

std::string list_fonts() { return font_list_json(font_list()); }

// The first call here or to list_fonts may pay for the whole folder scan, since both go through
// font_list.
Result<std::string> font_file(std::string_view family, bool bold) {
  return read_family_font_file(font_list(), family, bold);
}

}  // namespace orvek
