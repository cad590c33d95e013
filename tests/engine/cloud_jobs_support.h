#pragma once
// Shared by the long-file job tests: a few minutes of real speech made once
// per test program by espeak-ng and sox, the fake service with its job
// routes, and one part's request with its saves and reports recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "engine/audio.h"
#include "engine/backend/jobs/jobs.h"
#include "tests/engine/audio_support.h"
#include "tests/engine/cloud_test_util.h"
#include "tests/fakes/fake_backend.h"
#include "tests/fakes/fake_cloud_jobs.h"

namespace orvek::jobs_test {

using namespace std::chrono_literals;
using testing::TempDir;

// About 204 s of espeak-ng speech (a 25 s paragraph said eight times) as a
// 22.05 kHz WAV, which is larger than its 16 kHz WAV and so goes up as one,
// and as FLAC, which is smaller and goes up unchanged.
class LongSpeech {
 public:
  static const LongSpeech& get() {
    static const LongSpeech speech;
    return speech;
  }
  bool ready() const { return !samples.empty(); }

  std::filesystem::path wav;
  std::filesystem::path flac;
  std::vector<float> samples;  // the WAV decoded to 16 kHz, as a run sees it

  ~LongSpeech() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  LongSpeech() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvek-speech-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    wav = dir_ / "speech.wav";
    flac = dir_ / "speech.flac";
    const std::string d = "'" + dir_.string() + "/";
    const std::string command =
        "espeak-ng -w " + d + "para.wav' \"Every caption starts with careful listening to the speaker and the "
        "room. The editor checks each line twice, then exports the file for the video. Speakers change from one "
        "scene to the next, and the captions follow them closely. Long recordings are cut into parts at quiet "
        "points, and each part travels to the service on its own. When a part is ready, its words come back "
        "with their timing, and the captions are built again from the words.\" && sox -D " + d + "para.wav' -b 16 " +
        d + "speech.wav' pad 0 0.7 repeat 7 && sox -D " + d + "speech.wav' " + d + "speech.flac'";
    if (std::system(command.c_str()) != 0) return;
    const std::atomic<bool> never(false);
    auto decoded = decode_media(wav, SourceRange{}, never);
    if (decoded) samples = std::move(*decoded);
  }

  std::filesystem::path dir_;
};

inline const LongSpeech& speech() {
  const LongSpeech& s = LongSpeech::get();
  EXPECT_TRUE(s.ready()) << "espeak-ng or sox did not make the speech";
  return s;
}

inline CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The bytes of the WAV a job writes for these samples.
inline std::string wav_text(std::span<const float> samples) {
  const std::vector<std::uint8_t> bytes = wav_bytes(samples);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the fake hears in the WAV a job writes for these samples.
inline std::vector<Word> heard(std::span<const float> samples) { return testing::listen(testing::wav_samples(wav_text(samples))); }

// One part's request: its uploads folder, every save and every report.
class PartRun {
 public:
  explicit PartRun(std::optional<std::span<const float>> audio = std::nullopt) : audio_(audio) {}

  PartRequest request() {
    PartRequest r;
    r.uploads_dir = dir.path() / "uploads";
    r.progress = log.fn();
    r.save_job = [this](const JobSave& job) {
      if (on_save) on_save(job);
      std::lock_guard lock(mutex_);
      saves_.push_back(job);
    };
    r.cancel = cancel;
    r.audio = audio_;
    r.media_file = media_file;
    return r;
  }

  std::vector<JobSave> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }

  TempDir dir;
  cloud_test::ProgressLog log;
  CancelFlag cancel = new_flag();
  std::optional<std::filesystem::path> media_file;
  std::function<void(const JobSave&)> on_save;  // runs first, at the moment of the save

 private:
  std::optional<std::span<const float>> audio_;
  mutable std::mutex mutex_;
  std::vector<JobSave> saves_;
};

// Small pieces, so that a few minutes of audio make many.
inline testing::FakeJobsOptions small_pieces(std::uint64_t part_bytes = 65536) {
  testing::FakeJobsOptions o;
  o.part_bytes = part_bytes;
  o.keep_uploads = true;
  o.queued_polls = 1;
  o.processing_polls = 3;
  return o;
}

// A fake service with job routes and a client aimed at it.
struct Service {
  explicit Service(testing::FakeJobsOptions options = small_pieces(), testing::FakeCloud::Options cloud_options = {})
      : fake(std::move(cloud_options)), jobs(fake, std::move(options)) {
    EXPECT_TRUE(fake.running()) << fake.start_error();
  }

  std::unique_ptr<CloudClient> client(std::chrono::nanoseconds wait_unit = 10ms) {
    return cloud_test::client_for(fake, cloud_test::key_config(fake), wait_unit);
  }

  std::vector<testing::RecordedRequest> requests(std::string_view method, std::string_view prefix = "") const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  testing::FakeCloud fake;  // first: the job routes let held requests go before the server stops
  testing::FakeCloudJobs jobs;
};

inline std::string piece_prefix(const std::string& id) { return "/api/v1/quorel/jobs/" + id + "/parts/"; }

}  // namespace orvek::jobs_test
