#pragma once
// The analytics ingestion service: POST /batch/ with a JSON body holding the
// project key ("api_key") and the events ("batch"). A body without the
// expected key gets 401; otherwise the answer is 200. Other paths get the
// core's 404. Faults are the core's scripted replies on ("POST", "/batch/").

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/fakes/fake_cloud.h"

namespace orvek::testing {

inline constexpr std::string_view kBatchPath = "/batch/";

class FakeIngestion {
 public:
  explicit FakeIngestion(std::string key, FakeCloud::Options options = {});

  FakeCloud& cloud() { return cloud_; }
  const FakeCloud& cloud() const { return cloud_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string host() const { return cloud_.local_url(); }

  // Every POST /batch/ body, parsed, in arrival order (null for a body that
  // is not JSON).
  std::vector<json::Value> batches() const;
  // The "batch" items of every batch, in arrival order.
  std::vector<json::Value> events() const;
  // The "event" names of events().
  std::vector<std::string> event_names() const;

 private:
  std::string key_;
  FakeCloud cloud_;
};

}  // namespace orvek::testing
