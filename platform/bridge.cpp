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
    if (pending()) error("Command " + state_->command + " ended without a reply");
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (pending()) error("Command " + state_->command + " ended without a reply");
}

bool Reply::pending() const { return state_ && !state_->answered.load(); }

void Reply::answer(std::string envelope) {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->send) state_->send(std::move(envelope));
}

void Reply::value(std::string json) { answer(value_envelope(json)); }
void Reply::bytes(std::string data) { answer(bytes_envelope(data)); }
void Reply::error(std::string text) { answer(error_envelope(text)); }

std::string Reply::value_envelope(const std::string& json) {
  std::string out = "{\"ok\":true,\"value\":";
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

}  // namespace orvek::platform
