/*
 * Cuts text into words at white space and joins words again with single spaces. split_words
 * returns views into the caller's text, so that text must outlive them; the joining functions copy
 * into a new string.
 */
#include "engine/backend/translate/words.h"

#include "base/utf8.h"

namespace orvek {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    // next_scalar moves i past the character, so its first byte is kept here as the possible word
    // boundary.
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // Text that does not end in white space still has its last word open.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string join_range(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k != from) out.push_back(' ');
    out.append(words[k]);
  }
  return out;
}

std::string join_words(std::string_view text) {
  const auto words = split_words(text);
  return join_range(words, 0, words.size());
}

}  // namespace orvek
