/*
 * Saves the service's record for the panels: the folder comes first, then the file, and the first
 * step that fails ends the write with its error.
 */
#include "service/service_file.h"

#include "base/fs.h"

namespace orvek {

// Keys come from RecordTraits<ServiceFile> in the header, so a new field needs an entry there.
std::string service_file_json(const ServiceFile& file) { return json::to_pretty(file); }

Result<std::filesystem::path, std::string> write_service_file(const std::filesystem::path& data_dir,
                                                              const ServiceFile& file) {
  if (auto made = create_folders(data_dir, 0700); !made) return fail(std::move(made).error());
  const std::filesystem::path target = data_dir / kServiceFileName;
  AtomicWriteOptions options;
  options.mode = 0600;
  options.fresh_temp = true;
  options.keep_temp_on_failure = true;
  if (auto written = write_file_atomic(target, kServiceTempName, service_file_json(file), options); !written) {
    return fail(std::move(written).error());
  }
  return target;
}

}  // namespace orvek
