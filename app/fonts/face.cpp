/*
 * Decides whether a font file can serve for captions and extracts its family name, scale, weight
 * and script coverage. read_font_face loads the whole file under a size limit and passes the bytes
 * to read_font_face_bytes, which opens them with FreeType and rejects the face at the first test
 * it fails. Values FreeType is not asked for are read from raw big-endian tables, so each read
 * depends on a length check made just before it. Failures give an empty optional without a reason.
 */
#include "app/fonts/face.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <freetype/tttables.h>
#include <freetype/tttags.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <memory>

#include "base/fs.h"
#include "base/utf8.h"

namespace orvek {

namespace {

// Does no bounds check: the caller must know that at + 1 is inside b. The casts to unsigned char
// stop a byte such as 0xFF from sign-extending. Bytes 02 58 give 600.
std::uint16_t be16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

std::int16_t be16_signed(std::string_view b, std::size_t at) { return static_cast<std::int16_t>(be16(b, at)); }

// Built unsigned first, so that the shift never touches a sign bit. FF F4 00 00 becomes -786432,
// which is -12 in 16.16 fixed point.
std::int32_t be32_signed(std::string_view b, std::size_t at) {
  const std::uint32_t u = (std::uint32_t{be16(b, at)} << 16) | be16(b, at + 2);
  return static_cast<std::int32_t>(u);
}

// The raw bytes of an sfnt table; none when the face has no such table.
std::optional<std::string> sfnt_table(FT_Face face, FT_ULong tag) {
  FT_ULong length = 0;
  // With a null buffer FreeType only reports the table's length; the second call copies the bytes.
  if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0) return std::nullopt;
  std::string bytes(length, '\0');
  if (length > 0 &&
      FT_Load_Sfnt_Table(face, tag, 0, reinterpret_cast<FT_Byte*>(bytes.data()), &length) != 0) {
    return std::nullopt;
  }
  return bytes;
}

// UTF-16BE to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> decode_utf16be(std::string_view b) {
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t unit = be16(b, i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate as the last unit has no partner to read.
      if (i + 4 > b.size()) return std::nullopt;
      const char32_t low = be16(b, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of i below skips the low half.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// Owns one FreeType instance. Copying is deleted because two owners would release the same library
// twice.
struct FreeTypeLibrary {
  FT_Library library = nullptr;
  FreeTypeLibrary() {
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~FreeTypeLibrary() {
    if (library != nullptr) FT_Done_FreeType(library);
  }
  FreeTypeLibrary(const FreeTypeLibrary&) = delete;
  FreeTypeLibrary& operator=(const FreeTypeLibrary&) = delete;
};

bool has_glyphs(FT_Face face, std::u32string_view chars) {
  for (char32_t c : chars) {
    // Index 0 is the missing glyph. The lookup uses the charmap currently selected, so the Unicode
    // one must be chosen first.
    if (FT_Get_Char_Index(face, c) == 0) return false;
  }
  return true;
}

// The whole file through one descriptor that is checked to be a regular file
// of at most the limit; none when it is not, or grows past it while read.
std::optional<std::string> read_font_file(const std::filesystem::path& path) {
  struct stat link_info {};
  // lstat describes a link itself, not its target, so links fail the regular-file test here, and
  // oversized files are turned away before any open.
  if (::lstat(path.c_str(), &link_info) != 0 || !S_ISREG(link_info.st_mode) ||
      static_cast<std::uint64_t>(link_info.st_size) > kMaxFontFileBytes) {
    return std::nullopt;
  }
  struct stat info {};
  // O_NOFOLLOW: a link swapped in after the lstat is refused, not followed.
  auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW, 0, &info);
  if (!fd) return std::nullopt;
  const UniqueFd owned(*fd);
  const int descriptor = owned.get();
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFontFileBytes) return std::nullopt;
  // The spare byte lets the end be seen without growing: a 1000-byte file fills 1000 of 1001, and
  // the next read returns 0.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  while (true) {
    // A read into a full buffer would ask for 0 bytes and look like the end of the file, so room
    // is made first. Growth stops at one byte over the limit; filling that too proves the file is
    // too large.
    if (filled == bytes.size()) {
      if (bytes.size() > kMaxFontFileBytes) return std::nullopt;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxFontFileBytes + 1));
    }
    const ssize_t got = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxFontFileBytes) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

}  // namespace

bool has_font_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return false;
  const std::string lower = ascii_lower(extension);
  return lower == "ttf" || lower == "otf" || lower == "ttc";
}

std::optional<std::string> family_name_in_name_table(std::string_view table) {
  if (table.size() < 6) return std::nullopt;
  const std::size_t count = be16(table, 2);
  const std::size_t storage = be16(table, 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 12 * i;
    // The record count comes from the file, so a count larger than the table can hold ends the
    // walk here.
    if (at + 12 > table.size()) break;
    const std::uint16_t platform = be16(table, at);
    const std::uint16_t encoding = be16(table, at + 2);
    const std::uint16_t name_id = be16(table, at + 6);
    const std::size_t length = be16(table, at + 8);
    const std::size_t offset = be16(table, at + 10);
    // Tested before the name id, so a bad record of another kind also ends the walk. The three
    // 16-bit values are added as size_t and cannot wrap.
    if (platform > 4 || storage + offset + length > table.size()) break;
    if (name_id != 1) continue;
    if (!(platform == 0 || (platform == 3 && (encoding == 0 || encoding == 1)))) continue;
    // Text that does not decode is passed over, and a later record may still supply the name.
    if (auto text = decode_utf16be(table.substr(storage + offset, length))) return text;
  }
  return std::nullopt;
}

std::optional<std::string> font_family_name(FT_Face face) {
  const auto table = sfnt_table(face, TTAG_name);
  if (!table) return std::nullopt;
  return family_name_in_name_table(*table);
}

std::optional<FontFace> read_font_face_bytes(std::string_view bytes, const std::filesystem::path& path,
                                             bool own_font) {
  FreeTypeLibrary freetype;
  if (freetype.library == nullptr) return std::nullopt;
  FT_Face face = nullptr;
  // FreeType reads from this memory without copying it, so bytes must stay alive until the face is
  // released.
  if (FT_New_Memory_Face(freetype.library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    return std::nullopt;
  }
  // Declared after freetype, so the face is released before its library on each return.
  std::unique_ptr<FT_FaceRec, decltype(&FT_Done_Face)> owner(face, &FT_Done_Face);

  FontFace out;
  out.path = path;
  // Without a Unicode charmap both flags stay false and the next test rejects the face.
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) {
    out.ethiopic = has_glyphs(face, U"\u1200\u1230");
    out.latin = has_glyphs(face, U"aeoqzAZ");
  }
  if (!out.ethiopic && !(own_font && out.latin)) return std::nullopt;

  const auto os2 = sfnt_table(face, TTAG_OS2);
  // Bit 0 of this field marks an italic face. The 64-byte minimum covers bytes 62 and 63; a
  // shorter table skips the test.
  if (os2 && os2->size() >= 64 && (be16(*os2, 62) & 1) != 0) return std::nullopt;
  if (const auto post = sfnt_table(face, TTAG_post); post && post->size() >= 8) {
    if (be32_signed(*post, 4) != 0) return std::nullopt;  // italic angle, 16.16 fixed
  }

  auto family = font_family_name(face);
  if (!family || !os2) return std::nullopt;
  out.family = std::move(*family);

  // A table too short for a metric counts it as 0, which can lead to the fallback below.
  const int win_ascent = os2->size() >= 76 ? be16_signed(*os2, 74) : 0;
  const int win_descent = os2->size() >= 78 ? be16_signed(*os2, 76) : 0;
  const int sum = win_ascent + win_descent;
  const double em = face->units_per_EM;
  if (face->units_per_EM != 0 && sum > 0) {
    // Line height relative to the em: 1100 + 300 over 1000 units gives 1.4.
    out.ass_scale = sum / em;
  } else {
    // The descender is normally negative, so subtracting it adds: 800 - (-200) over 1000 gives
    // 1.0. Zero units per em gives an infinity or NaN, which the finite test below catches.
    out.ass_scale = (static_cast<double>(face->ascender) - face->descender) / em;
  }
  // A scale of 0 (all metrics zero) would give captions of font size 0.
  if (!std::isfinite(out.ass_scale) || out.ass_scale <= 0) return std::nullopt;

  // Weight class 600 is semi-bold, so semi-bold and heavier faces fill the bold slot.
  out.bold = os2->size() >= 6 && be16(*os2, 4) >= 600;
  return out;
}

std::optional<FontFace> read_font_face(const std::filesystem::path& path, bool own_font) {
  const auto bytes = read_font_file(path);
  if (!bytes) return std::nullopt;
  return read_font_face_bytes(*bytes, path, own_font);
}

}  // namespace orvek
