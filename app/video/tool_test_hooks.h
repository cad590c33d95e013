#pragma once
// For tests only: the encoder source replaced. A record makes the encoder a
// downloaded one at the data-folder path (downloads go through the
// download test hooks); a PATH value replaces the environment's for the
// system lookup. Production code never includes this header.

#include <optional>
#include <string>

#include "app/models/download.h"

namespace orvek {

struct VideoTestHooks {
  std::optional<ModelEntry> record;
  std::optional<std::string> path_value;
};

// Every later lookup of this process uses these (none: the platform's source).
void set_video_test_hooks(std::optional<VideoTestHooks> hooks);

}  // namespace orvek
