#pragma once
// Base64 (RFC 4648, standard alphabet with padding): binary replies to the
// page and the policy's script digests.

#include <optional>
#include <string>
#include <string_view>

namespace orvek {

std::string base64_encode(std::string_view bytes);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without "=" padding.
std::string base64url(std::string_view bytes);

// Strict: the standard alphabet, length a multiple of 4, padding only at the
// end and zero bits under it. None for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvek
