#pragma once
// Cutting long 16 kHz audio at quiet points: pieces for short-file requests and
// the overlapping parts of a long run.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/run_interfaces.h"
#include "engine/run_records.h"

namespace orvek {

// Sample indices [start, end) of one piece.
struct Piece {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  bool operator==(const Piece&) const = default;
};

// Consecutive pieces of about `target_seconds`, each cut in the middle of the
// quietest 800-sample window within `window_seconds` of the target. The pieces
// cover the samples in order; empty samples give the one piece (0, 0).
// Meant for 0.025 s <= window <= target; other values still give valid pieces.
std::vector<Piece> plan_chunks(std::span<const float> samples, double target_seconds,
                               double window_seconds);

// The part plan of a long run in a fresh record: parts of at most
// `max_part_seconds` (the backend's limit), each after the first starting up to
// 90 s before its cut, with an empty job and no words per part.
RunRecord plan_chunk_spans(std::span<const float> samples, const std::vector<Segment>& segments,
                           double seconds, double max_part_seconds);
// The same with the limit asked of the backend once.
RunRecord plan_chunk_spans(std::span<const float> samples, const std::vector<Segment>& segments,
                           double seconds, const LongFileJobs& jobs);

}  // namespace orvek
