/*
 * Fixes the site root at compile time.
 */
#include "platform/opener.h"

#ifndef ORVEK_SITE_BASE_URL
#error "ORVEK_SITE_BASE_URL must be set by the build"
#endif

namespace orvek::platform {

// A string literal here keeps the view valid throughout.
std::string_view site_base_url() { return ORVEK_SITE_BASE_URL; }

}  // namespace orvek::platform
