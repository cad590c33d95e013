#include "app/shell/dispatcher.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "base/json_record.h"
#include "base/thread.h"

namespace orvek {
namespace {

using T = ArgType;

// The payload as parsed once: the bridge's tree, one parsed here from the
// text, or why the text is not JSON.
struct Payload {
  bool bytes = false;
  json::Value* tree = nullptr;  // set when there are parsed arguments
  std::optional<json::Value> parsed;  // the tree when it was parsed here
  std::string parse_error;

  Payload() = default;
  Payload(const Payload&) = delete;  // `tree` may point into `parsed`
  Payload& operator=(const Payload&) = delete;

  json::Value* find(std::string_view key) {
    if (tree == nullptr || tree->kind() != json::Kind::Object) return nullptr;
    return const_cast<json::Value*>(tree->find(key));
  }
};

void read_payload(platform::Call& call, Payload& p) {
  if (call.has_bytes()) {
    p.bytes = true;
    return;
  }
  if (json::Value* tree = call.tree()) {
    p.tree = tree;
    return;
  }
  // Argument errors name no position, so the tree needs no offsets; a text
  // that does not parse is read again for its placed error.
  json::ParseOptions quick;
  quick.offsets = false;
  auto parsed = json::parse(call.json(), quick);
  if (parsed.ok()) {
    p.parsed = std::move(parsed).value();
    p.tree = &*p.parsed;
  } else {
    p.parse_error = json::parse(call.json()).error().text();
  }
}

// The tree is the call's own and each key is read once, so its strings move.
template <class V>
std::optional<std::string> read_as(json::Value& v, ArgValue& out) {
  auto r = json::read_taking<V>(v);
  if (!r.ok()) return r.error().message;
  out = std::move(r).value();
  return std::nullopt;
}

std::optional<std::string> convert(ArgType type, json::Value& v, ArgValue& out) {
  switch (type) {
    case T::Text: return read_as<std::string>(v, out);
    case T::Bool: return read_as<bool>(v, out);
    case T::Number: return read_as<double>(v, out);
    case T::U32: return read_as<std::uint32_t>(v, out);
    case T::Words: return read_as<std::vector<Word>>(v, out);
    case T::Cues: return read_as<std::vector<Cue>>(v, out);
    case T::Speakers: return read_as<std::vector<Speaker>>(v, out);
    case T::Translations: return read_as<std::map<std::string, std::vector<Cue>>>(v, out);
    case T::Value: out = std::move(v); return std::nullopt;
    case T::None: break;
  }
  return "no reader for this argument";
}

void send(platform::Reply& reply, Outcome outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Json: reply.value(std::move(outcome.data)); break;
    case Outcome::Kind::Null: reply.value("null"); break;
    case Outcome::Kind::Bytes: reply.bytes(std::move(outcome.data)); break;
    case Outcome::Kind::Error: reply.error(std::move(outcome.data)); break;
  }
}

// Extraction, the handler and the reply, with every throw turned into an
// error reply here: a throw must neither leave a call unanswered nor end a thread.
void run_call(const CommandRow& row, platform::Call& call, std::shared_ptr<AppState> managed,
              std::shared_ptr<AppHandle> app) {
  Outcome outcome;
  try {
    auto inv = extract_arguments(row, call, std::move(managed), std::move(app));
    outcome = inv.ok() ? row.handler(*inv) : Outcome::error(inv.error());
  } catch (const std::exception& e) {
    outcome = Outcome::error(std::string(row.name) + " failed: " + e.what());
  } catch (...) {
    outcome = Outcome::error(std::string(row.name) + " failed");
  }
  send(call.reply, std::move(outcome));
}

}  // namespace

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case T::None: return "none";
    case T::Text: return "text";
    case T::Bool: return "boolean";
    case T::Number: return "number";
    case T::U32: return "u32";
    case T::Words: return "words";
    case T::Cues: return "cues";
    case T::Speakers: return "speakers";
    case T::Translations: return "translations";
    case T::Value: return "value";
  }
  return "none";
}

std::string no_state_text(std::string_view command) {
  return "no application state is managed yet for field `st` of command `" + std::string(command) + "`";
}

AppState& Invocation::state() const {
  if (!st) throw std::logic_error("command " + command + " does not take the state");
  return *st;
}

AppHandle& Invocation::application() const {
  if (!app) throw std::logic_error("no window for command " + command);
  return *app;
}

Result<Invocation, std::string> extract_arguments(const CommandRow& row, platform::Call& call,
                                                  std::shared_ptr<AppState> managed,
                                                  std::shared_ptr<AppHandle> app) {
  Invocation inv;
  inv.command = std::string(row.name);
  Payload payload;  // read at the first JSON argument
  bool payload_read = false;
  for (const ArgSpec& want : row.args) {
    switch (want.kind) {
      case ArgKind::State:
        if (!managed) return fail(no_state_text(row.name));
        inv.st = managed;
        continue;
      case ArgKind::App:
        inv.app = app;
        continue;
      case ArgKind::Json: break;
    }
    if (!payload_read) {
      read_payload(call, payload);
      payload_read = true;
    }
    const std::string command(row.name);
    const std::string key(want.key);
    if (payload.bytes) {
      return fail(invalid_args_text(
          key, command, "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload"));
    }
    if (payload.tree == nullptr) return fail(invalid_args_text(key, command, payload.parse_error));
    json::Value* v = payload.find(want.key);
    ArgValue value;
    if (v == nullptr || (want.optional && v->is_null())) {
      if (!want.optional) {
        return fail(invalid_args_text(key, command, "command " + command + " missing required key " + key));
      }
    } else if (auto problem = convert(want.type, *v, value)) {
      return fail(invalid_args_text(key, command, *problem));
    }
    inv.values.emplace_back(want.key, std::move(value));
  }
  return inv;
}

void Dispatcher::attach(std::shared_ptr<AppHandle> app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

void Dispatcher::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  managed_ = std::move(state);
}

std::shared_ptr<AppState> Dispatcher::managed() const {
  std::lock_guard lock(mutex_);
  return managed_;
}

std::shared_ptr<AppHandle> Dispatcher::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

CommandRow* Dispatcher::row(std::string_view name) {
  for (auto& r : table_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool Dispatcher::handle(platform::Call& call) { return dispatch_command(*this, call); }

bool dispatch_command(Dispatcher& dispatcher, platform::Call& call) {
  const CommandRow* row = dispatcher.row(call.name);
  if (row == nullptr) return false;
  if (row->runs == Runs::MainThread) {
    run_call(*row, call, dispatcher.managed(), dispatcher.app());
    return true;
  }
  // A thread per call: a long wait (a sign-in waits for minutes) must not
  // hold back the calls behind it. The table lives with the dispatcher.
  auto owner = dispatcher.shared_from_this();
  auto moved = std::make_shared<platform::Call>(std::move(call));
  auto started = start_thread(
      [owner, row, moved] { run_call(*row, *moved, owner->managed(), owner->app()); },
      ThreadOptions{.detached = true});
  if (!started.ok()) moved->reply.error(started.error());
  return true;
}

}  // namespace orvek
