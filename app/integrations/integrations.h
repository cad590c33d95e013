#pragma once
// The editor integrations: the Adobe panels (a ".zxp" unpacked into the
// per-user CEP extensions folder, a ".ccx" handed to Adobe's installer agent)
// and the DaVinci Resolve script, with their status and install commands.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/analytics/analytics.h"
#include "base/json_record.h"
#include "base/result.h"

namespace orvek {

// Every place the integrations look at, fixed once per command so tests can
// point them at temp folders.
struct IntegrationPlaces {
  // The folder holding `adobe` and `resolve`, or why it cannot be found.
  Result<std::filesystem::path> resource_dir;
  // APPDATA; none when unset.
  std::optional<std::filesystem::path> app_data;
  // Where Adobe's installer agent would be; none when the system has no such place.
  std::optional<std::filesystem::path> upia_agent;
  // The folder the Adobe applications are installed in; none likewise.
  std::optional<std::filesystem::path> adobe_apps;
  // Where Resolve's executable would be; none likewise.
  std::optional<std::filesystem::path> resolve_exe;
};

// This system's places: the program's resource folder, APPDATA, and the
// Adobe and Resolve places under the program folders (none here).
IntegrationPlaces integration_places();
// The places under these folders: the agent under the Common Files folder
// (the second program folder, else "Common Files" in the first), the Adobe
// applications and Resolve under the first.
IntegrationPlaces integration_places_from(Result<std::filesystem::path> resource_dir,
                                          std::optional<std::filesystem::path> app_data,
                                          const std::vector<std::filesystem::path>& program_folders);

// ---- Adobe panels ------------------------------------------------------------------

inline constexpr std::string_view kCepPanelName = "ai.orvek.captions.cep";

struct AdobeStatus {
  bool creative_cloud = false;
  bool cep_installed = false;
  std::optional<std::string> premiere;
  std::optional<std::string> after_effects;
  std::vector<std::string> packages;
  std::string dir;
};

struct PanelInstallResult {
  std::string name;
  bool ok = false;
  std::string message;

  bool operator==(const PanelInstallResult&) const = default;
};

// The installer agent when its metadata can be read (any kind of entry).
std::optional<std::filesystem::path> adobe_upia_path(const IntegrationPlaces& places);
// APPDATA/Adobe/CEP/extensions/ai.orvek.captions.cep; none without APPDATA.
std::optional<std::filesystem::path> cep_extension_dir(const IntegrationPlaces& places);
// The sibling the panel is unpacked into before it is swapped in.
std::filesystem::path cep_staging_dir(const std::filesystem::path& cep_dir);
// The greatest (by bytes) name in the Adobe applications folder that starts
// with `prefix`.
std::optional<std::string> find_adobe_apps(const IntegrationPlaces& places, std::string_view prefix);
// The folder's direct entries whose extension is exactly "ccx" or "zxp", by path bytes.
std::vector<std::filesystem::path> list_panel_packages(const std::filesystem::path& folder);

// Safe relative path of an archive entry name within the folder it unpacks
// into: split on "/" and "\", "." steps dropped, ".." steps kept inside.
// None for an absolute name, a drive prefix or a climb above the folder.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

Result<AdobeStatus> adobe_status(const IntegrationPlaces& places);
// One result per package in package order. Records "integration_installed"
// unless the resource folder cannot be resolved.
Result<std::vector<PanelInstallResult>> install_adobe_panels(const IntegrationPlaces& places,
                                                            Analytics& analytics);

// ---- DaVinci Resolve script --------------------------------------------------------

inline constexpr std::string_view kResolveScriptName = "Orvek Lumetra.lua";

struct ResolveStatus {
  bool resolve = false;
  bool installed = false;
  bool outdated = false;
};

Result<std::filesystem::path> resolve_script_resource(const IntegrationPlaces& places);
// APPDATA\Blackmagic Design\DaVinci Resolve\Support\Fusion\Scripts\Utility; none without APPDATA.
std::optional<std::filesystem::path> resolve_scripts_dir(const IntegrationPlaces& places);

Result<ResolveStatus> resolve_status(const IntegrationPlaces& places);
// The installed script's full path. Records "integration_installed" unless
// the resource folder cannot be resolved.
Result<std::string> install_resolve_script(const IntegrationPlaces& places, Analytics& analytics);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::AdobeStatus> {
  static constexpr std::string_view name = "AdobeStatus";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields = std::make_tuple(
      field("creative_cloud", &AdobeStatus::creative_cloud, kRequired),
      field("cep_installed", &AdobeStatus::cep_installed, kRequired), field("premiere", &AdobeStatus::premiere),
      field("after_effects", &AdobeStatus::after_effects), field("packages", &AdobeStatus::packages, kRequired),
      field("dir", &AdobeStatus::dir, kRequired));
};

template <>
struct orvek::json::RecordTraits<orvek::PanelInstallResult> {
  static constexpr std::string_view name = "PanelInstallResult";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields =
      std::make_tuple(field("name", &PanelInstallResult::name, kRequired),
                      field("ok", &PanelInstallResult::ok, kRequired),
                      field("message", &PanelInstallResult::message, kRequired));
};

template <>
struct orvek::json::RecordTraits<orvek::ResolveStatus> {
  static constexpr std::string_view name = "ResolveStatus";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields = std::make_tuple(field("resolve", &ResolveStatus::resolve, kRequired),
                                                 field("installed", &ResolveStatus::installed, kRequired),
                                                 field("outdated", &ResolveStatus::outdated, kRequired));
};
