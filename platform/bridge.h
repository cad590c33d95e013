#pragma once
// Commands from the page: a call with its name, its payload and the one
// reply it is owed.

#include <functional>
#include <memory>
#include <string>
#include <variant>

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
  std::variant<std::string, Bytes> payload;  // JSON text (an object) or bytes
  Reply reply;

  bool has_bytes() const { return std::holds_alternative<Bytes>(payload); }
  const std::string& json() const { return std::get<std::string>(payload); }
  const std::string& bytes() const { return std::get<Bytes>(payload).data; }
};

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
