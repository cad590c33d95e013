#pragma once
// Word splitting shared by the translation files.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvek {

// The pieces between runs of Unicode white space; empty pieces dropped.
std::vector<std::string_view> split_words(std::string_view text);

// words[from, to) joined with one space.
std::string join_range(const std::vector<std::string_view>& words, std::size_t from, std::size_t to);

// The words of `text` joined with one space.
std::string join_words(std::string_view text);

}  // namespace orvek
