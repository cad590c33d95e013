/*
 * Turns an EngineError into the text shown to the user, wrapping the stored path and detail in
 * wording chosen by the error's kind.
 */
#include "engine/engine_error.h"

namespace orvek {

std::string EngineError::display() const {
  switch (kind_) {
    case Kind::CannotOpen:
      return "cannot open " + path_ + ": " + detail_;
    case Kind::UnreadableAudio:
      return "unsupported or unreadable audio in " + path_ + ": " + detail_;
    case Kind::NoAudioTrack:
      return "no audio track in " + path_;
    case Kind::TranscriptionFailed:
      return "transcription failed: " + detail_;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::LongFileJobsUnavailable:
      return "long-file jobs are not available: " + detail_;
    case Kind::Message:
      return detail_;
  }
  // Reached only when kind_ matches none of the enumerators, since each case above returns.
  return detail_;
}

}  // namespace orvek
