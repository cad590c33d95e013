#pragma once
// The engine's error type: what went wrong, and the text the user sees.

#include <string>
#include <utility>

#include "base/result.h"

namespace orvek {

class EngineError {
 public:
  enum class Kind {
    CannotOpen,
    UnreadableAudio,
    NoAudioTrack,
    TranscriptionFailed,
    Cancelled,
    LongFileJobsUnavailable,
    Message,
  };

  static EngineError cannot_open(std::string path, std::string io_error) {
    return EngineError(Kind::CannotOpen, std::move(path), std::move(io_error));
  }
  static EngineError unreadable_audio(std::string path, std::string message) {
    return EngineError(Kind::UnreadableAudio, std::move(path), std::move(message));
  }
  static EngineError no_audio_track(std::string path) {
    return EngineError(Kind::NoAudioTrack, std::move(path), {});
  }
  static EngineError transcription_failed(std::string message) {
    return EngineError(Kind::TranscriptionFailed, {}, std::move(message));
  }
  static EngineError cancelled() { return EngineError(Kind::Cancelled, {}, {}); }
  static EngineError long_file_jobs_unavailable(std::string message) {
    return EngineError(Kind::LongFileJobsUnavailable, {}, std::move(message));
  }
  static EngineError message(std::string text) {
    return EngineError(Kind::Message, {}, std::move(text));
  }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // The file path of CannotOpen, UnreadableAudio and NoAudioTrack; empty otherwise.
  const std::string& path() const { return path_; }
  // The message (or I/O error text) without the variant's wording.
  const std::string& detail() const { return detail_; }
  // The user-visible text.
  std::string display() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string path_;
  std::string detail_;
};

template <class T>
using EngineResult = Result<T, EngineError>;

}  // namespace orvek
