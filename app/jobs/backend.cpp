/*
 * Turns the current settings into a cloud transcription backend and announces finished service
 * jobs. choose_backend copies the settings, adds credentials, model and speaker choice to a
 * config, and hands it to make_job_cloud_client, which uses a replaceable maker guarded by a
 * mutex. Failures come back as text for the job to show.
 */
#include "app/jobs/backend.h"

#include <mutex>
#include <utility>

#include "app/account/refresh.h"
#include "app/jobs/backend_test_hooks.h"
#include "app/jobs/events.h"
#include "engine/backend/cloud.h"

namespace orvek {

namespace {

std::mutex g_maker_lock;
CloudClientMaker g_maker;  // empty: make_cloud_client

}  // namespace

EngineResult<CloudClient> make_job_cloud_client(CloudConfig config) {
  // The maker is copied so that it runs without the lock; jobs can then create clients at the same
  // time.
  CloudClientMaker maker;
  {
    std::lock_guard lock(g_maker_lock);
    maker = g_maker;
  }
  if (maker) return maker(std::move(config));
  return make_cloud_client(std::move(config));
}

void set_cloud_client_maker(CloudClientMaker maker) {
  std::lock_guard lock(g_maker_lock);
  g_maker = std::move(maker);
}

Result<std::unique_ptr<TranscriptionBackend>, std::string> choose_backend(const AppState& st) {
  const Settings settings = st.current_settings.copy();
  if (settings.mode == TranscriptionMode::Local) return fail(std::string(kNoOfflineEngine));
  // Speaker labels take effect only with the "turbo" backend; with another one the setting is
  // ignored.
  const bool speakers = settings.speaker_labels && settings.cloud_backend == "turbo";
  auto config = cloud_credentials(st, settings);
  if (!config.ok()) return fail(std::move(config).error());
  config->model = settings.cloud_backend;
  config->speakers = speakers;
  auto client = make_job_cloud_client(std::move(*config));
  if (!client.ok()) return fail(client.error().display());
  return std::unique_ptr<TranscriptionBackend>(std::make_unique<CloudClient>(std::move(*client)));
}

std::filesystem::path cloud_jobs_dir(const AppState& st) {
  // "/data/models" gives "/data/cloud-jobs", while a bare "models" has no parent and gives
  // "models/cloud-jobs".
  const std::filesystem::path parent = st.models_dir.parent_path();
  return (parent.empty() ? st.models_dir : parent) / "cloud-jobs";
}

Result<std::unique_ptr<TranscriptionBackend>, std::string> service_backend_provider(
    const std::shared_ptr<AppState>& st) {
  return choose_backend(*st);
}

void notify_job_finished(JobsHost& host, AppState& st, const JobView& view, std::chrono::nanoseconds elapsed) {
  // duration_cast drops the fraction, so 59.9 seconds counts as 59 and stays silent, while exactly
  // 60 notifies.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kNotifyAfter) return;
  const std::string name =
      view.label ? "\u201C" + *view.label + "\u201D" : std::string(kUnnamedServiceJob);
  if (view.state == JobState::Done) {
    notify_desktop(host, st, "Captions ready",
                   name + ": back in your editor, " + std::to_string(view.caption_count) + " captions");
  } else if (view.state == JobState::Failed) {
    notify_desktop(host, st, "Captions stopped", name + ": " + view.error.value_or(""));
  }
}

void notify_job_finished(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& st,
                         const JobView& view, std::chrono::nanoseconds elapsed) {
  notify_job_finished(*jobs_host(app), *st, view, elapsed);
}

}  // namespace orvek
