#pragma once
// URL normalising on top of Boost.URL, and the one query/form encoder.
//
// Boost.URL parses by RFC 3986; the rules the program checks URLs against are
// browser-like (WHATWG). `normalize_url` closes the gaps that matter here:
// surrounding white space is trimmed, scheme and host are lower-cased, a host
// given with percent escapes is decoded, an empty port means none, a port is
// compared as a number and the scheme's default port is dropped, IPv6 hosts
// keep their brackets in canonical form. Request URLs are rebuilt from these
// checked parts so that no second parser can read another host out of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace orvek {

struct NormalizedUrl {
  std::string scheme;                 // lower case
  std::string host;                   // lower case; "[...]" for IPv6; may be empty
  std::optional<std::uint16_t> port;  // none when absent, empty or the scheme's default
  bool has_authority = false;
  std::string user;                   // percent-encoded, as written
  std::optional<std::string> password;
  std::string path;                   // percent-encoded, as written
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  // "scheme://host[:port]"
  std::string origin() const;
  // The whole URL rebuilt from the parts.
  std::string text() const;
};

// Parses an absolute URL. The error text says what is wrong, never repeating
// the URL (it may carry a password).
Result<NormalizedUrl, std::string> normalize_url(std::string_view text);

// The scheme's default port (80 for http, 443 for https), or none.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Form encoding: A-Z a-z 0-9 and "*-._" stay, space becomes "+", every other
// byte becomes %XX (upper-case hex).
std::string form_encode(std::string_view text);

// %XX escapes (either case) decoded; a "%" without two hex digits after it
// stays as it is. The result may be any bytes.
std::string percent_decode(std::string_view text);
// Form decoding: "+" becomes a space, then percent_decode.
std::string form_decode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2" in the given order, both sides form-encoded.
std::string form_encode_pairs(const QueryPairs& pairs);

}  // namespace orvek
