/*
 * Accepts posted event batches that carry the expected key, and reads them back for tests. Nothing
 * is stored here: the three readers parse the cloud's recorded requests anew on each call, each
 * building on the one before, from bodies to events to names.
 */
#include "tests/fakes/fake_ingestion.h"

#include <utility>

namespace orvek::testing {

FakeIngestion::FakeIngestion(std::string key, FakeCloud::Options options)
    : key_(std::move(key)), cloud_(std::move(options)) {
  cloud_.on("POST", kBatchPath, [this](const RecordedRequest& request) {
    auto body = json::parse(request.body);
    // find() is reached only on a parsed object, so bad JSON and other kinds end in the same 401
    // as a wrong key.
    const json::Value* key = body.ok() && body->kind() == json::Kind::Object ? body->find("api_key") : nullptr;
    if (key == nullptr || key->kind() != json::Kind::String || key->as_string() != key_) {
      return Reply::json(401, R"({"error":"invalid api key"})");
    }
    return Reply::json(200, R"({"status":1})");
  });
}

std::vector<json::Value> FakeIngestion::batches() const {
  std::vector<json::Value> out;
  for (const RecordedRequest& r : cloud_.requests()) {
    // The key is not checked here, so bodies answered with 401 are listed too.
    if (r.method != "POST" || r.path != kBatchPath) continue;
    auto body = json::parse(r.body);
    out.push_back(body.ok() ? std::move(*body) : json::Value::null());
  }
  return out;
}

std::vector<json::Value> FakeIngestion::events() const {
  std::vector<json::Value> out;
  for (const json::Value& b : batches()) {
    const json::Value* items = b.kind() == json::Kind::Object ? b.find("batch") : nullptr;
    if (items == nullptr || items->kind() != json::Kind::Array) continue;
    for (const json::Value& e : items->items()) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FakeIngestion::event_names() const {
  std::vector<std::string> out;
  for (const json::Value& e : events()) {
    const json::Value* name = e.kind() == json::Kind::Object ? e.find("event") : nullptr;
    // An empty string stands in for a missing or non-string name, so the indexes match those of
    // events().
    out.push_back(name != nullptr && name->kind() == json::Kind::String ? name->as_string() : std::string());
  }
  return out;
}

}  // namespace orvek::testing
