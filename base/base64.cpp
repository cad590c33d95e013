/*
 * Converts bytes to Base64 text and back by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit indexes. The encoder and the reverse table share one alphabet string, so they
 * cannot drift apart. The URL-safe form is made from the standard one afterwards, and
 * base64_decode() does not accept its changed characters.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace orvek {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for each possible byte, so lookups need no range check; -1 marks a byte outside the
// alphabet, "=" included.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps a byte such as 0xFF from being sign-extended and flooding
  // the higher bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left fills two digits: "M" gives 0x4D0000, indexes 19 and 16, so "TQ==".
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised in the last group alone; elsewhere "=" meets its -1 in the table and
    // the text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < 4 - pad) {
        v = kReverse[static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)])];
        if (v < 0) return std::nullopt;
      }
      // Padding places shift in zeros. "TQ==" gives 0x4D0000 and passes the check below, while
      // "TR==" gives 0x4D1000 and is refused.
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    // Bits under the padding must be zero, or two texts would decode alike.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace orvek
