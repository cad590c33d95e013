#include "base/unicode_case.h"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <memory>

#include "base/utf8.h"

namespace orvek {

std::string unicode_lower(std::string_view utf8) {
  const std::string valid = lossy_utf8(utf8);
  if (valid.size() > static_cast<std::size_t>(INT32_MAX / 4)) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules, whatever LANG says.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return valid;
  const auto length = static_cast<int32_t>(valid.size());
  // Lower-casing grows UTF-8 by at most a factor of 3 ("Ⱥ" U+023A, 2 bytes, to U+2C65, 3).
  std::string out(valid.size() * 3 + 1, '\0');
  const int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                               valid.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written) + 1, '\0');
    ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(), length,
                         &status);
  }
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace orvek
