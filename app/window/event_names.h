#pragma once
// The events the window's page listens to: every emitter takes its name from
// here, and the contract file lists them for the page.

#include <array>
#include <string_view>

namespace orvek::events {

inline constexpr std::string_view kJobUpdate = "job-update";
inline constexpr std::string_view kJobDone = "job-done";
inline constexpr std::string_view kJobError = "job-error";
inline constexpr std::string_view kTranslateProgress = "translate-progress";
inline constexpr std::string_view kModelProgress = "model-progress";
inline constexpr std::string_view kModelDone = "model-done";
inline constexpr std::string_view kModelError = "model-error";
inline constexpr std::string_view kVideoProgress = "video-progress";
inline constexpr std::string_view kVideoDone = "video-done";
inline constexpr std::string_view kVideoError = "video-error";
inline constexpr std::string_view kVideoToolProgress = "video-tool-progress";
inline constexpr std::string_view kVideoToolDone = "video-tool-done";
inline constexpr std::string_view kConfirmClose = "confirm-close";  // payload: a JSON number

inline constexpr std::array<std::string_view, 13> kAll = {
    kJobUpdate,    kJobDone,      kJobError,          kTranslateProgress, kModelProgress,
    kModelDone,    kModelError,   kVideoProgress,     kVideoDone,         kVideoError,
    kVideoToolProgress, kVideoToolDone, kConfirmClose};

}  // namespace orvek::events
