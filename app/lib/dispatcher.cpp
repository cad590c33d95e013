/*
 * Turns a named call from the page into one handler run and its reply. command_table lists, for
 * each command, the arguments it takes, where it runs and its handler. dispatch_command finds the
 * row, then run_call reads the arguments into an Invocation, runs the handler and sends the
 * resulting Outcome. Rows marked MainThread finish before dispatch_command returns, while the
 * others run on a thread of their own. The state and the window handle are set after construction
 * and read from several threads, so a mutex guards them and callers get shared pointers.
 */
#include "app/lib/dispatcher.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "app/account/commands.h"
#include "app/fonts/fonts.h"
#include "app/jobs/host.h"
#include "app/jobs/preview.h"
#include "app/jobs/result_rows.h"
#include "app/jobs/transcribe.h"
#include "app/jobs/translate.h"
#include "app/jobs/worker.h"
#include "app/lib/command_args.h"
#include "app/lib/inline_commands.h"
#include "app/lib/integrations.h"
#include "app/lib/settings_commands.h"
#include "app/models.h"
#include "app/video/export.h"
#include "app/video/tool.h"
#include "base/json_record.h"
#include "base/thread.h"

namespace orvek {
namespace {

// State and App arguments come from the dispatcher, not from the payload, so extraction never
// looks at their key or type.
constexpr ArgSpec kSt{ArgKind::State, "st", ArgType::None, false};
constexpr ArgSpec kApp{ArgKind::App, "", ArgType::None, false};
constexpr ArgSpec arg(std::string_view key, ArgType type) { return {ArgKind::Json, key, type, false}; }
// The last field marks the argument optional: a missing key or a null then passes, and the handler
// has to cope with the absent value.
constexpr ArgSpec opt(std::string_view key, ArgType type) { return {ArgKind::Json, key, type, true}; }

using T = ArgType;

// For handlers whose result still has to be written as JSON; the error text goes to the page
// unchanged.
template <class V>
Outcome json_or_error(const Result<V, std::string>& r) {
  return r.ok() ? Outcome::json(json::to_compact(*r)) : Outcome::error(r.error());
}

// The payload as parsed once: an object's members, no keys, or why it is not JSON.
struct Payload {
  // When set, neither the tree nor parse_error is filled, so it has to be tested before them.
  bool bytes = false;
  std::optional<json::Value> tree;  // set when the text parsed
  std::string parse_error;

  // A payload that is not an object, such as [1], simply has no keys: a required argument is then
  // reported as missing and an optional one counts as left out.
  const json::Value* find(std::string_view key) const {
    if (!tree || tree->kind() != json::Kind::Object) return nullptr;
    return tree->find(key);
  }
};

Payload read_payload(const platform::Call& call) {
  Payload p;
  if (call.has_bytes()) {
    p.bytes = true;
    return p;
  }
  // Argument errors name no position, so the tree needs no offsets; a text
  // that does not parse is read again for its placed error.
  json::ParseOptions quick;
  quick.offsets = false;
  auto parsed = json::parse(call.json(), quick);
  if (parsed.ok()) {
    p.tree = std::move(parsed).value();
  } else {
    // Only a failing text pays for this second parse. The error is taken without a check, which
    // relies on the default options refusing whatever the quick parse refused.
    p.parse_error = json::parse(call.json()).error().text();
  }
  return p;
}

// The returned text is the problem, so nullopt means success. On failure `out` is left as it was,
// and only the message is passed on, without a position.
template <class V>
std::optional<std::string> read_as(const json::Value& v, ArgValue& out) {
  auto r = json::read<V>(v);
  if (!r.ok()) return r.error().message;
  out = std::move(r).value();
  return std::nullopt;
}

// Maps the type a row declares to the C++ type stored in `out`. That type has to be the one the
// handler later asks for with get or find, so a change here must be matched in the handlers.
std::optional<std::string> convert(ArgType type, const json::Value& v, ArgValue& out) {
  switch (type) {
    case T::Text: return read_as<std::string>(v, out);
    case T::Bool: return read_as<bool>(v, out);
    case T::Number: return read_as<double>(v, out);
    case T::U32: return read_as<std::uint32_t>(v, out);
    case T::Words: return read_as<std::vector<Word>>(v, out);
    case T::Cues: return read_as<std::vector<Cue>>(v, out);
    case T::Speakers: return read_as<std::vector<Speaker>>(v, out);
    case T::Translations: return read_as<std::map<std::string, std::vector<Cue>>>(v, out);
    // The value is copied unread, so checking its shape is left to the command, as with `style`
    // and `settings`.
    case T::Value: out = v; return std::nullopt;
    // A JSON argument declared with None ends in the error below on each call that supplies it.
    case T::None: break;
  }
  return "no reader for this argument";
}

// Moves the data out of the outcome, so the outcome is spent afterwards. Null is sent as the JSON
// text null.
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
    // The handler runs only when the whole argument list was read; otherwise the extraction error
    // is the reply and nothing has been changed.
    outcome = inv.ok() ? row.handler(*inv) : Outcome::error(inv.error());
  } catch (const std::exception& e) {
    // The command name is put in front: a save_settings call that throws "no analytics state" is
    // answered with "save_settings failed: no analytics state".
    outcome = Outcome::error(std::string(row.name) + " failed: " + e.what());
  } catch (...) {
    outcome = Outcome::error(std::string(row.name) + " failed");
  }
  // Success, refused arguments and both catch blocks meet here, which keeps the reply in one
  // place.
  send(call.reply, std::move(outcome));
}

}  // namespace

// The switch has no default label, so compilers that check enum switches can point out a type
// added without a name. The last return covers values outside the enum.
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

// A command gets the state only if its row lists kSt. Extraction has already refused a listed but
// unmanaged state, so this throw means the row and the handler disagree; run_call turns it into an
// error reply.
AppState& Invocation::state() const {
  if (!st) throw std::logic_error("command " + command + " does not take the state");
  return *st;
}

// Unlike the state, a missing window passes extraction, so the check happens here. Some handlers
// call this only for that check and discard the result.
AppHandle& Invocation::application() const {
  if (!app) throw std::logic_error("no window for command " + command);
  return *app;
}

// Reads the arguments in row order and stops at the first problem, so with several bad arguments
// the page hears about the one listed first.
Result<Invocation, std::string> extract_arguments(const CommandRow& row, const platform::Call& call,
                                                  std::shared_ptr<AppState> managed,
                                                  std::shared_ptr<AppHandle> app) {
  Invocation inv;
  inv.command = std::string(row.name);
  // A command that takes only the state or the window never has its payload parsed, so even a
  // malformed one does not fail it.
  std::optional<Payload> payload;  // parsed at the first JSON argument
  for (const ArgSpec& want : row.args) {
    switch (want.kind) {
      case ArgKind::State:
        // Reached when a command arrives before manage has supplied the state.
        if (!managed) return fail(no_state_text(row.name));
        inv.st = managed;
        continue;
      case ArgKind::App:
        // May be null; application() throws when a handler then needs the window.
        inv.app = app;
        continue;
      case ArgKind::Json: break;
    }
    if (!payload) payload = read_payload(call);
    const std::string command(row.name);
    const std::string key(want.key);
    // A bytes payload is refused only here, once a keyed value is wanted, because bytes have no
    // keys to look up.
    if (payload->bytes) {
      return fail(invalid_args_text(
          key, command, "command " + command + " expected a value for key " + key + " but the IPC call used a bytes payload"));
    }
    if (!payload->tree) return fail(invalid_args_text(key, command, payload->parse_error));
    const json::Value* v = payload->find(want.key);
    ArgValue value;
    // For an optional argument null equals absence: set_viewing with {"id":null} behaves as with
    // {}. A null for a required argument still goes to convert, where the reader for its type
    // decides.
    if (v == nullptr || (want.optional && v->is_null())) {
      if (!want.optional) {
        return fail(invalid_args_text(key, command, "command " + command + " missing required key " + key));
      }
    } else if (auto problem = convert(want.type, *v, value)) {
      return fail(invalid_args_text(key, command, *problem));
    }
    // An optional argument that was left out is stored too, with an empty value, so `values` holds
    // one entry per JSON argument in row order.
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

// Returns a copy of the pointer, so the caller can go on using the state after the lock is
// released, even if manage replaces it meanwhile.
std::shared_ptr<AppState> Dispatcher::managed() const {
  std::lock_guard lock(mutex_);
  return managed_;
}

std::shared_ptr<AppHandle> Dispatcher::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

// A linear search in which the first match wins. It takes no lock and returns a pointer into the
// table, which task threads keep using, so the table must not change once calls are being handled.
CommandRow* Dispatcher::row(std::string_view name) {
  for (auto& r : table_) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

bool Dispatcher::handle(platform::Call& call) { return dispatch_command(*this, call); }

bool dispatch_command(Dispatcher& dispatcher, platform::Call& call) {
  const CommandRow* row = dispatcher.row(call.name);
  // Nothing has been moved or answered yet, so the caller still holds a usable call and decides
  // what to do with an unknown name.
  if (row == nullptr) return false;
  if (row->runs == Runs::MainThread) {
    // Runs on the calling thread, so a slow handler in such a row delays whatever that thread
    // would do next.
    run_call(*row, call, dispatcher.managed(), dispatcher.app());
    return true;
  }
  // A thread per call: a long wait (a sign-in waits for minutes) must not
  // hold back the calls behind it. The table lives with the dispatcher.
  auto owner = dispatcher.shared_from_this();
  // Shared because two places may need it: the thread that runs the call, and the failure branch
  // below, which can no longer reply through the moved-from `call`.
  auto moved = std::make_shared<platform::Call>(std::move(call));
  // The state and the window are fetched inside the new thread, so the command sees what is
  // attached when it starts running, not when the call came in.
  auto started = start_thread(
      [owner, row, moved] { run_call(*row, *moved, owner->managed(), owner->app()); },
      ThreadOptions{.detached = true});
  // A thread that could not start still counts as handled: the error is the call's answer, and
  // true tells the caller not to answer again.
  if (!started.ok()) moved->reply.error(started.error());
  return true;
}

// Each row's argument keys and types must match what its handler asks for by name. The order of
// the arguments decides only which problem is reported first.
std::vector<CommandRow> command_table() {
  // Wraps a function that returns a plain record and cannot report an error, writing its result as
  // JSON.
  auto value = [](auto f) {
    return [f](Invocation& inv) { return Outcome::json(json::to_compact(f(inv))); };
  };
  // Wraps a function called only for its effect; the page gets null once it returns.
  auto none = [](auto f) {
    return [f](Invocation& inv) {
      f(inv);
      return Outcome::null();
    };
  };
  std::vector<CommandRow> t = {
      {"regroup", Runs::MainThread, {kSt, arg("words", T::Words), arg("length", T::Text)},
       [](Invocation& inv) {
         return json_or_error(
             regroup(inv.state(), inv.get<std::vector<Word>>("words"), inv.get<std::string>("length")));
       }},
      {"app_info", Runs::MainThread, {kSt}, value([](Invocation& inv) { return app_info(inv.state()); })},
      {"sign_out", Runs::Task, {kSt}, [](Invocation& inv) { return Outcome::from(sign_out(inv.state())); }},
      {"open_job", Runs::MainThread, {kApp, kSt, arg("id", T::Text)},
       [](Invocation& inv) { return open_job_command(inv); }},
      {"quit_app", Runs::MainThread, {kApp, kSt},
       none([](Invocation& inv) { quit_app(inv.application(), inv.state()); })},
      {"font_file", Runs::MainThread, {kApp, arg("family", T::Text), arg("bold", T::Bool)},
       [](Invocation& inv) {
         auto bytes = font_file(inv.get<std::string>("family"), inv.get<bool>("bold"));
         // The font goes back as raw bytes instead of JSON text; only a failure is sent as text.
         return bytes.ok() ? Outcome::bytes(std::move(*bytes)) : Outcome::error(bytes.error());
       }},
      {"list_jobs", Runs::MainThread, {kSt}, [](Invocation& inv) { return Outcome::json(list_jobs(inv.state())); }},
      {"list_fonts", Runs::MainThread, {kApp}, [](Invocation&) { return Outcome::json(list_fonts()); }},
      {"transcribe", Runs::MainThread, {kApp, kSt, arg("path", T::Text), opt("fresh", T::Bool)},
       [](Invocation& inv) {
         // Left out, null and false all mean the same here.
         const bool* fresh = inv.find<bool>("fresh");
         (void)inv.application();
         // Hands over the shared pointer, not a reference, because a job's worker thread holds the
         // state in its own JobWorker.
         return json_or_error(transcribe(window_jobs_host(inv.app), inv.st, inv.get<std::string>("path"),
                                         fresh != nullptr && *fresh));
       }},
      {"remove_job", Runs::MainThread, {kSt, arg("id", T::Text)},
       none([](Invocation& inv) { remove_job(inv.state(), inv.get<std::string>("id")); })},
      {"save_style", Runs::MainThread, {kSt, arg("style", T::Value)},
       [](Invocation& inv) {
         AppState& st = inv.state();
         return Outcome::from(save_style(st.data_dir, st.current_settings, inv.get<json::Value>("style")));
       }},
      {"set_api_key", Runs::Task, {kSt, arg("key", T::Text)},
       [](Invocation& inv) { return Outcome::from(set_api_key(inv.state(), inv.get<std::string>("key"))); }},
      {"list_models", Runs::MainThread, {kSt},
       [](Invocation& inv) { return Outcome::json(list_models(inv.state().models_dir)); }},
      {"set_viewing", Runs::MainThread, {kSt, opt("id", T::Text)},
       none([](Invocation& inv) {
         const std::string* id = inv.find<std::string>("id");
         set_viewing(inv.state(), id != nullptr ? std::optional<std::string>(*id) : std::nullopt);
       })},
      {"get_settings", Runs::MainThread, {kSt}, value([](Invocation& inv) { return get_settings(inv.state()); })},
      {"import_model", Runs::Task, {kSt, arg("path", T::Text)},
       [](Invocation& inv) {
         return json_or_error(import_model(inv.get<std::string>("path"), inv.state().models_dir));
       }},
      {"delete_model", Runs::MainThread, {kSt, arg("id", T::Text)},
       [](Invocation& inv) {
         return Outcome::from(delete_model(inv.state().models_dir, inv.get<std::string>("id")));
       }},
      {"adobe_status", Runs::MainThread, {kApp},
       [](Invocation&) { return json_or_error(adobe_status(integration_places())); }},
      {"export_video", Runs::MainThread,
       {kApp, kSt, arg("cues", T::Cues), arg("source", T::Text), arg("dest", T::Text), arg("duration", T::Number),
        arg("width", T::U32), arg("height", T::U32), opt("latin", T::Bool)},
       [](Invocation& inv) {
         const bool* latin = inv.find<bool>("latin");
         // The struct is filled by position, so this order must follow its fields. Width and
         // height have the same type, and swapping them would still compile.
         return Outcome::from(start_video_export(
             video_events(inv.app), inv.st,
             VideoExportArgs{inv.get<std::vector<Cue>>("cues"), inv.get<std::string>("source"),
                             inv.get<std::string>("dest"), inv.get<double>("duration"),
                             inv.get<std::uint32_t>("width"), inv.get<std::uint32_t>("height"),
                             latin != nullptr && *latin}));
       }},
      {"cancel_video", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_video(inv.state()); })},
      {"save_settings", Runs::MainThread, {kSt, arg("settings", T::Value)},
       [](Invocation& inv) {
         AppState& st = inv.state();
         // The pointer is dereferenced in the call below, so a null one has to become an error
         // reply first.
         if (!st.analytics_state) throw std::logic_error("no analytics state");
         return Outcome::from(save_settings(st.data_dir, st.current_settings, *st.analytics_state,
                                            inv.get<json::Value>("settings")));
       }},
      {"preview_audio", Runs::Task, {kApp, kSt, arg("path", T::Text)},
       [](Invocation& inv) {
         (void)inv.application();  // throws without a window
         auto r = preview_audio(*jobs_host(inv.app), inv.state(), inv.get<std::string>("path"));
         // The result is already JSON text, so it is moved into the reply; passing it through
         // json_or_error would encode it a second time as a string.
         return r.ok() ? Outcome::json(std::move(*r)) : Outcome::error(r.error());
       }},
      {"sign_in_google", Runs::Task, {kApp, kSt},
       [](Invocation& inv) { return json_or_error(sign_in_google(inv.state(), system_url_opener())); }},
      {"cancel_sign_in", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_sign_in(inv.state()); })},
      {"download_model", Runs::MainThread, {kApp, kSt, arg("id", T::Text)},
       [](Invocation& inv) {
         // The callback gets its own shared pointer to the window, so it does not depend on this
         // Invocation still existing when an event is sent.
         std::shared_ptr<AppHandle> app = inv.app;
         const EmitEvent emit = [app](std::string_view name, std::string_view payload) { (void)app->emit(name, payload); };
         AppState& st = inv.state();
         // This is the flag that cancel_download sets to true, which is how that separate command
         // reaches a running download.
         return Outcome::from(download_model(emit, st.models_dir, st.download_cancel, inv.get<std::string>("id")));
       }},
      {"save_job_edits", Runs::MainThread,
       {kSt, arg("id", T::Text), arg("cues", T::Cues), arg("words", T::Words), arg("speakers", T::Speakers),
        opt("translations", T::Translations)},
       [](Invocation& inv) { return save_job_edits_command(inv); }},
      {"resolve_status", Runs::MainThread, {kApp},
       [](Invocation&) { return json_or_error(resolve_status(integration_places())); }},
      {"cancel_download", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_download(inv.state()); })},
      {"mark_job_opened", Runs::MainThread, {kApp, kSt, arg("id", T::Text)},
       [](Invocation& inv) { return mark_job_opened_command(inv); }},
      {"export_captions", Runs::MainThread,
       {kApp, kSt, arg("cues", T::Cues), arg("format", T::Text), arg("dest", T::Text), opt("width", T::U32),
        opt("height", T::U32), opt("speakers", T::Speakers), opt("latin", T::Bool)},
       [](Invocation& inv) { return export_captions_command(inv); }},
      {"cancel_translate", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_translate(inv.state()); })},
      {"cancel_transcribe", Runs::MainThread, {kSt, arg("id", T::Text)},
       none([](Invocation& inv) { cancel_transcribe(inv.state(), inv.get<std::string>("id")); })},
      {"video_tool_status", Runs::MainThread, {kSt},
       value([](Invocation& inv) { return video_tool_status(video_data_folder(inv.state().models_dir)); })},
      {"send_sign_in_code", Runs::Task, {kSt, arg("email", T::Text)},
       [](Invocation& inv) { return Outcome::from(send_sign_in_code(inv.state(), inv.get<std::string>("email"))); }},
      {"install_video_tool", Runs::MainThread, {kApp, kSt},
       [](Invocation& inv) { return Outcome::from(install_video_tool(video_events(inv.app), inv.state())); }},
      {"translate_captions", Runs::Task, {kApp, kSt, arg("cues", T::Cues), arg("from", T::Text), arg("to", T::Text)},
       [](Invocation& inv) {
         (void)inv.application();  // throws without a window
         // The jobs host is built from the window, which is why the window is checked before this
         // line.
         auto r = translate_captions(*jobs_host(inv.app), inv.state(), inv.get<std::vector<Cue>>("cues"),
                                     inv.get<std::string>("from"), inv.get<std::string>("to"));
         return r.ok() ? Outcome::json(std::move(*r)) : Outcome::error(r.error());
       }},
      {"verify_sign_in_code", Runs::Task, {kSt, arg("email", T::Text), arg("code", T::Text)},
       [](Invocation& inv) {
         return json_or_error(
             verify_sign_in_code(inv.state(), inv.get<std::string>("email"), inv.get<std::string>("code")));
       }},
      {"install_adobe_panels", Runs::MainThread, {kApp, kSt},
       [](Invocation& inv) {
         AppState& st = inv.state();
         // The same check as in save_settings: analytics is passed by reference below, so it must
         // exist.
         if (!st.analytics_state) throw std::logic_error("no analytics state");
         return json_or_error(install_adobe_panels(integration_places(), *st.analytics_state));
       }},
      {"install_resolve_script", Runs::MainThread, {kApp, kSt},
       [](Invocation& inv) {
         AppState& st = inv.state();
         if (!st.analytics_state) throw std::logic_error("no analytics state");
         return json_or_error(install_resolve_script(integration_places(), *st.analytics_state));
       }},
  };
  // An empty handler would otherwise show up only when its command is first called; here it stops
  // the table from being built at all.
  for (const auto& row : t) {
    if (!row.handler) throw std::logic_error("command " + std::string(row.name) + " has no handler");
  }
  return t;
}

}  // namespace orvek
