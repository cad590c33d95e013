/*
 * Writes the caption style as JSON for the editor panels while the data folder is still ours.
 */
#include "app/shell/panel_style.h"

#include <system_error>

#include "app/state/data_folder.h"
#include "base/fs.h"
#include "base/json_record.h"

namespace orvek {

void write_panel_style(const std::filesystem::path& data_dir, const Style& style) {
  const std::filesystem::path jobs = data_dir / kJobsFolderName;
  // With an error code, a failed look-up gives false instead of throwing.
  std::error_code ec;
  if (data_folder_lost() || !std::filesystem::is_directory(jobs, ec)) return;
  (void)write_file_atomic(jobs / kPanelStyleFileName, kPanelStyleTempName, json::to_pretty(style));
}

}  // namespace orvek
