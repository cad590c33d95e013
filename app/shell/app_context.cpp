#include "app/shell/app_info.h"
#include "app/shell/start.h"
#include "platform/folders.h"
#include "platform/page_files.h"

namespace orvek {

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
  c.policy =
      "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
      "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";
  c.page_files = platform::ui_files();
  return c;
}

}  // namespace orvek
