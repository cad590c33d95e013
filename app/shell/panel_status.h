#pragma once
// The status record jobs/app.json that the editor panels read, and its writer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/models/models.h"
#include "app/state/data_folder.h"
#include "app/state/state.h"
#include "base/json_record.h"

namespace orvek {

inline constexpr std::chrono::milliseconds kPanelStatusPeriod{3000};

// jobs/app.json: whether the panels can send work, and if not, what is missing.
struct PanelStatus {
  std::optional<std::string> needs;  // "api_key", "model" or none
  bool ready = false;
  std::uint64_t updated = 0;  // Unix seconds
  std::string version;
};

// What the status writer asks; the defaults are the real look-ups.
struct StatusLookups {
  std::function<bool(const AuthClient&)> signed_in;
  std::function<bool(const AuthClient&)> key_stored;  // never unlocks the keyring
  std::function<std::vector<ModelState>(const std::filesystem::path&)> list_models;
  std::function<std::uint64_t()> now;  // Unix seconds
};
StatusLookups real_status_lookups();

// The record for the settings in force, one credential or model look-up.
PanelStatus panel_status(AppState& st, const StatusLookups& lookups);

// Builds and writes one record (errors ignored).
void write_panel_status(AppState& st, const StatusLookups& lookups);

// Body of the status-writer thread: a record at once and then every
// `period`, until `stop` (tests) is set; the program's never stops.
void run_status_writer(std::shared_ptr<AppState> st, std::chrono::milliseconds period = kPanelStatusPeriod,
                       StatusLookups lookups = real_status_lookups(),
                       std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::PanelStatus> {
  static constexpr std::string_view name = "PanelStatus";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields = std::make_tuple(
      field("needs", &PanelStatus::needs), field("ready", &PanelStatus::ready, kRequired),
      field("updated", &PanelStatus::updated, kRequired), field("version", &PanelStatus::version, kRequired));
};
