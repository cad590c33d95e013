#pragma once
// Text helpers of the window's page: the policy, script literals and dropped
// file URIs.

#include <string>
#include <string_view>
#include <vector>

namespace orvek::platform {

// The policy with `source` added to the named directives (a directive that
// is missing is left missing).
std::string add_policy_source(std::string_view policy, std::string_view source,
                              const std::vector<std::string_view>& directives);

// The JSON string literal of `text` that is also safe inside script source
// (U+2028 and U+2029 escaped).
std::string script_string_literal(std::string_view text);

// The local paths of file URIs (percent escapes decoded); other URIs are
// skipped.
std::vector<std::string> file_paths_of_uris(const std::vector<std::string>& uris);

}  // namespace orvek::platform
