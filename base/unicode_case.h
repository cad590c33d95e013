#pragma once
// Unicode case mapping through ICU, independent of the user's locale.

#include <string>
#include <string_view>

namespace orvek {

// The full lower-case mapping of the root locale: "İ" becomes "i̇" (two
// scalars), a final capital sigma "ς". Invalid UTF-8 is taken as U+FFFD.
std::string unicode_lower(std::string_view utf8);

// The full upper-case mapping of the root locale: "ß" becomes "SS", "ŉ" "ʼN".
// Invalid UTF-8 is taken as U+FFFD.
std::string to_upper(std::string_view utf8);

}  // namespace orvek
