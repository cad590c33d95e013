#pragma once
// For tests only: a lower length limit for the preview, so that a short file
// made at test time stands for one too long to preview. Production code never
// includes this header.

#include <cstdint>
#include <optional>

namespace orvek {

// Empty: the real limit, kMaxPreviewSamples.
void set_preview_sample_limit(std::optional<std::uint64_t> samples);

}  // namespace orvek
