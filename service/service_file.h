#pragma once
// service.json in the data folder: how the editor panels reach the running
// local job service (port and token), with the process id and the version.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json_record.h"
#include "base/result.h"

namespace orvek {

struct ServiceFile {
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
  std::string version;
};

inline constexpr const char* kServiceFileName = "service.json";
inline constexpr const char* kServiceTempName = "service.json.tmp";

// The file's text: two-space indented, keys in field order, no final line break.
std::string service_file_json(const ServiceFile& file);

// Creates the data folder (0700: the file holds the token), then replaces
// service.json in one step through a temporary file created fresh with mode
// 0600. Returns the path of service.json or the I/O error.
Result<std::filesystem::path, std::string> write_service_file(const std::filesystem::path& data_dir,
                                                              const ServiceFile& file);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::ServiceFile> {
  static constexpr std::string_view name = "ServiceFile";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields = std::make_tuple(
      field("port", &ServiceFile::port, kRequired), field("token", &ServiceFile::token, kRequired),
      field("pid", &ServiceFile::pid, kRequired), field("version", &ServiceFile::version, kRequired));
};
