#pragma once
// The window's command mechanism: a table row's shape, and the sink that reads
// each call's arguments, runs the handler on the main thread or on a thread
// of its own, and answers once. The rows themselves are in command_table.h.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/state/job_results.h"
#include "app/state/state.h"
#include "app/window/app_handle.h"
#include "base/json.h"
#include "engine/cues.h"
#include "platform/bridge.h"

namespace orvek {

enum class ArgKind : std::uint8_t { State, App, Json };
enum class ArgType : std::uint8_t { None, Text, Bool, Number, U32, Words, Cues, Speakers, Translations, Value };
enum class Runs : std::uint8_t { MainThread, Task };

struct ArgSpec {
  ArgKind kind = ArgKind::Json;
  std::string_view key;  // "st" for the state; empty for the application
  ArgType type = ArgType::None;
  bool optional = false;
};

// "text", "boolean", "number", "u32", "words", "cues", "speakers",
// "translations", "value"
std::string_view arg_type_name(ArgType type);

using ArgValue = std::variant<std::monostate, std::string, bool, double, std::uint32_t, std::vector<Word>,
                              std::vector<Cue>, std::vector<Speaker>, std::map<std::string, std::vector<Cue>>,
                              json::Value>;

// One call's extracted arguments.
struct Invocation {
  std::string command;
  std::shared_ptr<AppState> st;    // set when the row takes the state
  std::shared_ptr<AppHandle> app;  // set when the row takes the application
  std::vector<std::pair<std::string_view, ArgValue>> values;  // JSON arguments in order; absent: monostate

  AppState& state() const;
  AppHandle& application() const;
  // A declared argument's value; null when an optional one is absent.
  template <class T>
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : values) {
      if (k == key) return std::get_if<T>(&v);
    }
    return nullptr;
  }
  // A required argument (extraction guarantees it).
  template <class T>
  const T& get(std::string_view key) const {
    const T* v = find<T>(key);
    if (v == nullptr) throw std::logic_error("command " + command + " has no argument " + std::string(key));
    return *v;
  }
};

struct Outcome {
  enum class Kind : std::uint8_t { Json, Null, Bytes, Error };
  Kind kind = Kind::Null;
  std::string data;

  static Outcome json(std::string text) { return {Kind::Json, std::move(text)}; }
  static Outcome null() { return {Kind::Null, {}}; }
  static Outcome bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
  static Outcome error(std::string text) { return {Kind::Error, std::move(text)}; }
  static Outcome from(const Status<std::string>& status) {
    return status.ok() ? null() : error(status.error());
  }
};

using Handler = std::function<Outcome(Invocation&)>;

struct CommandRow {
  std::string_view name;
  Runs runs = Runs::MainThread;
  std::vector<ArgSpec> args;
  Handler handler;
};

// The reply of a command whose argument is missing or cannot be read:
// "invalid args `{key}` for command `{command}`: {detail}"
inline std::string invalid_args_text(std::string_view key, std::string_view command,
                                     std::string_view detail) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += detail;
  return s;
}

// The reply when a row takes the state and none is managed yet.
std::string no_state_text(std::string_view command);

// Reads the row's arguments from the payload: the bridge's parsed tree as it
// is, or JSON text parsed here. The first failure is the text to answer, and
// nothing after it is looked at. The call's tree is read once: its strings
// move into the arguments and are left empty in it.
Result<Invocation, std::string> extract_arguments(const CommandRow& row, platform::Call& call,
                                                  std::shared_ptr<AppState> managed,
                                                  std::shared_ptr<AppHandle> app);

// The window's command sink over a table.
class Dispatcher final : public platform::CommandSink, public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(std::vector<CommandRow> table) : table_(std::move(table)) {}

  // The application handle, once the window exists; the managed state once setup made it.
  void attach(std::shared_ptr<AppHandle> app);
  void manage(std::shared_ptr<AppState> state);
  std::shared_ptr<AppState> managed() const;
  std::shared_ptr<AppHandle> app() const;

  const std::vector<CommandRow>& table() const { return table_; }
  CommandRow* row(std::string_view name);

  bool handle(platform::Call& call) override;

 private:
  std::vector<CommandRow> table_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> managed_;
  std::shared_ptr<AppHandle> app_;
};

// Exact name match; false (unanswered) for an unknown name. Synchronous rows
// run here; task rows move the call to a detached thread and return at once.
bool dispatch_command(Dispatcher& dispatcher, platform::Call& call);

}  // namespace orvek
