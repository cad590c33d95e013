#pragma once
// What the window shows about the program: its version, the local service,
// the key and the account.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/account/session.h"
#include "app/state/state.h"
#include "base/json_record.h"

namespace orvek {

// The program's version (the project's version in CMake).
std::string_view app_version();

struct AppInfo {
  std::string version = std::string(app_version());
  std::optional<ServiceInfo> service;
  bool has_api_key = false;
  std::optional<AccountInfo> account;
  bool offline_engine = false;
};

AppInfo app_info(AppState& st);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::AppInfo> {
  static constexpr std::string_view name = "AppInfo";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields = std::make_tuple(
      field("version", &AppInfo::version, kRequired), field("service", &AppInfo::service),
      field("has_api_key", &AppInfo::has_api_key, kRequired), field("account", &AppInfo::account),
      field("offline_engine", &AppInfo::offline_engine, kRequired));
};
