#pragma once
// The reply of a command whose argument is missing or cannot be read.

#include <string>
#include <string_view>

namespace orvek {

// "invalid args `{key}` for command `{command}`: {detail}"
inline std::string invalid_args_text(std::string_view key, std::string_view command,
                                     std::string_view detail) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += detail;
  return s;
}

}  // namespace orvek
