// The embed tool on small files: the script digests the policy carries, the
// byte-order mark that fails the build and the site root in the page.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace orvek {
namespace {

using orvek::testing::TempDir;

// Binary mode keeps the line endings the tests depend on. The temporary stream closes at the end
// of the statement, so the bytes are on disk before the tool runs.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Reads raw bytes without skipping white space; a file that cannot be opened gives an empty
// string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the command through the shell and collects its standard output. The exit status is dropped,
// and a pipe that cannot be opened gives an empty string, so a failure shows up in the caller's
// comparison.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 256> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// The bytes of table entry `index` of a --plain table.
std::string entry_bytes(const std::string& out, int index) {
  // Looks for the array head, such as "d0[] = {", and turns the decimal numbers up to the closing
  // brace back into characters: 60,104,101 becomes "<he".
  const std::string head = "d" + std::to_string(index) + "[] = {";
  const std::size_t at = out.find(head);
  // A text no page contains, so a missing entry fails the comparison with a readable message.
  if (at == std::string::npos) return "(no entry)";
  std::string bytes;
  std::size_t p = at + head.size();
  while (p < out.size() && out[p] != '}') {
    if (out[p] >= '0' && out[p] <= '9') {
      std::size_t end = p;
      while (out[end] >= '0' && out[end] <= '9') ++end;
      bytes += static_cast<char>(std::stoi(out.substr(p, end - p)));
      p = end;
    } else {
      ++p;
    }
  }
  return bytes;
}

// Runs the embed tool and returns the status from std::system, 0 for success. Single quotes carry
// spaces, ampersands and angle brackets past the shell, but an apostrophe in an argument would end
// the quoting. The output path is the same out.cpp on each run, so read it before the next
// successful run replaces it.
int embed(const TempDir& dir, const std::vector<std::string>& args) {
  std::string command = std::string(ORVEK_EMBED_TOOL) + " '" + (dir / "out.cpp").string() + "' ns::files";
  for (const auto& a : args) command += " '" + a + "'";
  return std::system((command + " 2>/dev/null").c_str());
}

TEST(EmbedTool, ScriptDigestsAreTakenOverLfTextAndAByteOrderMarkFails) {
  TempDir dir;
  // Mixes a bare LF, two CRLF pairs and a CR with no LF after it, so a tool that dropped CR
  // characters everywhere would give a different digest.
  const std::string text = "\"use strict\";\nconst a = 1;\r\nwindow.x = a;\r\n// a lone \r stays\n";
  std::string lf = text;
  // Erases the CR of each pair until none is left; the lone CR is followed by a space and stays.
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  put(dir / "lf.js", lf);
  put(dir / "crlf.js", crlf);
  put(dir / "mixed.js", text);
  put(dir / "page.html", "<!doctype html>\n");

  ASSERT_EQ(embed(dir, {"--digests", "ns::digests", "--brotli", "/page.html=" + (dir / "page.html").string(),
                        "--hash", "/lf.js=" + (dir / "lf.js").string(), "--hash",
                        "/crlf.js=" + (dir / "crlf.js").string(), "--hash",
                        "/mixed.js=" + (dir / "mixed.js").string()}),
            0);
  const std::string out = slurp(dir / "out.cpp");
  std::vector<std::string> digests;
  // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters and one "=". The single
  // quotes belong to the policy syntax and are part of the match.
  const std::regex hash("\"('sha256-[A-Za-z0-9+/]{43}=')\"");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), hash); it != std::sregex_iterator(); ++it) {
    digests.push_back((*it)[1]);
  }
  // Four files went in, but the page was passed without --hash and adds no digest.
  ASSERT_EQ(digests.size(), 3u) << out;
  // The expected value comes from the openssl program and not from the tool under test, taken over
  // the file that has LF endings alone. tr removes the newline that the base64 step adds.
  const std::string want = "'sha256-" +
                           output_of("openssl dgst -sha256 -binary '" + (dir / "lf.js").string() +
                                     "' | openssl base64 | tr -d '\\n'") +
                           "'";
  // The three variants differ in line endings alone, so they must share one digest.
  EXPECT_EQ(digests[0], want);
  EXPECT_EQ(digests[1], want);
  EXPECT_EQ(digests[2], want);
  EXPECT_NE(out.find("std::vector<std::string_view> digests()"), std::string::npos);

  // A page file that begins with a byte-order mark fails the step and leaves
  // the last table alone.
  put(dir / "bom.js", "\xEF\xBB\xBFwindow.x = 1;\n");
  EXPECT_NE(embed(dir, {"--digests", "ns::digests", "--hash", "/bom.js=" + (dir / "bom.js").string()}), 0);
  EXPECT_NE(embed(dir, {"--brotli", "/bom.js=" + (dir / "bom.js").string()}), 0);
  // Compares with the text read before the two failed runs, which shows that neither of them
  // touched the earlier output.
  EXPECT_EQ(slurp(dir / "out.cpp"), out);
}

// The site root reaches only "/index.html", as an attribute value; a page
// without the one empty site meta fails the step.
TEST(EmbedTool, TheSiteRootIsWrittenIntoTheIndexMeta) {
  TempDir dir;
  // Both pages hold the same empty meta, so the second one reveals a rewrite that reaches beyond
  // the index.
  const std::string meta = "<meta name=\"orvek-site\" content=\"\">";
  put(dir / "index.html", "<head>" + meta + "</head>\n");
  put(dir / "other.html", "<head>" + meta + "</head>\n");
  const struct {
    std::string site;
    std::string content;
  } rows[] = {
      {"https://orvek.example", "https://orvek.example"},
      {"", ""},
      // (No apostrophe: the helper quotes arguments for the shell with it.)
      {"https://x.example/\"><script>a(&)</script>", "https://x.example/&quot;&gt;&lt;script&gt;a(&amp;)&lt;/script&gt;"},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(embed(dir, {"--site=" + row.site, "--plain", "/index.html=" + (dir / "index.html").string(),
                          "/other.html=" + (dir / "other.html").string()}),
              0)
        << row.site;
    const std::string out = slurp(dir / "out.cpp");
    // Entries are numbered in argument order, so 0 is the index and 1 the other page.
    EXPECT_EQ(entry_bytes(out, 0), "<head><meta name=\"orvek-site\" content=\"" + row.content + "\"></head>\n");
    EXPECT_EQ(entry_bytes(out, 1), "<head>" + meta + "</head>\n") << "only the index";
  }

  // The refused pages have no site meta, two of them, and one that is already filled. The last
  // stays on disk after the loop and is then accepted by the run without --site.
  for (const std::string& page : std::vector<std::string>{"<head></head>\n", "<head>" + meta + meta + "</head>\n",
                                 "<head><meta name=\"orvek-site\" content=\"https://a.example\"></head>\n"}) {
    put(dir / "index.html", page);
    EXPECT_NE(embed(dir, {"--site=https://orvek.example", "/index.html=" + (dir / "index.html").string()}), 0) << page;
  }
  // Without --site the page is taken as it is.
  EXPECT_EQ(embed(dir, {"--plain", "/index.html=" + (dir / "index.html").string()}), 0);
}

}  // namespace
}  // namespace orvek
