#pragma once
// Offline speech models.

#include <string_view>

namespace orvek {

// The built-in manifest's default model: the default of the `model` setting.
inline constexpr std::string_view kDefaultModelId = "quorel-am-q5_k";

}  // namespace orvek
