#pragma once
// The names of the files and folders in the data folder, in one place. Names
// only, so the floor below the state may read them too.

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

}  // namespace orvek
