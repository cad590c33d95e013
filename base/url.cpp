/*
 * Turns URL text into checked, separate parts and back, and encodes and decodes form text.
 * normalize_url trims and parses the input, then copies each part into a NormalizedUrl, which
 * therefore borrows nothing from the text; origin() and text() assemble strings from those parts
 * alone. Host names pass through decode_domain, while user, password, path, query and fragment
 * keep their escapes. The form functions work on bytes and share no state.
 */
#include "base/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
// white space.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Characters a browser refuses in a domain once escapes are decoded.
bool forbidden_in_domain(unsigned char c) {
  if (c < 0x21 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Decodes each escape once and checks the decoded byte, so an escaped delimiter is refused like a
// bare one: "%2F" becomes "/" and fails, and "%25" becomes "%" and fails too. Lower-casing comes
// after decoding, so "ex%41mple" gives 4 * 16 + 1 = 65, "A", and ends as "example".
Result<std::string, std::string> decode_domain(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      const int hi = i + 2 < encoded.size() ? hex_digit(encoded[i + 1]) : -1;
      const int lo = i + 2 < encoded.size() ? hex_digit(encoded[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail(std::string("invalid escape in the host"));
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    // International names would need IDNA processing, which nothing here does.
    if (u >= 0x80) return fail(std::string("the host must be plain ASCII"));
    if (forbidden_in_domain(u)) return fail(std::string("invalid character in the host"));
    out.push_back(ascii_lower(c));
  }
  return out;
}

}  // namespace

// Matches lower case only, so the scheme has to be lower-cased before the call.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::string NormalizedUrl::origin() const {
  std::string s = scheme + "://" + host;
  if (port) {
    s.push_back(':');
    append_uint(s, *port);
  }
  return s;
}

std::string NormalizedUrl::text() const {
  std::string s = scheme + ":";
  if (has_authority) {
    s += "//";
    if (!user.empty() || password) {
      s += user;
      if (password) s += ":" + *password;
      s.push_back('@');
    }
    s += host;
    if (port) {
      s.push_back(':');
      append_uint(s, *port);
    }
  }
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

Result<NormalizedUrl, std::string> normalize_url(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);

  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return fail(std::string("not an absolute URL"));
  const boost::urls::url_view& u = *parsed;

  NormalizedUrl out;
  out.scheme = ascii_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  out.has_authority = u.has_authority();
  if (out.has_authority) {
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4:
        out.host = u.host_ipv4_address().to_string();
        break;
      case boost::urls::host_type::ipv6:
        out.host = "[" + u.host_ipv6_address().to_string() + "]";
        break;
      case boost::urls::host_type::ipvfuture:
        return fail(std::string("unsupported IP address form in the host"));
      default: {
        auto encoded = u.encoded_host();
        auto host = decode_domain(std::string_view(encoded.data(), encoded.size()));
        if (!host) return fail(std::move(host).error());
        out.host = std::move(*host);
        break;
      }
    }
    auto user = u.encoded_user();
    out.user.assign(user.data(), user.size());
    if (u.has_password()) {
      auto password = u.encoded_password();
      // An empty password counts as none: "u:@h" is rebuilt as "u@h".
      if (!password.empty()) out.password.emplace(password.data(), password.size());
    }
    auto port_text = u.port();
    if (!port_text.empty()) {
      // The grammar allows any number of digits; compare the number.
      std::string_view digits(port_text.data(), port_text.size());
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      auto port = parse_u64(digits);
      // A number too big for 64 bits makes parse_u64 return nullopt and ends in the same error as
      // 65536.
      if (!port || *port > 65535) return fail(std::string("the port is out of range"));
      // For a scheme without a default, nullopt differs from every number, so the port is kept.
      // For http, "00080" is cut to "80", equals the default and is dropped.
      if (default_port(out.scheme) != static_cast<std::uint16_t>(*port)) {
        out.port = static_cast<std::uint16_t>(*port);
      }
    }
  }
  auto path = u.encoded_path();
  out.path.assign(path.data(), path.size());
  if (u.has_query()) {
    auto q = u.encoded_query();
    out.query.emplace(q.data(), q.size());
  }
  if (u.has_fragment()) {
    auto f = u.encoded_fragment();
    out.fragment.emplace(f.data(), f.size());
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits come first: byte 0xC3 gives "%C3". Indexing with the unsigned copy
      // keeps bytes from 0x80 up inside the table.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    // A valid hi already proves that i + 2 is in range, so this read needs no check of its own.
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // Only the "%" is passed on and scanning resumes right after it, so "%%41" gives "%A".
      // Decoded output is not scanned again: "%2541" gives "%41".
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string plus_free(text);
  // Must run before the escapes are decoded, or a real plus sent as "%2B" would turn into a space:
  // "a+b%2Bc" gives "a b+c".
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return percent_decode(plus_free);
}

std::string form_encode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair writes at least "=", so a non-empty out reliably means that a pair came before,
    // even one with empty key and value.
    if (!out.empty()) out.push_back('&');
    out += form_encode(key);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

}  // namespace orvek
