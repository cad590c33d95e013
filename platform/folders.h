#pragma once
// Known folders: the per-user data folder, the folder the program's
// resources are installed in, and the Windows places the integrations name
// (environment folders, "C:\Program Files"), which Linux mostly lacks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvek::platform {

inline constexpr std::string_view kAppIdentifier = "ai.orvek.captions";

// "$XDG_DATA_HOME/ai.orvek.captions" when XDG_DATA_HOME is absolute, else
// under "$HOME/.local/share" (HOME absolute), else under the account entry's
// home. Resolved at each call; an error text when no home is found.
Result<std::filesystem::path> data_dir();

// The running executable's folder, which holds the resource folders
// `fonts`, `adobe` and `resolve`.
Result<std::filesystem::path> resource_dir();

// The folder an environment variable names (APPDATA, LOCALAPPDATA,
// WINDIR); none when unset or empty.
std::optional<std::filesystem::path> env_folder(std::string_view name);

// The system's program folders ("C:\Program Files" and the like); none here.
std::vector<std::filesystem::path> program_folders();

// `base` joined with a backslash-separated relative path, one component at a
// time ("Blackmagic Design\DaVinci Resolve"); empty and "." components are
// skipped.
std::filesystem::path join_backslash_path(const std::filesystem::path& base, std::string_view relative);

}  // namespace orvek::platform
