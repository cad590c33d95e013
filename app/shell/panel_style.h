#pragma once
// Files in the data folder's `jobs` folder that the editor panels read.

#include <filesystem>

#include "app/state/data_folder.h"
#include "engine/style.h"

namespace orvek {

// jobs/style.json: the style in force, two-space indented. Written only when
// the folder `jobs` exists (the folder queue makes it); failures are ignored.
// Replaced in one step, so a panel reading it never sees a torn style.
void write_panel_style(const std::filesystem::path& data_dir, const Style& style);

}  // namespace orvek
