/*
 * Tests the install of caption panels for Adobe apps and of a Lua script for DaVinci Resolve, and
 * the status reports on both, mostly against a machine faked in a temp folder. A Machine gives the
 * paths, a test puts packages, agents or leftovers there, and the install or status call takes the
 * result of places(). Installs also get the analytics state of a Recorder, whose installs()
 * flushes and lists the events, so it is read after the command. A failed package is a row in a
 * list that is itself a success, and a failed command is an error; the tests keep the two apart.
 * The last test goes through the dispatcher with the real process's places instead.
 */
#include "app/account/session.h"
#include "app/integrations/integrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/integrations/integrations_test_hooks.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "platform/folders.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/app/app_support.h"
#include "tests/fakes/memory_credential_store.h"
#include "tests/support/test_files.h"

namespace orvek {

// GoogleTest finds this printer by argument-dependent lookup, so it has to be in namespace orvek
// and not in the unnamed namespace below. The message is cut at 300 bytes because it can quote an
// agent's whole output, which one test makes 2 MiB long.
void PrintTo(const PanelInstallResult& r, std::ostream* os) {
  *os << "{" << r.name << ", " << (r.ok ? "ok" : "failed") << ", " << r.message.substr(0, 300) << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using orvek::testing::read_bytes;
using orvek::testing::write_bytes;

// The result's name follows the package's extension: a .ccx gives kCcxName and a .zxp gives
// kAeName.
const std::string kCcxName = "Premiere Pro panel";
const std::string kAeName = "After Effects panel";
const std::string kNoAgentMessage =
    "The Premiere Pro panel for Premiere Pro 25.6 and later installs through Adobe's Creative Cloud app, which "
    "isn't on this computer.";
// Left open on purpose: a test appends the quoted agent text and the closing bracket. An agent
// that prints nothing therefore gives a message ending in "said: )".
const std::string kAgentFailedStart =
    "The Premiere Pro panel for Premiere Pro 25.6 and later didn't install. Open the Creative Cloud app, make sure "
    "you're signed in, then try again. (Creative Cloud said: ";

// `why` goes in without a final full stop, since the sentence about quitting the apps follows it.
std::string ae_failed(const std::string& why) {
  return "The After Effects panel didn't install: " + why + ". Quit After Effects and Premiere Pro, then try again.";
}

// Returns void because ASSERT_EQ needs that. A failed chmod ends this helper but not the test that
// called it.
void make_executable(const fs::path& path, std::string_view script) {
  write_bytes(path, script);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A temp machine: the resource folder, APPDATA, the program places, all
// under one folder.
struct Machine {
  // Declared first because the paths below are built from it as the members are initialised in
  // order.
  testing::TempDir dir;
  fs::path res = dir / "resources";
  fs::path app_data = dir / "AppData" / "Roaming";
  fs::path agent = dir / "Common Files" / "UnifiedPluginInstallerAgent.exe";
  fs::path adobe_apps = dir / "Program Files" / "Adobe";
  fs::path resolve_exe = dir / "Program Files" / "Resolve.exe";
  // Cleared by a test to act as a system without APPDATA. cep() and scripts() still name their
  // folders then, so a test can put files there and see that they are ignored.
  bool with_app_data = true;

  // Makes the two resource folders only. The agent, the Adobe applications, Resolve and everything
  // under APPDATA start out missing, and a test adds what its case needs.
  Machine() {
    fs::create_directories(res / "adobe");
    fs::create_directories(res / "resolve");
  }

  // Built afresh on each call, so a change to with_app_data counts from the next call on.
  IntegrationPlaces places() const {
    return IntegrationPlaces{.resource_dir = res,
                             .app_data = with_app_data ? std::optional<fs::path>(app_data) : std::nullopt,
                             .upia_agent = agent,
                             .adobe_apps = adobe_apps,
                             .resolve_exe = resolve_exe};
  }
  fs::path cep() const { return app_data / "Adobe" / "CEP" / "extensions" / "ai.orvek.captions.cep"; }
  // A sibling of cep(), so a finished panel can change places with the installed one within a
  // single parent folder.
  fs::path staging() const { return app_data / "Adobe" / "CEP" / "extensions" / "ai.orvek.captions.installing"; }
  fs::path scripts() const {
    return app_data / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Utility";
  }
  fs::path installed_script() const { return scripts() / "Orvek Lumetra.lua"; }
  fs::path script_resource() const { return res / "resolve" / "Orvek Lumetra.lua"; }

  // An agent that keeps its arguments and its standard input beside itself.
  void write_agent(std::string_view tail) const {
    fs::create_directories(agent.parent_path());
    // `tail` runs after the arguments and the input have been kept, and sets the output and the
    // exit status. `cat` reads to the end of the input, so the script only gets to `tail` if the
    // caller gives it an input that ends.
    make_executable(agent, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\n" + std::string(tail));
  }
  std::string agent_args() const { return read_bytes(agent.string() + ".args"); }
};

// Analytics sent to a local ingestion fake; `installs` flushes and lists the
// "integration_installed" events with their own properties in sent order.
struct Recorder {
  // Comes before `state`, whose hooks are made from it. Members are destroyed in reverse order, so
  // `state` lets go of the analytics before the fake is gone.
  testing::FakeIngestion fake{testing::kTestProjectKey};
  testing::TempDir dir;
  std::shared_ptr<Analytics> state = start_analytics_for_tests(dir.path(), true, testing::hooks_for(fake, 10s, 5s));

  std::vector<std::string> installs() {
    // Without the flush, an event still waiting to be sent would be missing from the list.
    EXPECT_TRUE(flush_analytics(*state, 10s));
    std::vector<std::string> out;
    for (const json::Value& e : fake.events()) {
      if (testing::event_name(e) != "integration_installed") continue;
      std::string line;
      // The text follows the order of the properties in the event and skips other keys, so a
      // failed Adobe install reads "ok=false target=adobe".
      for (const json::Member& m : e.find("properties")->members()) {
        const std::string gap = line.empty() ? "" : " ";
        if (m.key == "ok") line += gap + "ok=" + (m.value.as_bool() ? "true" : "false");
        if (m.key == "target") line += gap + "target=" + m.value.as_string();
      }
      out.push_back(line);
    }
    return out;
  }
};


// A ZIP written with libarchive's writer, compression chosen per entry.
struct ZipItem {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string data;  // a file's bytes, a link's target
  Kind kind = File;
  // Stored data stands in the archive byte for byte, which damage() needs in order to find it.
  bool stored = false;
};

// Writes the entries in the order given, which matters to tests where a bad entry has to come
// between two good ones. Names go in unchecked, so "../evil.txt" or a repeated name is possible.
// It returns void for the sake of the ASSERT macros.
void write_zip(const fs::path& path, const std::vector<ZipItem>& items) {
  ::archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const ZipItem& item : items) {
    // Per entry: the format options are fixed once the archive is open.
    ASSERT_EQ(item.stored ? archive_write_zip_set_compression_store(a) : archive_write_zip_set_compression_deflate(a),
              ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    // A fixed time keeps the archive independent of the clock.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (item.kind) {
      case ZipItem::Folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case ZipItem::Link:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, item.data.c_str());
        break;
      case ZipItem::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size has to be in the entry before the header is written, as the data only follows
        // afterwards.
        archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        break;
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    // An empty file consists of its header alone. Folders and links have no data to write, a
    // link's target being part of its entry.
    if (item.kind == ZipItem::File && !item.data.empty()) {
      EXPECT_EQ(archive_write_data(a, item.data.data(), item.data.size()), static_cast<la_ssize_t>(item.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so its result is checked here and not left to
  // archive_write_free, where a failure would go unseen.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

// Differs from the text install_previous_panel() writes, so reading the file back tells which of
// the two panels is in place.
const std::string kManifest = "<ExtensionManifest Version=\"7.0\"/>";

// Every path under `root`, outside `skip`.
std::set<std::string> tree(const fs::path& root, const fs::path& skip) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      // `continue` alone would leave out only the folder's own path; the iterator would still go
      // down into it and list what it holds.
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().string());
  }
  return out;
}

// ---- places ------------------------------------------------------------------------

TEST(IntegrationPlaces, ThisSystemHasNoProgramPlaces) {
  // Uses the running process's places. The resource folder is a result that can carry an error,
  // while the program places are optional and stay empty here.
  const IntegrationPlaces places = integration_places();
  EXPECT_TRUE(places.resource_dir.ok());
  EXPECT_FALSE(places.upia_agent.has_value());
  EXPECT_FALSE(places.adobe_apps.has_value());
  EXPECT_FALSE(places.resolve_exe.has_value());
  // The lookups give nothing when the place they start from is missing, and do not fail.
  EXPECT_FALSE(adobe_upia_path(places).has_value());
  EXPECT_FALSE(find_adobe_apps(places, "Adobe").has_value());
}

TEST(IntegrationPlaces, ProgramPlacesJoinedComponentByComponent) {
  const fs::path pf = "/pf";
  const fs::path agent = fs::path("Adobe") / "Adobe Desktop Common" / "RemoteComponents" / "UPI" /
                         "UnifiedPluginInstallerAgent" / "UnifiedPluginInstallerAgent.exe";
  struct Case {
    std::string name;
    std::vector<fs::path> folders;
    fs::path agent;
  };
  // With one folder, Common Files is taken to be inside it: "/pf" gives "/pf/Common
  // Files/Adobe/...". A second folder is Common Files itself: "/cf" gives "/cf/Adobe/...". The
  // Adobe and Resolve places come from the first folder in both rows.
  const std::vector<Case> cases = {
      {"Program Files alone", {pf}, pf / "Common Files" / agent},
      {"Common Files named apart", {pf, "/cf"}, fs::path("/cf") / agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IntegrationPlaces places = integration_places_from(fs::path("/res"), fs::path("/ad"), c.folders);
    EXPECT_EQ(*places.upia_agent, c.agent);
    EXPECT_EQ(*places.adobe_apps, pf / "Adobe");
    EXPECT_EQ(*places.resolve_exe, pf / "Blackmagic Design" / "DaVinci Resolve" / "Resolve.exe");
    EXPECT_EQ(*places.app_data, fs::path("/ad"));
    EXPECT_EQ(*places.resource_dir, fs::path("/res"));
  }
}

TEST(IntegrationPlaces, PlacesUnderAppData) {
  Machine m;
  const IntegrationPlaces places = m.places();
  EXPECT_EQ(*cep_extension_dir(places), m.cep());
  EXPECT_EQ(cep_staging_dir(*cep_extension_dir(places)), m.staging());
  EXPECT_EQ(*resolve_scripts_dir(places), m.scripts());
  // The script has not been written at this point, so the path is given without a look at whether
  // the file exists.
  EXPECT_EQ(*resolve_script_resource(places), m.script_resource());
  m.with_app_data = false;
  // Without APPDATA both folders are absent values and not paths relative to nowhere.
  EXPECT_FALSE(cep_extension_dir(m.places()).has_value());
  EXPECT_FALSE(resolve_scripts_dir(m.places()).has_value());
}

TEST(SafeEntryPath, NamesInsideTheFolderOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> path;  // none: refused
  };
  // Both slashes separate components, "." and empty components drop out, and ".." takes away the
  // component before it. In "a/../../x" the first ".." removes "a" and the second has nothing left
  // to remove, so the name is refused. A leading slash or drive letter is refused too, yet "a/C:b"
  // passes because its colon is not at the start.
  const std::vector<Case> cases = {
      {"CSXS/manifest.xml", "CSXS/manifest.xml"},
      {"CSXS\\manifest.xml", "CSXS/manifest.xml"},
      {"a/./b//c.txt", "a/b/c.txt"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c", "c"},
      {"./x", "x"},
      {"folder/", "folder"},
      {"../evil.txt", std::nullopt},
      {"..", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/abs.txt", std::nullopt},
      {"\\abs.txt", std::nullopt},
      {"C:\\drive.txt", std::nullopt},
      {"c:drive.txt", std::nullopt},
      {"a/C:b", "a/C:b"},
  };
  for (const Case& c : cases) {
    const auto got = safe_entry_path(c.name);
    if (!c.path) {
      // The streamed text is evaluated only if the expectation fails, that is when `got` has a
      // value, so the dereference is valid.
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got->string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), *c.path) << c.name;
    }
  }
}

// ---- adobe_status ------------------------------------------------------------------

TEST(AdobeStatus, WhatTheComputerHas) {
  // Only File counts as an installed panel. Link points at a good manifest elsewhere, which shows
  // that the check does not follow links.
  enum class Manifest { File, Folder, Link, Missing };
  struct Case {
    std::string name;
    bool agent = false;
    bool apps = false;
    Manifest manifest = Manifest::Missing;
    bool app_data = true;
    bool creative_cloud = false;
    bool cep_installed = false;
    // The full name of the folder entry that is expected to be reported, or none if no application
    // is found.
    std::optional<std::string> premiere;
    std::optional<std::string> after_effects;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, Manifest::Missing, true, false, false, std::nullopt, std::nullopt},
      {"agent", true, false, Manifest::Missing, true, true, false, std::nullopt, std::nullopt},
      {"applications", false, true, Manifest::Missing, true, false, false, "Adobe Premiere Pro 2025",
       "Adobe After Effects 2025"},
      {"manifest file", false, false, Manifest::File, true, false, true, std::nullopt, std::nullopt},
      {"manifest folder", false, false, Manifest::Folder, true, false, false, std::nullopt, std::nullopt},
      {"manifest link", false, false, Manifest::Link, true, false, false, std::nullopt, std::nullopt},
      {"no APPDATA", true, true, Manifest::File, false, true, false, "Adobe Premiere Pro 2025",
       "Adobe After Effects 2025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.agent) {
      // Any kind of entry counts, a folder too.
      fs::create_directories(m.agent);
    }
    if (c.apps) {
      // The greatest matching name wins, so 2025 beats 2024. The Rush folder and the lower-case
      // name must not match, although their years are higher.
      for (const char* name : {"Adobe Premiere Pro 2024", "Adobe Premiere Pro 2025", "Adobe After Effects 2025",
                               "Adobe Premiere Rush 2026", "adobe premiere pro 2099"}) {
        fs::create_directories(m.adobe_apps / name);
      }
      write_bytes(m.adobe_apps / "Adobe Premiere Pro 2023.txt", "a file counts too, but 2025 is greater");
      // The byte 0xFF sorts after any digit, so this name would beat "Adobe After Effects 2025" if
      // it were not skipped.
      write_bytes(m.adobe_apps / "Adobe After Effects \xff", "not Unicode: skipped");
    }
    const fs::path csxs = m.cep() / "CSXS";
    // Made for every row, so the row without a manifest still has the folder around it, and the
    // row without APPDATA has a complete panel on disk that must not be reported.
    fs::create_directories(csxs);
    switch (c.manifest) {
      case Manifest::File: write_bytes(csxs / "manifest.xml", "<ExtensionManifest/>"); break;
      case Manifest::Folder: fs::create_directories(csxs / "manifest.xml"); break;
      case Manifest::Link:
        write_bytes(m.dir / "elsewhere.xml", "<ExtensionManifest/>");
        fs::create_symlink(m.dir / "elsewhere.xml", csxs / "manifest.xml");
        break;
      case Manifest::Missing: break;
    }
    m.with_app_data = c.app_data;
    auto status = adobe_status(m.places());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->creative_cloud, c.creative_cloud);
    EXPECT_EQ(status->cep_installed, c.cep_installed);
    EXPECT_EQ(status->premiere, c.premiere);
    EXPECT_EQ(status->after_effects, c.after_effects);
    EXPECT_THAT(status->packages, IsEmpty());
    // The folder is reported even when it holds no packages.
    EXPECT_EQ(status->dir, (m.res / "adobe").string());
  }
}

TEST(AdobeStatus, PackagesByExactExtensionInByteOrder) {
  Machine m;
  const fs::path adobe = m.res / "adobe";
  // The extension is compared with its case, so "panel.ZXP" and "panel.Ccx" are left out. In
  // std::filesystem ".zxp" is a name without an extension, whereas "..ccx" is the stem "." with
  // the extension ".ccx" and is listed.
  for (const char* name : {"b.zxp", "a.ccx", "B.zxp", "panel.ZXP", "panel.Ccx", ".zxp", "notes.txt", "zxp",
                           "x.zxp.bak", "..ccx", "\xff.zxp"}) {
    write_bytes(adobe / name, "package");
  }
  // The listing goes by name alone, so a folder with the right extension is listed too. An install
  // then has to cope with it, as the damaged archive cases show.
  fs::create_directories(adobe / "folder.zxp");
  const auto listed = list_panel_packages(adobe);
  std::vector<std::string> names;
  for (const fs::path& p : listed) {
    EXPECT_EQ(p.parent_path(), adobe);
    names.push_back(p.filename().string());
  }
  // Order by byte value: "." is 0x2E, "B" 0x42, "a" 0x61 and the last name starts with 0xFF. An
  // order that ignored case would put "a.ccx" before "B.zxp".
  EXPECT_THAT(names, ElementsAre("..ccx", "B.zxp", "a.ccx", "b.zxp", "folder.zxp", "\xff.zxp"));

  auto status = adobe_status(m.places());
  ASSERT_TRUE(status.ok()) << status.error();
  // The name that is not valid UTF-8 is missing here though the listing has it, since the status
  // has to go out as JSON text.
  EXPECT_THAT(status->packages, ElementsAre("..ccx", "B.zxp", "a.ccx", "b.zxp", "folder.zxp"));
  EXPECT_EQ(json::to_compact(*status),
            R"({"creative_cloud":false,"cep_installed":false,"premiere":null,"after_effects":null,)"
            R"("packages":["..ccx","B.zxp","a.ccx","b.zxp","folder.zxp"],"dir":")" +
                adobe.string() + R"("})");
  // A missing folder is an empty list, not an error.
  EXPECT_THAT(list_panel_packages(m.dir / "missing"), IsEmpty());
}

// ---- install_adobe_panels: the installer agent -----------------------------------

TEST(InstallAdobePanels, OnlyAnUpperCaseExtensionMeansNoPackages) {
  Machine m;
  // The file is there but its extension does not match, so the command sees no packages at all.
  write_bytes(m.res / "adobe" / "panel.ZXP", "package");
  Recorder rec;
  auto got = install_adobe_panels(m.places(), *rec.state);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no panel packages were bundled with this build");
  // A command that fails still sends its event, with ok=false.
  EXPECT_THAT(rec.installs(), ElementsAre("ok=false target=adobe"));
}

TEST(InstallAdobePanels, AgentOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> agent_tail;  // none: no agent
    bool ok;
    std::string message;
  };
  // The message quotes standard output only, trimmed at both ends: "  error 5\n" becomes "error 5"
  // and the text on standard error does not appear. The octal \377 is a byte that is not valid
  // UTF-8 and turns into U+FFFD, while the blank, line break and tab after "ok" are trimmed.
  const std::vector<Case> cases = {
      {"no agent", std::nullopt, false, kNoAgentMessage},
      {"exit 0", "exit 0\n", true, "Premiere Pro panel installed."},
      {"error 5", "printf '  error 5\\n'\nprintf 'not quoted' >&2\nexit 1\n", false,
       kAgentFailedStart + "error 5)"},
      {"silent failure", "exit 7\n", false, kAgentFailedStart + ")"},
      {"invalid UTF-8", "printf '\\377ok \\n\\t'\nexit 2\n", false, kAgentFailedStart + "\xEF\xBF\xBDok)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    if (c.agent_tail) m.write_agent(*c.agent_tail);
    const fs::path package = m.res / "adobe" / "panel.ccx";
    write_bytes(package, "ccx bytes");
    Recorder rec;
    auto got = install_adobe_panels(m.places(), *rec.state);
    // A missing or failing agent is a failed row; the command as a whole still succeeds.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_THAT(*got, ElementsAre(PanelInstallResult{kCcxName, c.ok, c.message}));
    if (c.agent_tail) {
      // One argument per line: the switch, then the absolute path of the package.
      EXPECT_EQ(m.agent_args(), "/install\n" + fs::absolute(package).string() + "\n");
      // The agent's input ended at once without any data, so an agent that reads from it does not
      // wait for someone to type.
      EXPECT_EQ(read_bytes(m.agent.string() + ".stdin"), "");
    }
    // `ok` tells whether the command gave a list, not whether the packages installed, so it is
    // true for the failed rows as well.
    EXPECT_THAT(rec.installs(), ElementsAre("ok=true target=adobe"));
  }
}

TEST(InstallAdobePanels, LargeOutputOnBothStreamsIsDrained) {
  Machine m;
  // Standard error first: a reader of standard output alone would wait for ever.
  m.write_agent(
      "head -c 2097152 /dev/zero | tr '\\0' e >&2\n"
      "head -c 2097152 /dev/zero | tr '\\0' o\n"
      "exit 3\n");
  // The 2097152 bytes the agent writes to each stream are far more than a pipe holds by default,
  // so it can only reach its exit if both are read while it runs.
  write_bytes(m.res / "adobe" / "p.ccx", "ccx");
  Recorder rec;
  auto got = install_adobe_panels(m.places(), *rec.state);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 2 MiB strings on a failure.
  EXPECT_TRUE((*got)[0].message == kAgentFailedStart + std::string(2097152, 'o') + ")");
}

TEST(InstallAdobePanels, AnAgentThatCannotStartFailsTheCommand) {
  struct Case {
    std::string name;
    // Puts something at the agent's path that exists, so the agent counts as present, but that
    // cannot be executed.
    std::function<void(const Machine&)> make;
  };
  // Neither starts even for root: exec needs an execute bit and a file.
  const std::vector<Case> cases = {
      {"folder", [](const Machine& m) { fs::create_directories(m.agent); }},
      {"not executable",
       [](const Machine& m) {
         fs::create_directories(m.agent.parent_path());
         write_bytes(m.agent, "#!/bin/sh\nexit 0\n");
         // Sets the mode outright so that no execute bit is left, whatever mode the file was
         // created with.
         ASSERT_EQ(::chmod(m.agent.c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.make(m);
    write_bytes(m.res / "adobe" / "b.ccx", "ccx");
    // "a.zxp" sorts before "b.ccx", so its result already exists when the agent fails to start.
    // The error replaces the whole list, that result included.
    write_bytes(m.res / "adobe" / "a.zxp", "an earlier result that is dropped");
    Recorder rec;
    auto got = install_adobe_panels(m.places(), *rec.state);
    ASSERT_FALSE(got.ok());
    // The kernel answers EACCES both for a folder and for a file without an execute bit.
    EXPECT_THAT(got.error(), HasSubstr(os_error_text(EACCES)));
    EXPECT_THAT(rec.installs(), ElementsAre("ok=false target=adobe"));
  }
}

// ---- install_adobe_panels: the After Effects panel -------------------------------

// A panel already installed, to show what a failed install leaves.
void install_previous_panel(const Machine& m) {
  fs::create_directories(m.cep() / "CSXS");
  write_bytes(m.cep() / "CSXS" / "manifest.xml", "previous manifest");
  // No new package in these tests has a file of this name, so its absence later proves that the
  // old folder was replaced and not merely written over.
  write_bytes(m.cep() / "old.txt", "previous panel");
}

void expect_previous_panel(const Machine& m) {
  EXPECT_EQ(read_bytes(m.cep() / "CSXS" / "manifest.xml"), "previous manifest");
  EXPECT_EQ(read_bytes(m.cep() / "old.txt"), "previous panel");
}

// For tests where the command itself has to succeed, whatever became of the packages. It returns a
// value, so ASSERT cannot be used; on an error it gives an empty list, which then also fails the
// caller's check of the rows.
std::vector<PanelInstallResult> install_ok(const Machine& m, Recorder& rec) {
  auto got = install_adobe_panels(m.places(), *rec.state);
  EXPECT_TRUE(got.ok()) << got.error();
  return got.ok() ? *got : std::vector<PanelInstallResult>{};
}

TEST(InstallAdobePanels, AGoodPackageReplacesTheInstalledPanel) {
  Machine m;
  install_previous_panel(m);
  // Leftovers in the staging folder. If they were not cleared before unpacking, they would move
  // into the installed panel along with the new files.
  fs::create_directories(m.staging() / "junk");
  write_bytes(m.staging() / "junk" / "left.txt", "from an earlier failure");
  const std::string big(200000, 'j');
  // Covers stored and deflated data, folder entries, a file whose parent folders have no entry of
  // their own, a "./" prefix and a backslash as separator.
  write_zip(m.res / "adobe" / "panel.zxp",
            {{"CSXS/", "", ZipItem::Folder},
             {"CSXS/manifest.xml", kManifest, ZipItem::File, true},
             {"js/lib/main.js", big, ZipItem::File, false},
             {"./index.html", "<html></html>", ZipItem::File, true},
             {"empty/", "", ZipItem::Folder},
             {"css\\style.css", "body{}", ZipItem::File}});
  Recorder rec;
  EXPECT_THAT(install_ok(m, rec), ElementsAre(PanelInstallResult{kAeName, true, "After Effects panel installed."}));
  EXPECT_EQ(read_bytes(m.cep() / "CSXS" / "manifest.xml"), kManifest);
  // EXPECT_TRUE keeps 200000 characters out of the failure text.
  EXPECT_TRUE(read_bytes(m.cep() / "js" / "lib" / "main.js") == big);
  EXPECT_EQ(read_bytes(m.cep() / "index.html"), "<html></html>");
  EXPECT_EQ(read_bytes(m.cep() / "css" / "style.css"), "body{}");
  // An empty folder in the package is created even though no file needs it.
  EXPECT_TRUE(fs::is_directory(m.cep() / "empty"));
  EXPECT_FALSE(fs::exists(m.cep() / "old.txt"));
  EXPECT_FALSE(fs::exists(m.cep() / "junk"));
  // The staging folder is gone as well, so the old panel has been deleted and not just set aside.
  EXPECT_FALSE(fs::exists(m.staging()));
  EXPECT_TRUE(adobe_status(m.places())->cep_installed);
  EXPECT_THAT(rec.installs(), ElementsAre("ok=true target=adobe"));
}

TEST(InstallAdobePanels, WhateverIsInThePanelsPlaceIsReplaced) {
  struct Case {
    std::string name;
    // Prepares what stands at the panel's path before the install.
    std::function<void(const Machine&)> make;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const Machine&) {}},
      {"a panel", [](const Machine& m) { install_previous_panel(m); }},
      {"a file",
       [](const Machine& m) {
         fs::create_directories(m.cep().parent_path());
         write_bytes(m.cep(), "a file");
       }},
      {"a link to a folder elsewhere",
       [](const Machine& m) {
         fs::create_directories(m.dir / "dev-panel");
         write_bytes(m.dir / "dev-panel" / "keep.txt", "not ours");
         fs::create_directories(m.cep().parent_path());
         // Replacing the panel must remove the link itself. Deleting or writing through it would
         // reach files in a folder that the installer does not own.
         fs::create_directory_symlink(m.dir / "dev-panel", m.cep());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.make(m);
    write_zip(m.res / "adobe" / "panel.zxp", {{"CSXS/manifest.xml", kManifest}});
    Recorder rec;
    EXPECT_THAT(install_ok(m, rec), ElementsAre(PanelInstallResult{kAeName, true, "After Effects panel installed."}));
    struct stat st {};
    // lstat does not follow a link, so a link left in place would not pass for a folder.
    ASSERT_EQ(::lstat(m.cep().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(read_bytes(m.cep() / "CSXS" / "manifest.xml"), kManifest);
    EXPECT_FALSE(fs::exists(m.cep() / "old.txt"));
    // symlink_status sees a link even if its target is missing, which a plain exists() on the path
    // would report as nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.staging())));
    if (c.name == "a link to a folder elsewhere") {
      EXPECT_EQ(read_bytes(m.dir / "dev-panel" / "keep.txt"), "not ours");
    }
  }
}

TEST(InstallAdobePanels, UnsafeEntryNamesWriteNothingOutside) {
  // The same kinds of name that safe_entry_path() refuses, now as entries of a real package.
  for (const std::string bad : {"../evil.txt", "/abs.txt", "C:\\drive.txt", "a\\..\\..\\x", "a/../../x"}) {
    SCOPED_TRACE(bad);
    Machine m;
    install_previous_panel(m);
    // The manifest comes first, so the package would be complete without the bad entry. The entry
    // after it shows whether unpacking stops there or merely skips the bad name.
    write_zip(m.res / "adobe" / "panel.zxp",
              {{"CSXS/manifest.xml", kManifest}, {bad, "escaped"}, {"after.txt", "never reached"}});
    // Taken once the package is written, so only the install can change it. Staging is left out
    // because a failed package may leave files there.
    const auto before = tree(m.dir.path(), m.staging());
    Recorder rec;
    EXPECT_THAT(install_ok(m, rec),
                ElementsAre(PanelInstallResult{kAeName, false, ae_failed("unexpected path in the panel package")}));
    expect_previous_panel(m);
    EXPECT_EQ(tree(m.dir.path(), m.staging()), before);
    EXPECT_FALSE(fs::exists(m.staging() / "after.txt"));
  }
  // Outside the temp folder, where the comparison of the trees cannot see it.
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST(InstallAdobePanels, NoManifestKeepsThePanelAndTheNextInstallClearsStaging) {
  struct Case {
    std::string name;
    std::vector<ZipItem> items;
  };
  // A manifest has to be a file at exactly "CSXS/manifest.xml": neither a folder of that name nor
  // the lower-case "csxs" will do.
  const std::vector<Case> cases = {
      {"missing", {{"index.html", "<html></html>"}}},
      {"a folder", {{"CSXS/manifest.xml/", "", ZipItem::Folder}, {"index.html", "x"}}},
      {"in another folder", {{"csxs/manifest.xml", kManifest}, {"index.html", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    install_previous_panel(m);
    write_zip(m.res / "adobe" / "panel.zxp", c.items);
    Recorder rec;
    EXPECT_THAT(install_ok(m, rec),
                ElementsAre(PanelInstallResult{kAeName, false, ae_failed("the panel package has no manifest")}));
    expect_previous_panel(m);
    // The check for the manifest comes after unpacking, so the rejected files are still in
    // staging. The second install below has to start by clearing them.
    EXPECT_TRUE(fs::exists(m.staging() / "index.html"));

    write_zip(m.res / "adobe" / "panel.zxp", {{"CSXS/manifest.xml", kManifest}});
    EXPECT_THAT(install_ok(m, rec), ElementsAre(PanelInstallResult{kAeName, true, "After Effects panel installed."}));
    // index.html was only in the rejected package; finding it here would mean that the two
    // packages had been mixed.
    EXPECT_FALSE(fs::exists(m.cep() / "index.html"));
    EXPECT_FALSE(fs::exists(m.staging()));
  }
}

// An immutable file (root ignores permissions, not this flag) keeps the
// earlier staging folder from being cleared.
bool set_immutable(const fs::path& file, bool on) {
  // Gives false if the file cannot be opened, if the file system does not know the flags or if the
  // process may not change them. Callers treat that as a case that cannot be tested here.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first, because the set call replaces the whole set and would
  // otherwise clear the others.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped if the read failed, since `flags` would then not hold the file's real flags.
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The clear of an earlier staging folder fails: through an immutable file
// where the flag can be set, and through the clear itself everywhere.
TEST(InstallAdobePanels, AStagingFolderThatCannotBeClearedFailsThePackage) {
  struct ClearFails {
    ClearFails() {
      // Replaces the clearing step by one that deletes nothing and reports EACCES, so this row
      // needs no privileges.
      set_staging_clear_for_tests([](const fs::path&, std::error_code& ec) {
        ec = std::error_code(EACCES, std::generic_category());
      });
    }
    // Takes the replacement away again when the guard goes, so it does not reach into later tests.
    ~ClearFails() { set_staging_clear_for_tests({}); }
  };
  for (const bool immutable : {true, false}) {
    SCOPED_TRACE(immutable ? "an immutable file" : "a clear that fails");
    Machine m;
    install_previous_panel(m);
    fs::create_directories(m.staging() / "CSXS");
    // If the failed clear were ignored, this old manifest would make the new package look
    // complete, although it has none of its own.
    write_bytes(m.staging() / "CSXS" / "manifest.xml", "left by an earlier package");
    if (immutable && !set_immutable(m.staging() / "CSXS" / "manifest.xml", true)) continue;  // the other row runs
    // Holds the guard for this round of the loop only, and only in the row that needs it.
    std::optional<ClearFails> failing;
    if (!immutable) failing.emplace();
    write_zip(m.res / "adobe" / "panel.zxp", {{"index.html", "<html></html>"}});
    Recorder rec;
    const auto got = install_ok(m, rec);
    // Done before the checks, so the temp folder can be deleted however they turn out.
    if (immutable) set_immutable(m.staging() / "CSXS" / "manifest.xml", false);
    // Deleting an immutable file gives EPERM, number 1; the replaced clear gives EACCES, number
    // 13. The differing texts show that each row failed for its own cause.
    const std::string why = immutable ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
    EXPECT_THAT(got, ElementsAre(PanelInstallResult{kAeName, false, ae_failed(why)}));
    expect_previous_panel(m);
    // Nothing of the new package was unpacked over the old files.
    EXPECT_FALSE(fs::exists(m.staging() / "index.html"));
  }
}

// A file of the installed panel that cannot be deleted (one an Adobe app
// holds, elsewhere): the exchange puts the new panel in place whole, and the
// old panel's file stays under the staging name.
TEST(InstallAdobePanels, AnUndeletableFileInTheInstalledPanelLeavesTheNewPanelWhole) {
  Machine m;
  install_previous_panel(m);
  write_bytes(m.cep() / "held.txt", "held");
  // The flag is also the probe: if it cannot be set, the case cannot be made and the test is
  // skipped.
  if (!set_immutable(m.cep() / "held.txt", true)) GTEST_SKIP() << "this file system has no immutable flag";
  write_zip(m.res / "adobe" / "panel.zxp", {{"CSXS/manifest.xml", kManifest}, {"index.html", "<html></html>"}});
  Recorder rec;
  const auto got = install_ok(m, rec);
  // The flag belongs to the file and moves with it, so it has to be cleared under the staging name
  // after the exchange. Success here is proof that the file moved.
  const bool moved = set_immutable(m.staging() / "held.txt", false);
  // If no exchange took place, the file is still here. Clearing the flag in both places lets the
  // temp folder be deleted either way.
  set_immutable(m.cep() / "held.txt", false);
  // A leftover that cannot be deleted does not turn a completed install into a failure.
  EXPECT_THAT(got, ElementsAre(PanelInstallResult{kAeName, true, "After Effects panel installed."}));
  EXPECT_EQ(read_bytes(m.cep() / "CSXS" / "manifest.xml"), kManifest);
  EXPECT_EQ(read_bytes(m.cep() / "index.html"), "<html></html>");
  EXPECT_FALSE(fs::exists(m.cep() / "old.txt"));
  EXPECT_FALSE(fs::exists(m.cep() / "held.txt"));
  EXPECT_TRUE(moved);
  EXPECT_EQ(read_bytes(m.staging() / "held.txt"), "held");
}

TEST(InstallAdobePanels, ALinkEntryBecomesARegularFile) {
  Machine m;
  // Never created by the test, so its existence would mean that something was written through a
  // link.
  const fs::path outside = m.dir / "outside.txt";
  // "js/link" comes twice: first as a link to the outside file, then as a regular file. If the
  // first were made as a real link, the second's bytes would land outside the panel.
  write_zip(m.res / "adobe" / "panel.zxp",
            {{"CSXS/manifest.xml", kManifest},
             {"js/link", outside.string(), ZipItem::Link},
             {"js/link", "written into the file, not through a link"},
             {"up", "../../../../outside.txt", ZipItem::Link}});
  Recorder rec;
  EXPECT_THAT(install_ok(m, rec), ElementsAre(PanelInstallResult{kAeName, true, "After Effects panel installed."}));
  struct stat st {};
  // lstat describes the entry itself; stat would follow a link and could report a regular file at
  // its target.
  ASSERT_EQ(::lstat((m.cep() / "js" / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_bytes(m.cep() / "js" / "link"), "written into the file, not through a link");
  ASSERT_EQ(::lstat((m.cep() / "up").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(fs::exists(outside));
  // libarchive keeps a link's data as its target and hands none out.
  EXPECT_EQ(read_bytes(m.cep() / "up"), "");
}

// The stored bytes of `data` in the archive, one of them changed.
void damage(const fs::path& zip, const std::string& data) {
  // Only works for data that was written with `stored`, since deflated bytes would not match the
  // search.
  std::string bytes = read_bytes(zip);
  const auto at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  // The data must occur once, or the changed byte might belong to something other than the entry
  // meant.
  ASSERT_EQ(bytes.find(data, at + 1), std::string::npos);
  // Flips one bit in the middle and keeps the length, so sizes and offsets still agree and only
  // the check sum is wrong. For the 46-byte payload below this is index 23, where "k" becomes "K".
  bytes[at + data.size() / 2] ^= 0x20;
  write_bytes(zip, bytes);
}

TEST(InstallAdobePanels, DamagedArchivesFailWithTheReadersText) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string text;  // part of the failure text
  };
  // Must be unlike anything else in the archive, because damage() insists on a single match.
  const std::string payload = "stored bytes whose check sum no longer matches";
  const std::vector<Case> cases = {
      {"CRC mismatch",
       [&](const fs::path& zip) {
         // The manifest is sound and comes first, so the package fails on the content of main.js
         // alone.
         write_zip(zip, {{"CSXS/manifest.xml", kManifest, ZipItem::File, true},
                         {"main.js", payload, ZipItem::File, true}});
         damage(zip, payload);
       },
       "ZIP bad CRC"},
      {"not an archive", [](const fs::path& zip) { write_bytes(zip, "PK but not really a ZIP archive"); },
       "Unrecognized archive format"},
      {"a folder", [](const fs::path& zip) { fs::create_directories(zip); }, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    install_previous_panel(m);
    c.make(m.res / "adobe" / "panel.zxp");
    Recorder rec;
    auto results = install_ok(m, rec);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_THAT(results[0].message, StartsWith("The After Effects panel didn't install: "));
    EXPECT_THAT(results[0].message, EndsWith(". Quit After Effects and Premiere Pro, then try again."));
    // The reader's own text is looked for as a part, because the rest of the reason is not fixed
    // here.
    EXPECT_THAT(results[0].message, HasSubstr(c.text));
    EXPECT_NE(results[0].message, ae_failed(""));
    expect_previous_panel(m);
  }
}

TEST(InstallAdobePanels, BothKindsInPackageOrder) {
  Machine m;
  m.write_agent("exit 0\n");
  // "a.ccx" sorts before "b.zxp", so the agent's result comes first. The rows follow the package
  // names, not the kind.
  write_bytes(m.res / "adobe" / "a.ccx", "ccx");
  write_zip(m.res / "adobe" / "b.zxp", {{"CSXS/manifest.xml", kManifest}});
  Recorder rec;
  EXPECT_THAT(install_ok(m, rec), ElementsAre(PanelInstallResult{kCcxName, true, "Premiere Pro panel installed."},
                                              PanelInstallResult{kAeName, true, "After Effects panel installed."}));
  // Two packages make one event, as it is sent per command.
  EXPECT_THAT(rec.installs(), ElementsAre("ok=true target=adobe"));
}

TEST(InstallAdobePanels, EveryPackageFailingStillGivesTheList) {
  Machine m;
  m.with_app_data = false;
  write_bytes(m.res / "adobe" / "a.ccx", "ccx");
  write_zip(m.res / "adobe" / "b.zxp", {{"CSXS/manifest.xml", kManifest}});
  // Gets the same message as the good package beside it: the missing extensions folder is reported
  // before the content of the package matters.
  write_bytes(m.res / "adobe" / "c.zxp", "not even a ZIP");
  Recorder rec;
  EXPECT_THAT(install_ok(m, rec),
              ElementsAre(PanelInstallResult{kCcxName, false, kNoAgentMessage},
                          PanelInstallResult{kAeName, false, ae_failed("no Adobe extensions folder on this system")},
                          PanelInstallResult{kAeName, false, ae_failed("no Adobe extensions folder on this system")}));
  EXPECT_THAT(rec.installs(), ElementsAre("ok=true target=adobe"));
  // Fixes the JSON form of the list: the fields name, ok and message, in this order.
  EXPECT_EQ(json::to_compact(std::vector<PanelInstallResult>{{kCcxName, false, "m"}}),
            R"([{"name":"Premiere Pro panel","ok":false,"message":"m"}])");
}

// ---- Resolve -----------------------------------------------------------------------

const std::string kScript = "-- Orvek Lumetra\nprint('captions')\n";

TEST(ResolveScript, InstallWithoutResolveThenStatus) {
  Machine m;
  write_bytes(m.script_resource(), kScript);
  Recorder rec;
  // Neither Resolve nor its scripts folder exists yet. The install creates the folder and does not
  // ask for the program.
  auto first = install_resolve_script(m.places(), *rec.state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, m.installed_script().string());
  EXPECT_EQ(read_bytes(m.installed_script()), kScript);
  // The script is first written under this name and then renamed, so nothing may be left of it
  // after a success.
  EXPECT_FALSE(fs::exists(m.scripts() / "Orvek Lumetra.lua.installing"));
  auto status = resolve_status(m.places());
  ASSERT_TRUE(status.ok());
  // `installed` concerns the script alone and can be true while `resolve` is false.
  EXPECT_EQ(json::to_compact(*status), R"({"resolve":false,"installed":true,"outdated":false})");

  // Twice: the same path, the script replaced.
  write_bytes(m.script_resource(), kScript + "-- v2\n");
  auto second = install_resolve_script(m.places(), *rec.state);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_bytes(m.installed_script()), kScript + "-- v2\n");
  // The command's reply is the bare path as a JSON string, not an object.
  EXPECT_EQ(json::to_compact(std::string(*second)), "\"" + m.installed_script().string() + "\"");

  // Resolve present: any kind of entry.
  fs::create_directories(m.resolve_exe.parent_path());
  // An empty file is enough, since only the presence of the entry is checked.
  write_bytes(m.resolve_exe, "");
  EXPECT_TRUE(resolve_status(m.places())->resolve);
  EXPECT_THAT(rec.installs(), ElementsAre("ok=true target=resolve", "ok=true target=resolve"));
}

TEST(ResolveScript, StatusTable) {
  enum class Resource { File, Missing, Folder, Link };
  struct Case {
    std::string name;
    Resource resource;
    std::optional<std::string> installed;  // none: no installed copy
    bool app_data = true;
    bool want_installed;
    bool want_outdated;
  };
  // `installed` needs a copy whose bytes equal the bundled script; any other copy that is there
  // counts as outdated. A resource that is missing, a folder or a link gives nothing to compare
  // with, so a copy is outdated even if its bytes are right. The first changed copy swaps the
  // final line break for "!" and keeps the length, so comparing sizes would not be enough.
  const std::vector<Case> cases = {
      {"current", Resource::File, kScript, true, true, false},
      {"one byte differs", Resource::File, kScript.substr(0, kScript.size() - 1) + "!", true, false, true},
      {"shorter copy", Resource::File, kScript.substr(1), true, false, true},
      {"not installed", Resource::File, std::nullopt, true, false, false},
      {"no APPDATA", Resource::File, kScript, false, false, false},
      {"resource missing, copy there", Resource::Missing, kScript, true, false, true},
      {"resource missing, no copy", Resource::Missing, std::nullopt, true, false, false},
      {"resource a folder", Resource::Folder, kScript, true, false, true},
      {"resource a link to the same bytes", Resource::Link, kScript, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    switch (c.resource) {
      case Resource::File: write_bytes(m.script_resource(), kScript); break;
      case Resource::Folder: fs::create_directories(m.script_resource()); break;
      case Resource::Link:
        write_bytes(m.dir / "real.lua", kScript);
        fs::create_symlink(m.dir / "real.lua", m.script_resource());
        break;
      case Resource::Missing: break;
    }
    if (c.installed) {
      fs::create_directories(m.scripts());
      write_bytes(m.installed_script(), *c.installed);
    }
    // Set after the files are written, so the row without APPDATA has a current copy on disk that
    // must go unreported.
    m.with_app_data = c.app_data;
    auto status = resolve_status(m.places());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(status->resolve);
    EXPECT_EQ(status->installed, c.want_installed);
    EXPECT_EQ(status->outdated, c.want_outdated);
  }
}

TEST(ResolveScript, OutdatedCopyReplacedAndLeftoverTempReused) {
  Machine m;
  write_bytes(m.script_resource(), kScript);
  fs::create_directories(m.scripts());
  write_bytes(m.installed_script(), kScript + " ");
  // At 51 bytes against the script's 35, it would leave a tail behind if the temp file were
  // overwritten without being cut first.
  write_bytes(m.scripts() / "Orvek Lumetra.lua.installing", "left by a failed rename, longer than the script ...");
  EXPECT_TRUE(resolve_status(m.places())->outdated);
  Recorder rec;
  auto got = install_resolve_script(m.places(), *rec.state);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_bytes(m.installed_script()), kScript);
  EXPECT_FALSE(fs::exists(m.scripts() / "Orvek Lumetra.lua.installing"));
  auto status = resolve_status(m.places());
  EXPECT_TRUE(status->installed);
  EXPECT_FALSE(status->outdated);
}

TEST(ResolveScript, InstallFailures) {
  struct Case {
    std::string name;
    // Takes the machine as non-const because one row switches APPDATA off.
    std::function<void(Machine&)> make;
    std::function<void(const std::string& error)> check;
  };
  // Makes a check for an exact error. The inner lambda keeps its own copy of the text, as the
  // parameter is gone by the time the check runs.
  const auto is = [](std::string text) {
    return [text](const std::string& error) { EXPECT_EQ(error, text); };
  };
  const std::vector<Case> cases = {
      {"no APPDATA",
       [](Machine& m) {
         write_bytes(m.script_resource(), kScript);
         m.with_app_data = false;
       },
       is("DaVinci Resolve isn't supported on this system")},
      {"resource missing", [](Machine&) {}, is("this build has no DaVinci Resolve script")},
      {"resource a folder", [](Machine& m) { fs::create_directories(m.script_resource()); },
       is("this build has no DaVinci Resolve script")},
      {"resource a link",
       [](Machine& m) {
         write_bytes(m.dir / "real.lua", kScript);
         fs::create_symlink(m.dir / "real.lua", m.script_resource());
       },
       is("this build has no DaVinci Resolve script")},
      {"a file where the scripts folder goes",
       [](Machine& m) {
         write_bytes(m.script_resource(), kScript);
         fs::create_directories(m.scripts().parent_path());
         // A file stands where a folder is needed, so creating the scripts folder or writing into
         // it cannot work.
         write_bytes(m.scripts(), "in the way");
       },
       [](const std::string& error) { EXPECT_THAT(error, HasSubstr("Not a directory")); }},
      {"a folder at the temp name",
       [](Machine& m) {
         write_bytes(m.script_resource(), kScript);
         // Blocks the write of the temp copy, which comes before the rename, so the old script
         // must survive. The error's wording is left open.
         fs::create_directories(m.scripts() / "Orvek Lumetra.lua.installing");
         write_bytes(m.installed_script(), "old");
       },
       [](const std::string& error) { EXPECT_THAT(error, Not(IsEmpty())); }},
      {"a folder at the script's name",
       [](Machine& m) {
         write_bytes(m.script_resource(), kScript);
         // A file cannot be renamed over a folder, so this row fails in the last step, after the
         // temp copy has been written.
         fs::create_directories(m.installed_script() / "inside");
       },
       [](const std::string& error) { EXPECT_THAT(error, Not(IsEmpty())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.make(m);
    // Looked up before the install, because only the row with a folder at the temp name has an
    // earlier script to preserve.
    const bool had_script = fs::is_regular_file(m.installed_script());
    Recorder rec;
    auto got = install_resolve_script(m.places(), *rec.state);
    ASSERT_FALSE(got.ok());
    c.check(got.error());
    if (had_script) {
      EXPECT_EQ(read_bytes(m.installed_script()), "old");
    }
    EXPECT_THAT(rec.installs(), ElementsAre("ok=false target=resolve"));
  }
}

TEST(ResolveScript, AFailedRenameKeepsTheTempCopy) {
  Machine m;
  write_bytes(m.script_resource(), kScript);
  fs::create_directories(m.installed_script() / "inside");
  Recorder rec;
  ASSERT_FALSE(install_resolve_script(m.places(), *rec.state).ok());
  // The complete copy stays under the temp name after the failure. Once the folder is out of the
  // way, the next install succeeds despite it and leaves nothing behind.
  EXPECT_EQ(read_bytes(m.scripts() / "Orvek Lumetra.lua.installing"), kScript);
  fs::remove_all(m.installed_script());
  ASSERT_TRUE(install_resolve_script(m.places(), *rec.state).ok());
  EXPECT_EQ(read_bytes(m.installed_script()), kScript);
  EXPECT_FALSE(fs::exists(m.scripts() / "Orvek Lumetra.lua.installing"));
}

// ---- no resource folder ------------------------------------------------------------

TEST(Integrations, UnresolvedResourceFolderFailsEveryCommandWithoutEvents) {
  Machine m;
  write_bytes(m.res / "adobe" / "a.ccx", "ccx");
  // Both resources exist, so the missing resource folder is the only reason for the commands below
  // to fail.
  write_bytes(m.script_resource(), kScript);
  IntegrationPlaces places = m.places();
  places.resource_dir = fail(std::string("cannot find the program's folder: No such file or directory (os error 2)"));
  // A reference into `places`, which therefore has to stay unchanged while the text is compared.
  const std::string& text = places.resource_dir.error();
  Recorder rec;
  EXPECT_EQ(adobe_status(places).error(), text);
  EXPECT_EQ(resolve_status(places).error(), text);
  EXPECT_EQ(install_adobe_panels(places, *rec.state).error(), text);
  EXPECT_EQ(install_resolve_script(places, *rec.state).error(), text);
  EXPECT_EQ(resolve_script_resource(places).error(), text);
  // Unlike a build without packages or without the script, this failure comes before any event is
  // sent.
  EXPECT_THAT(rec.installs(), IsEmpty());
  EXPECT_FALSE(fs::exists(m.scripts()));
}


// ---- the window's rows ------------------------------------------------------------

// The rows with this process's places: the test program's folder as the
// resource folder, no program places, APPDATA unset.
TEST(Integrations, DispatcherRowsUseThisSystemsPlaces) {
  // Changes the environment of the whole process and is not undone, so APPDATA stays unset for
  // tests that run later in it.
  ASSERT_EQ(::unsetenv("APPDATA"), 0);
  testing::TempDir data;
  Recorder rec;
  auto dispatcher = std::make_shared<Dispatcher>(command_table());
  dispatcher->attach(std::make_shared<testing::RecordingApp>());
  dispatcher->manage(testing::make_state(data.path(), {}, nullptr, default_settings(), rec.state));
  const auto call = [&](const std::string& name) {
    testing::CapturedCall c(name, "{}");
    // The answer is read straight after the dispatch. A command that had not replied by then would
    // give "unanswered" and fail the comparison.
    EXPECT_TRUE(dispatch_command(*dispatcher, c.call));
    return c.envelope->value_or("unanswered");
  };
  // The real resource folder may or may not hold packages, depending on the build, so the expected
  // reply is put together from what is there.
  const fs::path adobe = *platform::resource_dir() / "adobe";
  std::string packages;
  for (const fs::path& p : list_panel_packages(adobe)) {
    // Builds the inside of a JSON list: the first name gets a quote before it, later ones a comma
    // and a quote, as in "a.ccx","b.zxp".
    packages += (packages.empty() ? "\"" : ",\"") + p.filename().string() + "\"";
  }
  EXPECT_EQ(call("adobe_status"),
            testing::value_reply(R"({"creative_cloud":false,"cep_installed":false,"premiere":null,)"
                                  R"("after_effects":null,"packages":[)" +
                                  packages + R"(],"dir":")" + adobe.string() + R"("})"));
  EXPECT_EQ(call("resolve_status"), testing::value_reply(R"({"resolve":false,"installed":false,"outdated":false})"));
  EXPECT_EQ(call("install_resolve_script"),
            testing::error_reply("DaVinci Resolve isn't supported on this system"));
  // Called after the Resolve install, which fixes the order of the two events checked below. The
  // status calls send none.
  const std::string adobe_reply = call("install_adobe_panels");
  if (packages.empty()) {
    EXPECT_EQ(adobe_reply, testing::error_reply("no panel packages were bundled with this build"));
    EXPECT_THAT(rec.installs(), ElementsAre("ok=false target=resolve", "ok=false target=adobe"));
  } else {
    std::string list_start = testing::value_reply("[]");
    // Cuts the reply for an empty list just after its "[". What remains is the start of any
    // successful list, so the rows themselves can differ between builds.
    list_start.resize(list_start.find("[]") + 1);
    EXPECT_THAT(adobe_reply, StartsWith(list_start));
    // True although there is neither an agent nor an extensions folder here, since a list of
    // failed packages is still a successful command.
    EXPECT_THAT(rec.installs(), ElementsAre("ok=false target=resolve", "ok=true target=adobe"));
  }
}

}  // namespace
}  // namespace orvek
