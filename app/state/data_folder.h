#pragma once
// The data folder: the names of its files and folders, in one place, and the
// folder this process locked at start, watched while it runs. When its path
// names another folder (moved aside, deleted, made anew by a second copy),
// this process must stop writing there at once. Nothing here includes app/,
// so the floor below the state may read it too.

#include <filesystem>
#include <functional>
#include <string_view>

namespace orvek {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr const char* kSettingsTempName = "settings.json.tmp";
inline constexpr const char* kWindowJobsFileName = "window-jobs.json";
inline constexpr const char* kResultsFolderName = "results";
inline constexpr const char* kModelsFolderName = "models";
inline constexpr const char* kAnalyticsFileName = "analytics.json";

// The folder the editor panels share with the program, and its files.
inline constexpr const char* kJobsFolderName = "jobs";
inline constexpr const char* kPanelStyleFileName = "style.json";
inline constexpr const char* kPanelStyleTempName = "style.json.tmp";
inline constexpr const char* kPanelStatusFileName = "app.json";
inline constexpr const char* kPanelStatusTempName = "app.json.tmp";

inline constexpr std::string_view kDataFolderMoved =
    "The data folder of Orvek Lumetra was moved or deleted while it was running. Start it again.";

// Remembers the locked folder: its path and the descriptor that holds the
// lock (kept open by the caller for the life of the process).
void own_data_folder(const std::filesystem::path& path, int fd);

// Whether the path still names the locked folder (device and inode of a stat
// of the path against an fstat of the descriptor). True when no folder was
// locked (tests, tools). The first call that finds it gone runs the handler.
bool check_data_folder();

// Set for good once check_data_folder found the folder gone; cheap, for
// every writer of the data folder.
bool data_folder_lost();

// What to do once, on the thread that found the folder gone.
void on_data_folder_lost(std::function<void()> handler);

}  // namespace orvek
