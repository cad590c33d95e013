/*
 * Assembles the description of the program that the platform layer starts from: identity, window,
 * content policy and page files. generated_context fills a platform::AppContext from constants,
 * from an icon drawn in memory, and from the script digests and files that platform supplies.
 * Nothing is kept between calls here: each one draws the icon and builds the policy text anew.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "app/shell/app_info.h"
#include "app/shell/start.h"
#include "platform/folders.h"
#include "platform/page_files.h"

namespace orvek {
namespace {

// The window icon: a white ring over a caption bar on a black rounded tile,
// 32 x 32 RGBA, edges smoothed by 4 x 4 samples per pixel.
std::string window_icon() {
  constexpr int kSize = 32;
  constexpr int kSamples = 4;
  auto inside_tile = [](double x, double y) {
    const double r = 7;
    const double dx = std::max({r - x, x - (kSize - r), 0.0});
    const double dy = std::max({r - y, y - (kSize - r), 0.0});
    // Both offsets are 0 between 7 and 25, so only the corners round off: the sample (0.125,
    // 0.125) is 6.875 away on each axis, about 94.5 against 49, and falls outside.
    return dx * dx + dy * dy <= r * r;
  };
  auto white = [](double x, double y) {
    const double d = std::hypot(x - 16, y - 13.5);
    const bool ring = d <= 8.5 && d >= 5;
    const bool bar = y >= 24 && y <= 27 && x >= 7 && x <= 25;
    return ring || bar;
  };
  std::string rgba(kSize * kSize * 4, '\0');
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      int tile = 0;
      int light = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          if (!inside_tile(x, y)) continue;
          ++tile;
          if (white(x, y)) ++light;
        }
      }
      constexpr int kAll = kSamples * kSamples;
      // Grey averages the covered samples only and coverage goes to alpha, so edges do not darken
      // twice. With 8 of 16 samples inside and 4 of them white, grey is 17 + 238 * 4 / 8 = 136 and
      // alpha 127. No coverage would divide by zero.
      const int grey = tile == 0 ? 0 : 17 + (255 - 17) * light / tile;
      char* p = &rgba[static_cast<std::size_t>((py * kSize + px) * 4)];
      p[0] = p[1] = p[2] = static_cast<char>(grey);
      p[3] = static_cast<char>(255 * tile / kAll);
    }
  }
  return rgba;
}

}  // namespace

platform::AppContext generated_context() {
  platform::AppContext c;
  c.identity = {"Orvek Lumetra", std::string(app_version()), std::string(platform::kAppIdentifier),
                "Orvek Lumetra desktop app: offline Amharic captions for video editors"};
  c.window.label = "main";
  c.window.title = "Orvek Lumetra";
  c.window.width = 1040;
  c.window.height = 720;
  c.window.min_width = 720;
  c.window.min_height = 520;
  c.window.icon_rgba = window_icon();
  c.policy =
      "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
      "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";
  // The page's two scripts by digest besides their origin.
  c.policy += "; script-src 'self'";
  // The digests join whichever directive was written last, so script-src has to stay at the end
  // until this loop is done.
  for (std::string_view digest : platform::ui_script_digests()) {
    c.policy += ' ';
    c.policy += digest;
  }
  c.page_files = platform::ui_files();
  return c;
}

}  // namespace orvek
