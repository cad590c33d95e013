#include "base/unicode_case.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <memory>

#include "base/utf8.h"

namespace orvek {

namespace {

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view utf8, CaseFn fn) {
  const std::string valid = lossy_utf8(utf8);
  if (valid.size() > static_cast<std::size_t>(INT32_MAX / 4)) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules, whatever LANG says.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return valid;
  const auto length = static_cast<int32_t>(valid.size());
  // Lower-casing grows UTF-8 by at most a factor of 3 ("Ⱥ" U+023A, 2 bytes, to U+2C65, 3);
  // upper-casing can grow more ("ΐ" to three scalars), which the second pass covers.
  std::string out(valid.size() * 3 + 1, '\0');
  const int32_t written = fn(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written) + 1, '\0');
    fn(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(), length, &status);
  }
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToLower); }

std::string to_upper(std::string_view utf8) { return map_case(utf8, &ucasemap_utf8ToUpper); }

}  // namespace orvek
