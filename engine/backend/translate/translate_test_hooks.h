#pragma once
// For tests only: a translation run whose pacer reads a given clock, so
// pacing and back-off run in virtual time. Production code never includes
// this header.

#include "engine/backend/translate/translate.h"

namespace orvek {

EngineResult<std::vector<Cue>> translate_cues_with_clock(const CloudClient& client,
                                                         const std::vector<Cue>& cues,
                                                         std::string_view source,
                                                         std::string_view target,
                                                         std::uint64_t max_line_chars,
                                                         const TranslateProgress& progress,
                                                         const CancelFlag& cancel,
                                                         TranslateClock clock);

}  // namespace orvek
