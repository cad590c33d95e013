// Build-time tool: turns files into a C++ table of PageFile entries.
//   orvek_embed OUT.cpp FUNCTION [--digests DIGESTS] [--brotli | --plain]
//               [--hash] /key=FILE ...
// FUNCTION and DIGESTS are qualified names such as
// orvek::platform::bridge_files; the mode flags apply to the files after
// them. `--site=ROOT` writes ROOT into the "/index.html" entry's
// <meta name="orvek-site" content="">, which it must hold once. `--hash` marks the next file's script digest for DIGESTS, which
// returns the policy's hash sources ('sha256-...') in argument order. A
// file that begins with a byte-order mark fails the step.

#include <brotli/encode.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/utf8.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool read(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// The digest a browser compares an inline script's text with: over the
// text with every CR LF made LF.
std::string script_digest(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return "'sha256-" + orvek::base64_encode(orvek::sha256_raw(text)) + "'";
}

// "a::b::f" into "a::b" and "f".
void split_name(std::string& function, std::string& ns) {
  if (const std::size_t at = function.rfind("::"); at != std::string::npos) {
    ns = function.substr(0, at);
    function = function.substr(at + 2);
  }
}

// Writes `site` as the value of the page's empty site meta tag, escaped
// for an attribute; false unless the page holds that tag exactly once.
bool fill_site(std::string& page, const std::string& site) {
  static constexpr std::string_view tag = "<meta name=\"orvek-site\" content=\"\">";
  const std::size_t at = page.find(tag);
  if (at == std::string::npos || page.find(tag, at + 1) != std::string::npos) return false;
  std::string value;
  for (const char c : site) {
    switch (c) {
      case '&': value += "&amp;"; break;
      case '<': value += "&lt;"; break;
      case '>': value += "&gt;"; break;
      case '"': value += "&quot;"; break;
      case '\'': value += "&#39;"; break;
      default: value += c;
    }
  }
  page.insert(at + tag.size() - 2, value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: orvek_embed OUT.cpp FUNCTION [--brotli|--plain] /key=FILE...\n");
    return 2;
  }
  const std::string out_path = argv[1];
  std::string function = argv[2];
  std::string ns;
  split_name(function, ns);
  std::string digest_function;
  std::string digest_ns;
  std::vector<std::string> digests;
  std::ostringstream data;
  std::ostringstream table;
  bool brotli = false;
  bool hash_next = false;
  bool with_site = false;
  std::string site;
  int index = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--brotli" || arg == "--plain") {
      brotli = arg == "--brotli";
      continue;
    }
    if (arg.rfind("--site=", 0) == 0) {
      with_site = true;
      site = arg.substr(7);
      continue;
    }
    if (arg == "--hash") {
      hash_next = true;
      continue;
    }
    if (arg == "--digests") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvek_embed: --digests needs a function name\n");
        return 2;
      }
      digest_function = argv[++i];
      split_name(digest_function, digest_ns);
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || arg[0] != '/') {
      std::fprintf(stderr, "orvek_embed: bad entry %s\n", arg.c_str());
      return 2;
    }
    std::string bytes;
    if (!read(arg.substr(eq + 1), bytes)) {
      std::fprintf(stderr, "orvek_embed: cannot read %s\n", arg.substr(eq + 1).c_str());
      return 1;
    }
    if (orvek::starts_with_bom(bytes)) {
      std::fprintf(stderr, "orvek_embed: %s begins with a byte-order mark\n", arg.substr(eq + 1).c_str());
      return 1;
    }
    if (with_site && arg.substr(0, eq) == "/index.html" && !fill_site(bytes, site)) {
      std::fprintf(stderr, "orvek_embed: %s has no single <meta name=\"orvek-site\" content=\"\">\n",
                   arg.substr(eq + 1).c_str());
      return 1;
    }
    if (hash_next) {
      if (digest_function.empty()) {
        std::fprintf(stderr, "orvek_embed: --hash without --digests\n");
        return 2;
      }
      digests.push_back(script_digest(bytes));
      hash_next = false;
    }
    if (brotli) {
      std::string packed;
      if (!compress(bytes, packed)) {
        std::fprintf(stderr, "orvek_embed: cannot compress %s\n", arg.c_str());
        return 1;
      }
      bytes = std::move(packed);
    }
    data << "alignas(8) const unsigned char d" << index << "[] = {";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k % 24 == 0) data << "\n";
      data << static_cast<unsigned>(static_cast<unsigned char>(bytes[k])) << ",";
    }
    if (bytes.empty()) data << "0";
    data << "};\n";
    table << "      {\"" << arg.substr(0, eq) << "\", std::string_view(reinterpret_cast<const char*>(d" << index
          << "), " << bytes.size() << "), " << (brotli ? "true" : "false") << "},\n";
    ++index;
  }
  std::ostringstream out;
  out << "// Made by orvek_embed; do not edit.\n#include <string_view>\n#include <vector>\n\n"
      << "#include \"platform/web_app.h\"\n\nnamespace {\n"
      << data.str() << "}  // namespace\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n";
  out << "std::vector<orvek::platform::PageFile> " << function << "() {\n  return {\n" << table.str() << "  };\n}\n";
  if (!ns.empty()) out << "}  // namespace " << ns << "\n";
  if (!digest_function.empty()) {
    out << "\n";
    if (!digest_ns.empty()) out << "namespace " << digest_ns << " {\n";
    out << "std::vector<std::string_view> " << digest_function << "() {\n  return {\n";
    for (const auto& d : digests) out << "      \"" << d << "\",\n";
    out << "  };\n}\n";
    if (!digest_ns.empty()) out << "}  // namespace " << digest_ns << "\n";
  }
  const std::string text = out.str();
  std::string old;
  if (read(out_path, old) && old == text) return 0;  // keep the time stamp: no rebuild
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << text;
  return file ? 0 : 1;
}
