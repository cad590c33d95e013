#pragma once
// For tests only: the manifest text in force, replaced by a test's own (none:
// the built-in text again). Production code never includes this header.

#include <optional>
#include <string>
#include <string_view>

namespace orvek {

std::string_view built_in_models_manifest_text();
void set_models_manifest_text_for_tests(std::optional<std::string> text);

}  // namespace orvek
