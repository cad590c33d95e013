#pragma once
// For tests only: the manifest text in force, replaced by a test's own (none:
// the built-in text again). Production code never includes this header.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvek {

std::string_view built_in_models_manifest_text();
void set_models_manifest_text_for_tests(std::optional<std::string> text);
// Runs inside every later import, after the model is found and claimed and
// before the copy (empty: nothing).
void set_import_step_for_tests(std::function<void()> step);

}  // namespace orvek
