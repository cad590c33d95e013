#pragma once
// The commands whose bodies live beside the dispatcher, the close guard and
// the quit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/account/session.h"
#include "app/lib/app_handle.h"
#include "app/lib/build_info.h"
#include "app/lib/state.h"
#include "base/json_record.h"
#include "base/result.h"
#include "engine/cues.h"

namespace orvek {

struct AppInfo {
  std::string version = std::string(app_version());
  std::optional<ServiceInfo> service;
  bool has_api_key = false;
  std::optional<AccountInfo> account;
  bool offline_engine = false;
};

// Stores `length` as the caption length, writes settings.json and builds the
// cues, all under the settings lock. An unknown length changes nothing; a
// failed write keeps the new length in memory and builds nothing.
Result<std::vector<Cue>, std::string> regroup(AppState& st, const std::vector<Word>& words,
                                              const std::string& length);

AppInfo app_info(AppState& st);
Settings get_settings(AppState& st);
void cancel_download(AppState& st);
void cancel_translate(AppState& st);

// Confirms the quit and ends the loop with 0.
void quit_app(AppHandle& app, AppState& st);

// Running entries not yet started on the cloud service.
std::size_t count_unfinished(const std::vector<Entry>& jobs);

// The window's close hook. A close is held back only while a live page can
// answer: first the page flushes its pending edits (at most `flush_timeout`),
// then unfinished jobs ask the page to confirm and none ends the loop.
class CloseGuard : public std::enable_shared_from_this<CloseGuard> {
 public:
  CloseGuard(std::function<std::shared_ptr<AppState>()> managed, std::shared_ptr<AppHandle> app,
             std::chrono::milliseconds flush_timeout = std::chrono::seconds(2))
      : managed_(std::move(managed)), app_(std::move(app)), flush_timeout_(flush_timeout) {}

  // Main thread. True holds the close back.
  bool on_close_requested();

 private:
  void after_flush(const std::shared_ptr<AppState>& st);

  std::function<std::shared_ptr<AppState>()> managed_;
  std::shared_ptr<AppHandle> app_;
  std::chrono::milliseconds flush_timeout_;
  bool flushing_ = false;
};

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
