#pragma once
// Commands from the page: a call with its name, its payload and the one
// reply it is owed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace orvek::platform {

// Raw bytes, as opposed to JSON text.
struct Bytes {
  std::string data;
};

// Owed answer to one call. Move-only; answers once from any thread (a second
// answer is ignored) and answers an error when destroyed unanswered.
class Reply {
 public:
  // What the bridge does with an answer: a JSON envelope for the page.
  using Send = std::function<void(std::string envelope)>;

  Reply() = default;
  Reply(std::string command, Send send);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void value(std::string json);    // a JSON text, sent as it is
  void bytes(std::string data);    // the page gets an ArrayBuffer
  void error(std::string text);    // the page's call fails with exactly this text
  bool pending() const;

  // The envelopes, also used by the page harness's native stand-in.
  static std::string value_envelope(const std::string& json);
  static std::string bytes_envelope(const std::string& data);
  static std::string error_envelope(const std::string& text);

 private:
  struct State;
  void answer(std::string envelope);
  std::shared_ptr<State> state_;
};

struct Call {
  std::string name;
  // JSON text (an object), bytes, or the arguments as the bridge parsed them
  // from the page's message (read as they are, never parsed again).
  std::variant<std::string, Bytes, json::Value> payload;
  Reply reply;

  bool has_bytes() const { return std::holds_alternative<Bytes>(payload); }
  // The parsed arguments, or null when the payload is text or bytes.
  const json::Value* tree() const { return std::get_if<json::Value>(&payload); }
  json::Value* tree() { return std::get_if<json::Value>(&payload); }
  // The arguments as JSON text: the text given, or the tree written out.
  std::string json() const;
  const std::string& bytes() const { return std::get<Bytes>(payload).data; }
};

// One message from the page: {"kind": "command" | "op", "name", "args" | "bytes"}.
struct BridgeMessage {
  bool operation = false;  // kind "op"
  Call call;               // name and payload; the reply is the caller's to set
};

// Reads the page's message text in one parse: the arguments stay the parsed
// tree ({} when absent), base64 bytes are decoded. The error is the text the
// page's call fails with.
Result<BridgeMessage, std::string> read_bridge_message(std::string_view text);

// Receives every command on the window's main thread. Returns false for a
// name it does not handle (the bridge answers "Command {} not found");
// otherwise it owns the reply, which it may move to another thread.
class CommandSink {
 public:
  virtual ~CommandSink() = default;
  virtual bool handle(Call& call) = 0;
};

// A framework operation ("dialog.open", "opener.open_url", ...): the JSON
// arguments and the reply.
using Operation = std::function<void(const std::string& args, Reply reply)>;

}  // namespace orvek::platform
