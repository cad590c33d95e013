// The caption font face reader on arbitrary bytes: FreeType's parse, the raw
// OS/2, post and name reads, and the name-table walk on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/fonts/face.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)orvek::read_font_face_bytes(bytes, "fuzz.ttf", true);
  (void)orvek::read_font_face_bytes(bytes, "fuzz.ttf", false);
  (void)orvek::family_name_in_name_table(bytes);
  return 0;
}
