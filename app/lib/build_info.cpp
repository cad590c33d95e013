/*
 * Hands out the version string the build supplies as ORVEK_VERSION.
 */
#include "app/lib/build_info.h"

namespace orvek {

std::string_view app_version() { return ORVEK_VERSION; }

}  // namespace orvek
