#pragma once
// Shared by the settings tests: readable failure output for records.

#include <ostream>

#include "app/analytics/analytics_test_hooks.h"
#include "app/state/settings.h"
#include "base/json_record.h"

// In the records' own namespace, where gtest finds PrintTo by argument.
namespace orvek {

inline void PrintTo(const Settings& s, std::ostream* os) { *os << json::to_compact(s); }
inline void PrintTo(const Style& s, std::ostream* os) { *os << debug_text(s); }
inline void PrintTo(const AnalyticsEvent& e, std::ostream* os) {
  json::Writer w;
  w.value(e.properties);
  *os << e.event << " " << w.str();
}

}  // namespace orvek
