// The built packages and script, installed by the app's own install commands
// from the build's resource folders into a temp APPDATA.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/analytics/analytics_test_hooks.h"
#include "app/integrations/integrations.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

// Source tree copies serve as the reference: installed files are compared with these byte for
// byte, so a stale build in the resource folder fails the test.
const fs::path kSource = fs::path(ORVEK_SOURCE_DIR) / "integrations";

// Runs both installers against one temp tree, then asks the status functions about the same
// places, so each status check depends on the install before it.
TEST(IntegrationInstalls, BuiltPanelsAndScriptInstallIntoAppData) {
  testing::TempDir dir;
  // Adobe's installer agent stood in by a script that keeps its arguments.
  const fs::path agent = dir / "UnifiedPluginInstallerAgent.exe";
  // printf repeats its format for each argument, giving one per line, and $0 puts the record
  // beside the script as "<agent path>.args".
  testing::write_bytes(agent, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  ASSERT_EQ(::chmod(agent.c_str(), 0755), 0);
  const IntegrationPlaces places{.resource_dir = fs::path(ORVEK_RESOURCE_DIR),
                                 .app_data = dir / "AppData",
                                 .upia_agent = agent,
                                 .adobe_apps = std::nullopt,
                                 .resolve_exe = std::nullopt};
  auto analytics = analytics_without_sender(false);

  auto results = install_adobe_panels(places, *analytics);
  ASSERT_TRUE(results) << results.error();
  // Vector equality also fixes the order and the exact message texts.
  EXPECT_EQ(*results, (std::vector<PanelInstallResult>{
                          {"After Effects panel", true, "After Effects panel installed."},
                          {"Premiere Pro panel", true, "Premiere Pro panel installed."}}));
  // Two lines mean exactly two arguments, the switch and then the package path; an argument split
  // at a space would add a line.
  EXPECT_EQ(read_bytes(agent.string() + ".args"), "/install\n" + std::string(ORVEK_UXP_PACKAGE) + "\n");

  // The CEP panel unpacked in full where the hosts look for it.
  const fs::path cep = dir / "AppData" / "Adobe" / "CEP" / "extensions" / "ai.orvek.captions.cep";
  // Installed path first, then its source; the client script comes from the shared folder, so the
  // two layouts differ.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"CSXS/manifest.xml", "adobe/aftereffects/CSXS/manifest.xml"},
      {"index.html", "adobe/aftereffects/index.html"},
      {"js/orvek-client.js", "adobe/shared/orvek-client.js"},
      {"jsx/host.jsx", "adobe/aftereffects/jsx/host.jsx"},
  };
  for (const auto& [installed, source] : files) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to the right file fails too; with ec, a
    // missing file fails this check instead of throwing.
    EXPECT_EQ(fs::symlink_status(cep / installed, ec).type(), fs::file_type::regular) << installed;
    // Comparing inside EXPECT_TRUE makes a mismatch print the file's name rather than both
    // contents.
    EXPECT_TRUE(read_bytes(cep / installed) == read_bytes(kSource / source)) << installed;
  }
  auto adobe = adobe_status(places);
  ASSERT_TRUE(adobe) << adobe.error();
  EXPECT_TRUE(adobe->cep_installed);
  EXPECT_EQ(adobe->packages,
            (std::vector<std::string>{"orvek-lumetra-aftereffects.zxp", "orvek-lumetra-premiere.ccx"}));

  auto script = install_resolve_script(places, *analytics);
  ASSERT_TRUE(script) << script.error();
  const fs::path expected = dir / "AppData" / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" /
                            "Scripts" / "Utility" / "Orvek Lumetra.lua";
  EXPECT_EQ(*script, expected.string());
  EXPECT_TRUE(read_bytes(expected) == read_bytes(kSource / "resolve" / "Orvek Lumetra.lua"));
  auto resolve = resolve_status(places);
  ASSERT_TRUE(resolve) << resolve.error();
  EXPECT_TRUE(resolve->installed);
  EXPECT_FALSE(resolve->outdated);
}

}  // namespace
}  // namespace orvek
