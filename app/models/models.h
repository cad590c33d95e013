#pragma once
// Offline speech models: the built-in manifest, the models folder, and the
// five window commands as functions over their plain parameters.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/models/download.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/run_interfaces.h"

namespace orvek {

struct ModelManifest {
  std::string default_id;  // "default"
  std::vector<ModelEntry> models;
};

// One item of the list_models reply.
struct ModelState {
  std::string id;
  std::string label;
  std::string file;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  bool installed = false;  // a regular file (not a folder, not a link) in the models folder
  bool available = false;  // is_downloadable
};

inline constexpr std::string_view kUnknownModelText = "unknown model";
inline constexpr std::string_view kAlreadyDownloadingText = "this model is already being downloaded";
inline constexpr std::string_view kBeingImportedText = "this model is being imported right now";
inline constexpr std::string_view kDownloadFailedPrefix = "the model download failed: ";

Result<ModelManifest, std::string> parse_models_manifest(std::string_view text);
// The built-in manifest, parsed again at each call.
ModelManifest models_manifest();

std::vector<ModelState> list_models_state(const std::filesystem::path& models_dir);

// Hashes `source`, finds the entry with that digest and installs a copy
// through the entry's ".part" name.
Result<ModelEntry, std::string> import_model_file(const std::filesystem::path& source,
                                                  const std::filesystem::path& models_dir);

// The download worker's body: "model-progress" per chunk, then
// "model-done" (the id) or "model-error" (the text).
void run_model_download(const EmitEvent& emit, const ModelEntry& entry, const std::filesystem::path& models_dir,
                        const std::atomic<bool>& cancel);

// The window's commands.
std::string list_models(const std::filesystem::path& models_dir);  // JSON array of ModelState
// Starts a detached worker and answers at once; the outcome comes as events.
Status<std::string> download_model(EmitEvent emit, const std::filesystem::path& models_dir,
                                   const CancelFlag& cancel, std::string_view id);
void cancel_download(const CancelFlag& cancel);
Status<std::string> delete_model(const std::filesystem::path& models_dir, std::string_view id);
// The matching model's id (the reply is that id as a JSON string).
Result<std::string, std::string> import_model(const std::filesystem::path& path,
                                              const std::filesystem::path& models_dir);

}  // namespace orvek

template <>
struct orvek::json::RecordTraits<orvek::ModelManifest> {
  static constexpr std::string_view name = "ModelManifest";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(field("default", &ModelManifest::default_id, kRequired),
                                                 field("models", &ModelManifest::models, kRequired));
};

template <>
struct orvek::json::RecordTraits<orvek::ModelState> {
  static constexpr std::string_view name = "ModelState";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields = std::make_tuple(
      field("id", &ModelState::id), field("label", &ModelState::label), field("file", &ModelState::file),
      field("url", &ModelState::url), field("sha256", &ModelState::sha256), field("bytes", &ModelState::bytes),
      field("installed", &ModelState::installed), field("available", &ModelState::available));
};
