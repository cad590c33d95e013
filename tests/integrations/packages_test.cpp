// The built panel packages and the Resolve script copy, read back the way the
// installs read them: the ZIP archives through the app's archive reader
// (libarchive's seekable ZIP reader; a CRC mismatch fails), the UXP manifest
// through the strict JSON reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/archive.h"
#include "base/json.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

// Reads the built ZIP packages and the Resolve script back and holds them against the files below
// integrations/. read_zip turns an archive into name and content pairs plus an error text, and the
// archive cases compare that result with their expected entries or demand an error. The manifest
// case works on the source JSON instead, which the first case ties to the packaged copy byte for
// byte. The locations come in as macros, so the packages have to be built before the cases run.
const fs::path kSource = fs::path(ORVEK_SOURCE_DIR) / "integrations";

struct Entries {
  std::vector<std::pair<std::string, std::string>> files;  // in archive order
  std::string error;
};

// On a failure the entries read so far stay in files and error says why, so a caller has to look
// at error before it uses the list. An empty error means the archive was read to its end.
Entries read_zip(const fs::path& path) {
  Entries out;
  auto reader = archive::Reader::open(path, archive::Format::zip);
  if (!reader) {
    out.error = reader.error();
    return out;
  }
  for (;;) {
    auto entry = reader->next();
    if (!entry) {
      out.error = entry.error();
      return out;
    }
    // An empty entry without an error marks the end of the archive; it is the one way out of the
    // loop that leaves error empty.
    if (!*entry) return out;
    if ((*entry)->type != archive::EntryType::file) {
      out.error = (*entry)->name + ": not a file entry";
      return out;
    }
    std::string data;
    auto read = reader->read_data([&](std::string_view piece) -> Status<std::string> {
      data.append(piece);
      return {};
    });
    // A failure can come after some pieces were already appended to data. Returning before
    // emplace_back keeps such a partial entry out of the list.
    if (!read) {
      out.error = (*entry)->name + ": " + read.error();
      return out;
    }
    out.files.emplace_back((*entry)->name, std::move(data));
  }
}

// Every object of the document, checked for repeated keys (the reader keeps them).
void expect_no_repeated_keys(const json::Value& v, const std::string& where) {
  if (v.kind() == json::Kind::Array) {
    for (const auto& item : v.items()) expect_no_repeated_keys(item, where + "[]");
  } else if (v.kind() == json::Kind::Object) {
    // The set belongs to one object: the same key may stand in two sibling objects of a list, but
    // not twice in one.
    std::set<std::string> seen;
    for (const auto& m : v.members()) {
      EXPECT_TRUE(seen.insert(m.key).second) << "repeated key " << where << "." << m.key;
      expect_no_repeated_keys(m.value, where + "." + m.key);
    }
  }
}

// Goes down one key per level and answers with a marker text instead of failing, so a comparison
// prints what was wrong. {"host", "app"} gives "(missing)" when host is absent or no object, and
// "(not a string)" when app is a number.
std::string string_at(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &root;
  for (auto key : keys) {
    v = v->kind() == json::Kind::Object ? v->find(key) : nullptr;
    if (v == nullptr) return "(missing)";
  }
  return v->kind() == json::Kind::String ? v->as_string() : "(not a string)";
}

struct PackageCase {
  const char* package;
  // entry name -> source file below integrations/, in archive order
  std::vector<std::pair<std::string, std::string>> entries;
};

TEST(IntegrationPackages, ZipArchivesHoldThePanelSourcesUnchanged) {
  const std::vector<PackageCase> cases = {
      {ORVEK_CEP_PACKAGE,
       {{"CSXS/manifest.xml", "adobe/aftereffects/CSXS/manifest.xml"},
        {"index.html", "adobe/aftereffects/index.html"},
        {"css/panel.css", "adobe/aftereffects/css/panel.css"},
        {"js/orvek-client.js", "adobe/shared/orvek-client.js"},
        {"js/layers.js", "adobe/aftereffects/js/layers.js"},
        {"js/panel.js", "adobe/aftereffects/js/panel.js"},
        {"jsx/host.jsx", "adobe/aftereffects/jsx/host.jsx"}}},
      {ORVEK_UXP_PACKAGE,
       {{"manifest.json", "adobe/premiere/manifest.json"},
        {"index.html", "adobe/premiere/index.html"},
        {"panel.css", "adobe/premiere/panel.css"},
        {"orvek-client.js", "adobe/shared/orvek-client.js"},
        {"main.js", "adobe/premiere/main.js"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    const Entries got = read_zip(c.package);
    ASSERT_EQ(got.error, "");
    // Has to be an ASSERT, because the loop below indexes got.files by the expected count.
    ASSERT_EQ(got.files.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(got.files[i].first, c.entries[i].first);
      const std::string source = read_bytes(kSource / c.entries[i].second);
      EXPECT_FALSE(source.empty()) << c.entries[i].second;
      // Compared inside EXPECT_TRUE so that a mismatch prints the entry's name and not two whole
      // files.
      EXPECT_TRUE(got.files[i].second == source) << c.entries[i].first << " differs from its source";
    }
  }
  // The manifest names the bundle the installer unpacks into.
  const std::string manifest = read_bytes(kSource / "adobe/aftereffects/CSXS/manifest.xml");
  EXPECT_NE(manifest.find("ExtensionBundleId=\"ai.orvek.captions.cep\""), std::string::npos);
}

TEST(IntegrationPackages, DamagedArchiveIsRefused) {
  // The check above must be able to fail: one flipped byte inside a packed entry.
  testing::TempDir dir;
  std::string bytes = read_bytes(ORVEK_CEP_PACKAGE);
  ASSERT_GT(bytes.size(), 200u);
  // XOR with a nonzero value changes the byte whatever it held, so the copy surely differs from
  // the package. The size check above keeps the index in range.
  bytes[100] = static_cast<char>(bytes[100] ^ 0x5a);
  testing::write_bytes(dir / "damaged.zxp", bytes);
  EXPECT_NE(read_zip(dir / "damaged.zxp").error, "");
}

TEST(IntegrationPackages, UxpManifestAsksForLocalFilesAndTheLoopbackOnly) {
  const std::string text = read_bytes(kSource / "adobe/premiere/manifest.json");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const json::Value& m = *parsed;
  expect_no_repeated_keys(m, "manifest");
  EXPECT_EQ(string_at(m, {"id"}), "ai.orvek.captions.uxp");
  EXPECT_EQ(string_at(m, {"main"}), "index.html");
  EXPECT_EQ(string_at(m, {"host", "app"}), "premierepro");
  EXPECT_EQ(string_at(m, {"host", "minVersion"}), "25.6.0");
  const json::Value* version = m.find("manifestVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->is_integer() && version->as_uint() == 5);

  const json::Value* permissions = m.find("requiredPermissions");
  ASSERT_TRUE(permissions != nullptr && permissions->kind() == json::Kind::Object);
  std::vector<std::string> asked;
  for (const auto& p : permissions->members()) asked.push_back(p.key);
  // The whole key list is compared, so one more permission fails the case, and so does another
  // order.
  EXPECT_EQ(asked, (std::vector<std::string>{"localFileSystem", "network"}));
  EXPECT_EQ(string_at(*permissions, {"localFileSystem"}), "fullAccess");
  const json::Value* network = permissions->find("network");
  ASSERT_NE(network, nullptr);
  std::vector<std::string> network_keys;
  for (const auto& p : network->members()) network_keys.push_back(p.key);
  EXPECT_EQ(network_keys, (std::vector<std::string>{"domains"}));
  const json::Value* domains = network->find("domains");
  ASSERT_TRUE(domains != nullptr && domains->kind() == json::Kind::Array);
  ASSERT_EQ(domains->items().size(), 1u);
  EXPECT_EQ(domains->items()[0].as_string(), "http://127.0.0.1");
}

TEST(IntegrationPackages, ResolveScriptIsACopyOfItsSource) {
  const fs::path built = ORVEK_RESOLVE_SCRIPT;
  std::error_code ec;
  // symlink_status does not follow links, so a link to the source fails here although its bytes
  // would compare equal below. With the error code overload a missing file is a failed
  // expectation, not an exception.
  EXPECT_EQ(fs::symlink_status(built, ec).type(), fs::file_type::regular);
  EXPECT_EQ(built.filename(), "Orvek Lumetra.lua");
  EXPECT_TRUE(read_bytes(built) == read_bytes(kSource / "resolve/Orvek Lumetra.lua"));
}

}  // namespace
}  // namespace orvek
