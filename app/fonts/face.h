#pragma once
// Reading one caption font face: what the font list needs of a font file,
// through FreeType and raw reads of the OS/2, post and name tables. Needs only
// base and FreeType (the fuzz target builds it alone).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace orvek {

struct FontFace {
  std::string family;
  std::filesystem::path path;
  double ass_scale = 0;
  bool bold = false;
  bool ethiopic = false;
  bool latin = false;
};

// Larger font files are skipped without being opened.
inline constexpr std::uint64_t kMaxFontFileBytes = 41'943'040;

// The extension (after the last "." of the file name; none for "..", or when
// the only "." leads the name), lower-cased in ASCII, is "ttf", "otf" or "ttc".
bool has_font_extension(const std::filesystem::path& path);

// Face 0 of the file when it is usable as a caption font; none for anything
// else, silently. `own_font` lets a face that draws Latin but not Ethiopic in.
// Symbolic links and files that are not regular are skipped.
std::optional<FontFace> read_font_face(const std::filesystem::path& path, bool own_font);

// The same on bytes already in memory; `path` only goes into the result.
std::optional<FontFace> read_font_face_bytes(std::string_view bytes, const std::filesystem::path& path,
                                             bool own_font);

// The text of the first name record with name id 1 that is Unicode-encoded
// (platform 0, or 3 with encoding 0 or 1) and decodes as UTF-16BE. A record
// that cannot be read (platform id above 4, text outside the table) ends the
// walk.
std::optional<std::string> font_family_name(FT_Face face);

// The walk of font_family_name over a raw 'name' table.
std::optional<std::string> family_name_in_name_table(std::string_view table);

}  // namespace orvek
