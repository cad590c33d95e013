/*
 * Packs the answers to the page's calls into JSON envelopes and unpacks the page's messages into
 * calls. The value, bytes and error methods build an envelope and pass it to answer, where one
 * atomic flag lets a single answer out. A reply that is destroyed or overwritten while pending
 * first sends an error naming its command.
 */
#include "platform/bridge.h"

#include <atomic>

#include "base/base64.h"
#include "base/json.h"

namespace orvek::platform {

struct Reply::State {
  std::string command;
  Send send;
  std::atomic<bool> answered{false};
};

Reply::Reply(std::string command, Send send) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->send = std::move(send);
}

Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // The reply being overwritten still owes its answer, so that is settled before its state is
    // replaced.
    if (pending()) error("Command " + state_->command + " ended without a reply");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (pending()) error("Command " + state_->command + " ended without a reply");
}

// A default-constructed or moved-from reply has no state and is not pending, so its destructor
// sends nothing.
bool Reply::pending() const { return state_ && !state_->answered.load(); }

void Reply::answer(std::string envelope) {
  // The exchange tests and sets the flag in one step, so of two threads answering at once only one
  // reaches send.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->send) state_->send(std::move(envelope));
}

void Reply::value(std::string json) { answer(value_envelope(json)); }
void Reply::bytes(std::string data) { answer(bytes_envelope(data)); }
void Reply::error(std::string text) { answer(error_envelope(text)); }

std::string Reply::value_envelope(const std::string& json) {
  std::string out = "{\"ok\":true,\"value\":";
  // The text goes in unescaped, so it must already be valid JSON.
  out += json.empty() ? "null" : json;
  out += '}';
  return out;
}

std::string Reply::bytes_envelope(const std::string& data) {
  return "{\"ok\":true,\"bytes\":\"" + base64_encode(data) + "\"}";
}

std::string Reply::error_envelope(const std::string& text) {
  std::string out = "{\"ok\":false,\"error\":";
  json::append_string_literal(out, text);
  out += '}';
  return out;
}

std::string Call::json() const {
  if (const json::Value* parsed = tree()) {
    json::Writer w;
    w.value(*parsed);
    return w.take();
  }
  // Not for a bytes payload: std::get would throw std::bad_variant_access.
  return std::get<std::string>(payload);
}

Result<BridgeMessage, std::string> read_bridge_message(std::string_view text) {
  // Its failures name no position: the tree needs no offsets.
  json::ParseOptions quick;
  quick.offsets = false;
  auto parsed = json::parse(text, quick);
  const json::Value* kind = parsed.ok() ? parsed->find("kind") : nullptr;
  const json::Value* name = parsed.ok() ? parsed->find("name") : nullptr;
  if (kind == nullptr || name == nullptr || kind->kind() != json::Kind::String ||
      name->kind() != json::Kind::String) {
    return fail(std::string("invalid bridge message"));
  }
  BridgeMessage message;
  message.operation = kind->as_string() == "op";
  message.call.name = name->as_string();
  // A "bytes" string wins over "args" when a message has both; "bytes" of another type is ignored.
  if (const json::Value* b = parsed->find("bytes"); b != nullptr && b->kind() == json::Kind::String) {
    auto decoded = base64_decode(b->as_string());
    if (!decoded) return fail("invalid bytes in the call of " + message.call.name);
    message.call.payload = Bytes{std::move(*decoded)};
    return message;
  }
  for (json::Member& m : parsed->members()) {
    if (m.key != "args") continue;  // the first "args" counts, as with find
    message.call.payload = std::move(m.value);
    return message;
  }
  message.call.payload = json::Value::empty_object();
  return message;
}

}  // namespace orvek::platform
