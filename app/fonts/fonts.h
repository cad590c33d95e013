#pragma once
// The caption font list: the bundled fonts of the resource folder `fonts` and
// the system fonts that draw Ethiopic, grouped into families; the page's
// list_fonts and font_file; and the font choice of the styled exports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/fonts/face.h"
#include "base/result.h"
#include "engine/style.h"
#include "engine/writers.h"

namespace orvek {

struct FontFamily {
  std::string family;
  std::filesystem::path regular;              // empty only while merging a bold-only family
  std::optional<std::filesystem::path> bold;
  double ass_scale = 0;
  bool bundled = false;
  bool ethiopic = false;
  bool latin = false;

  bool operator==(const FontFamily&) const = default;
};

// The scale used when the list is empty.
inline constexpr double kDefaultAssScale = 1.362;

struct RenderFonts {
  Style style;                               // with `font` set to the main family's name
  AssRenderOptions options;
  std::vector<std::filesystem::path> files;  // main family's files, then the fallback's
};

// Where the list is built from: the resource folder (none when it cannot be
// resolved) and the folders named by WINDIR and LOCALAPPDATA (none when unset).
struct FontSources {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> windir;
  std::optional<std::filesystem::path> local_app_data;
};

// This process's sources.
FontSources font_sources();

// The bundled families first (Ethiopic ones before the others), then the
// system families of WINDIR/Fonts and LOCALAPPDATA/Microsoft/Windows/Fonts in
// compare_font_names order.
std::vector<FontFamily> build_font_list(const std::optional<std::filesystem::path>& resource_dir,
                                        const std::optional<std::filesystem::path>& windir,
                                        const std::optional<std::filesystem::path>& local_app_data);

// The process-wide list, built from font_sources() at the first call; later
// calls read it without a lock.
const std::vector<FontFamily>& font_list();

// The folder's direct entries with a font extension, in path byte order.
std::vector<std::filesystem::path> list_font_files(const std::filesystem::path& folder);

// Appends the faces to `families` or fills the empty slots of a family of the
// same name and the same `bundled` flag; the first face for each slot wins.
void merge_font_faces(const std::vector<FontFace>& faces, bool own_font, std::vector<FontFamily>& families);

// Full Unicode lower case, then UTF-8 bytes; a prefix orders first.
bool compare_font_names(std::string_view a, std::string_view b);

// `regular`, then `bold` when the family has one.
std::vector<std::filesystem::path> family_font_files(const FontFamily& family);

// The fonts and canvas of one styled export; `latin` when the captions are in
// a Latin-script language. Width or height under 16 takes the frame's preset.
RenderFonts select_render_fonts(const std::vector<FontFamily>& list, const Style& style,
                                std::uint32_t width, std::uint32_t height, bool latin);
RenderFonts select_render_fonts(const Style& style, std::uint32_t width, std::uint32_t height,
                                bool latin);

// ---- commands (bound by the dispatcher) ------------------------------------------

// The JSON array of the list, keys in field order, `bold` null when absent.
std::string font_list_json(const std::vector<FontFamily>& list);
// The whole regular file, or the bold one when asked and present, of the first
// family named exactly `family`; "font not found", or the read error's text.
Result<std::string> read_family_font_file(const std::vector<FontFamily>& list, std::string_view family,
                                          bool bold);

// list_fonts: the process-wide list as JSON text.
std::string list_fonts();
// font_file: the raw bytes of the file (the bridge sends them as base64).
Result<std::string> font_file(std::string_view family, bool bold);

}  // namespace orvek
