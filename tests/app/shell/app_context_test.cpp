// The built-in application context: the policy with the page's script
// digests, the four page files, the icon, and the cloud user agent.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/shell/app_info.h"
#include "app/shell/start.h"
#include "engine/backend/cloud.h"
#include "platform/page_files.h"

namespace orvek {
namespace {

TEST(Context, PolicyFourFilesIconAndUserAgent) {
  const platform::AppContext c = generated_context();
  const auto digests = platform::ui_script_digests();
  ASSERT_EQ(digests.size(), 2u);
  for (auto d : digests) EXPECT_EQ(d.size(), 53u) << d;
  EXPECT_NE(digests[0], digests[1]);
  EXPECT_EQ(c.policy,
            "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
            "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost"
            "; script-src 'self' " +
                std::string(digests[0]) + " " + std::string(digests[1]));

  // Only the four files by name, whatever else lies in ui/.
  std::set<std::string> keys;
  for (const auto& f : c.page_files) keys.emplace(f.path);
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/app.js", "/ui.js", "/style.css"}));

  ASSERT_EQ(c.window.icon_rgba.size(), 32u * 32u * 4u);
  auto alpha = [&](int x, int y) { return static_cast<unsigned char>(c.window.icon_rgba[(y * 32 + x) * 4 + 3]); };
  EXPECT_EQ(alpha(0, 0), 0) << "the tile's corner is rounded off";
  EXPECT_EQ(alpha(16, 16), 255);

  EXPECT_EQ(kCloudUserAgent, "orvek-captions/" + std::string(app_version()));
}

}  // namespace
}  // namespace orvek
