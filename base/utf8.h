#pragma once
// UTF-8 helpers. Lengths count Unicode scalar values; "white space" is the
// Unicode White_Space property, not isspace.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvek {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the scalar at s[i] and advances i past it. An invalid or truncated
// sequence yields U+FFFD and advances over its maximal invalid subpart (as the
// Unicode "substitution of maximal subparts" practice does). At or past the
// end it yields U+FFFD and leaves i as it is.
char32_t next_scalar(std::string_view s, std::size_t& i);

bool is_valid_utf8(std::string_view s);

// Number of scalar values (each invalid subpart counts as one).
std::size_t scalar_count(std::string_view s);

bool is_white_space(char32_t c);

// Without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);
bool is_blank(std::string_view s);  // empty or only white space

void append_utf8(std::string& out, char32_t c);

// Runs of white space become one space, both ends trimmed, then the first
// `max_chars` scalar values are kept. Invalid UTF-8 comes out as U+FFFD. Made
// for texts on a hot path: the common sequences are decoded inline.
std::string collapse_and_cut(std::string_view text, std::size_t max_chars);

// Valid UTF-8: invalid subparts replaced by U+FFFD. Returns the input unchanged
// when it is already valid.
std::string lossy_utf8(std::string_view bytes);

// ASCII capital letters as small ones; every other byte (UTF-8 included) as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);

// Equal when only ASCII letters differ in case (HTTP names, file extensions).
bool ascii_iequal(std::string_view a, std::string_view b);

// The text begins with the UTF-8 byte-order mark (EF BB BF).
bool starts_with_bom(std::string_view s);

}  // namespace orvek
