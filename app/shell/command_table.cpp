/*
 * Binds command names to their arguments, the thread they run on and a handler. The dispatcher
 * finds the row by name, extract_arguments fills an Invocation in the row's order, and the handler
 * reads the values back by key, calls the function that does the work and wraps its result in an
 * Outcome. A row and its handler have to agree on keys and types, which the compiler does not
 * check. A handler may throw: run_call turns that into the call's error reply.
 */
#include "app/shell/command_table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/account/commands.h"
#include "app/fonts/fonts.h"
#include "app/integrations/integrations.h"
#include "app/jobs/export.h"
#include "app/jobs/host.h"
#include "app/jobs/preview.h"
#include "app/jobs/result_commands.h"
#include "app/jobs/transcribe.h"
#include "app/jobs/translate.h"
#include "app/models/models.h"
#include "app/shell/app_info.h"
#include "app/shell/close_guard.h"
#include "app/shell/settings_commands.h"
#include "app/video/export.h"
#include "app/video/tool.h"
#include "base/json_record.h"

namespace orvek {
namespace {

// State and application come from the dispatcher, not from the payload. With no state managed,
// extraction fails and the handler never runs; a missing window is passed on as a null pointer,
// which is why handlers call application() before they use inv.app.
constexpr ArgSpec kSt{ArgKind::State, "st", ArgType::None, false};
constexpr ArgSpec kApp{ArgKind::App, "", ArgType::None, false};
constexpr ArgSpec arg(std::string_view key, ArgType type) { return {ArgKind::Json, key, type, false}; }
// An optional argument that is missing or null is stored as monostate, so find() returns null for
// it and get() throws. A value that is present but of the wrong type still fails the call.
constexpr ArgSpec opt(std::string_view key, ArgType type) { return {ArgKind::Json, key, type, true}; }

using T = ArgType;

// For results whose value is still a C++ object: it is serialised here, and the error text becomes
// the reply unchanged.
template <class V>
Outcome json_or_error(const Result<V, std::string>& r) {
  return r.ok() ? Outcome::json(json::to_compact(*r)) : Outcome::error(r.error());
}

// The throw reaches the page as "<command> failed: no analytics state".
Analytics& analytics_of(AppState& st) {
  if (!st.analytics_state) throw std::logic_error("no analytics state");
  return *st.analytics_state;
}

Outcome regroup_command(Invocation& inv) {
  return json_or_error(regroup(inv.state(), inv.get<std::vector<Word>>("words"), inv.get<std::string>("length")));
}

Outcome font_file_command(Invocation& inv) {
  // Success answers with the raw bytes instead of JSON; only a failure is text.
  auto bytes = font_file(inv.get<std::string>("family"), inv.get<bool>("bold"));
  return bytes.ok() ? Outcome::bytes(std::move(*bytes)) : Outcome::error(bytes.error());
}

Outcome transcribe_command(Invocation& inv) {
  // Absent or null counts as false, like an explicit false.
  const bool* fresh = inv.find<bool>("fresh");
  (void)inv.application();
  // The state goes on as the shared pointer itself, without the check in state(). The row must
  // therefore keep kSt, or transcribe would be handed a null pointer.
  return json_or_error(
      transcribe(jobs_host(inv.app), inv.st, inv.get<std::string>("path"), fresh != nullptr && *fresh));
}

Outcome save_style_command(Invocation& inv) {
  AppState& st = inv.state();
  return Outcome::from(save_style(st.data_dir, st.current_settings, inv.get<json::Value>("style")));
}

void set_viewing_command(Invocation& inv) {
  const std::string* id = inv.find<std::string>("id");
  // No id and a null id both become nullopt. An empty string is still an id and is passed on as
  // one.
  set_viewing(inv.state(), id != nullptr ? std::optional<std::string>(*id) : std::nullopt);
}

Outcome export_video_command(Invocation& inv) {
  const bool* latin = inv.find<bool>("latin");
  // Braced initialisation fills VideoExportArgs by position, so these values have to follow the
  // order of its fields; width and height share a type and could be swapped without a compile
  // error.
  return Outcome::from(start_video_export(
      event_emitter(inv.app), inv.st,
      VideoExportArgs{inv.get<std::vector<Cue>>("cues"), inv.get<std::string>("source"),
                      inv.get<std::string>("dest"), inv.get<double>("duration"), inv.get<std::uint32_t>("width"),
                      inv.get<std::uint32_t>("height"), latin != nullptr && *latin}));
}

Outcome save_settings_command(Invocation& inv) {
  AppState& st = inv.state();
  // analytics_of runs while the arguments are evaluated, so without analytics state the command
  // fails before save_settings has begun and nothing is stored by it.
  return Outcome::from(
      save_settings(st.data_dir, st.current_settings, analytics_of(st), inv.get<json::Value>("settings")));
}

Outcome preview_audio_command(Invocation& inv) {
  (void)inv.application();  // throws without a window
  // The dereferenced host is a temporary that this statement keeps alive, so the reference holds
  // for the length of the call only.
  auto r = preview_audio(*jobs_host(inv.app), inv.state(), inv.get<std::string>("path"));
  // The value is JSON text already. Passing it through json_or_error would encode it a second
  // time, as one quoted string.
  return r.ok() ? Outcome::json(std::move(*r)) : Outcome::error(r.error());
}

Outcome download_model_command(Invocation& inv) {
  (void)inv.application();  // throws without a window
  AppState& st = inv.state();
  return Outcome::from(
      download_model(event_emitter(inv.app), st.models_dir, st.download_cancel, inv.get<std::string>("id")));
}

Outcome translate_captions_command(Invocation& inv) {
  (void)inv.application();  // throws without a window
  // Runs as a task, so this call may block without holding up the window. The result is finished
  // JSON text, as in preview_audio_command.
  auto r = translate_captions(*jobs_host(inv.app), inv.state(), inv.get<std::vector<Cue>>("cues"),
                              inv.get<std::string>("from"), inv.get<std::string>("to"));
  return r.ok() ? Outcome::json(std::move(*r)) : Outcome::error(r.error());
}

Outcome verify_sign_in_code_command(Invocation& inv) {
  return json_or_error(
      verify_sign_in_code(inv.state(), inv.get<std::string>("email"), inv.get<std::string>("code")));
}

// The window's side of the jobs: events and the asset scope.
std::shared_ptr<JobsHost> host_of(Invocation& inv) {
  (void)inv.application();  // throws without a window
  // The check comes first so that jobs_host is not given a null handle.
  return jobs_host(inv.app);
}

// An argument moved out of the call: each is used once, and a three-hour
// result's cues are worth not copying on the main thread.
template <class V>
V take(Invocation& inv, std::string_view key) {
  // Moving leaves the entry in place but emptied: a later get() or take() of the same key still
  // succeeds and sees the moved-from value. Take each key once, and do any find() on it before
  // that.
  for (auto& [k, v] : inv.values) {
    if (k != key) continue;
    if (V* value = std::get_if<V>(&v)) return std::move(*value);
  }
  // An absent optional argument ends here as an empty value, and so does a key stored under
  // another type than V. A caller that must tell absent from empty has to ask find() first.
  return V{};
}

}  // namespace

Outcome open_job_command(Invocation& inv) {
  // Throws without a window, before the state is touched.
  auto host = host_of(inv);
  auto done = open_job(*host, inv.state().window_jobs, inv.get<std::string>("id"));
  return done ? Outcome::json(std::move(done).value()) : Outcome::error(std::move(done).error());
}

Outcome mark_job_opened_command(Invocation& inv) {
  auto host = host_of(inv);
  mark_job_opened(*host, inv.state().window_jobs, inv.get<std::string>("id"));
  return Outcome::null();
}

Outcome save_job_edits_command(Invocation& inv) {
  using TranslationMap = std::map<std::string, std::vector<Cue>>;
  JobEdits edits;
  edits.cues = take<std::vector<Cue>>(inv, "cues");
  edits.words = take<std::vector<Word>>(inv, "words");
  edits.speakers = take<std::vector<Speaker>>(inv, "speakers");
  // Absent and empty differ here. Without the key, or with null, edits.translations stays nullopt;
  // an empty object gives a set but empty map. take() alone would return an empty map for both.
  if (inv.find<TranslationMap>("translations") != nullptr) {
    TranslationMap given = take<TranslationMap>(inv, "translations");
    edits.translations.emplace();
    edits.translations->swap(given);
  }
  // The id is read with get(), which works because it was not among the values taken above.
  return Outcome::from(save_job_edits(inv.state().window_jobs, inv.get<std::string>("id"), std::move(edits)));
}

Outcome export_captions_command(Invocation& inv) {
  CaptionExport request;
  request.cues = take<std::vector<Cue>>(inv, "cues");
  request.format = inv.get<std::string>("format");
  request.dest = inv.get<std::string>("dest");
  // Width, height and latin are assigned only when given, so an absent one keeps the default of
  // CaptionExport. Speakers need no such test: take() yields an empty list for an absent one.
  if (const auto* width = inv.find<std::uint32_t>("width")) request.width = *width;
  if (const auto* height = inv.find<std::uint32_t>("height")) request.height = *height;
  request.speakers = take<std::vector<Speaker>>(inv, "speakers");
  if (const bool* latin = inv.find<bool>("latin")) request.latin = *latin;
  return Outcome::from(export_captions(inv.state(), request));
}

// Builds a new table on each call. Names and keys are string views, so they have to refer to text
// that outlives the table, as the literals here do. Lookup takes the first row with an equal name,
// so a repeated name would hide the later row.
std::vector<CommandRow> command_table() {
  // Wraps a function that returns a plain value and cannot report an error except by throwing. The
  // function is captured by copy because the handler outlives this call.
  auto value = [](auto f) {
    return [f](Invocation& inv) { return Outcome::json(json::to_compact(f(inv))); };
  };
  // Wraps a function whose result does not matter to the page: the reply is null once it returns.
  auto none = [](auto f) {
    return [f](Invocation& inv) {
      f(inv);
      return Outcome::null();
    };
  };
  // Arguments are listed in the order they are read, and the first bad one decides the error text.
  // The type given here must match the one the handler asks for: T::U32 goes with std::uint32_t,
  // and get<double> on it would throw while find<double> would look like an absent argument. Task
  // rows each run on a detached thread of their own, so they can overlap with one another and with
  // main-thread rows; a row that may wait long belongs there, since a MainThread row blocks the
  // window until it returns.
  std::vector<CommandRow> t = {
      {"regroup", Runs::MainThread, {kSt, arg("words", T::Words), arg("length", T::Text)}, regroup_command},
      {"app_info", Runs::MainThread, {kSt}, value([](Invocation& inv) { return app_info(inv.state()); })},
      {"sign_out", Runs::Task, {kSt}, [](Invocation& inv) { return Outcome::from(sign_out(inv.state())); }},
      {"open_job", Runs::MainThread, {kApp, kSt, arg("id", T::Text)}, open_job_command},
      {"quit_app", Runs::MainThread, {kApp, kSt},
       none([](Invocation& inv) { quit_app(inv.application(), inv.state()); })},
      {"font_file", Runs::MainThread, {kApp, arg("family", T::Text), arg("bold", T::Bool)}, font_file_command},
      {"list_jobs", Runs::MainThread, {kSt}, [](Invocation& inv) { return Outcome::json(list_jobs(inv.state())); }},
      {"list_fonts", Runs::MainThread, {kApp}, [](Invocation&) { return Outcome::json(list_fonts()); }},
      {"transcribe", Runs::MainThread, {kApp, kSt, arg("path", T::Text), opt("fresh", T::Bool)}, transcribe_command},
      {"remove_job", Runs::MainThread, {kSt, arg("id", T::Text)},
       none([](Invocation& inv) { remove_job(inv.state(), inv.get<std::string>("id")); })},
      {"save_style", Runs::MainThread, {kSt, arg("style", T::Value)}, save_style_command},
      {"set_api_key", Runs::Task, {kSt, arg("key", T::Text)},
       [](Invocation& inv) { return Outcome::from(set_api_key(inv.state(), inv.get<std::string>("key"))); }},
      {"list_models", Runs::MainThread, {kSt},
       [](Invocation& inv) { return Outcome::json(list_models(inv.state().models_dir)); }},
      {"set_viewing", Runs::MainThread, {kSt, opt("id", T::Text)}, none(set_viewing_command)},
      {"get_settings", Runs::MainThread, {kSt}, value([](Invocation& inv) { return get_settings(inv.state()); })},
      {"import_model", Runs::Task, {kSt, arg("path", T::Text)},
       [](Invocation& inv) { return json_or_error(import_model(inv.get<std::string>("path"), inv.state().models_dir)); }},
      {"delete_model", Runs::MainThread, {kSt, arg("id", T::Text)},
       [](Invocation& inv) { return Outcome::from(delete_model(inv.state().models_dir, inv.get<std::string>("id"))); }},
      {"adobe_status", Runs::MainThread, {kApp},
       [](Invocation&) { return json_or_error(adobe_status(integration_places())); }},
      {"export_video", Runs::MainThread,
       {kApp, kSt, arg("cues", T::Cues), arg("source", T::Text), arg("dest", T::Text), arg("duration", T::Number),
        arg("width", T::U32), arg("height", T::U32), opt("latin", T::Bool)},
       export_video_command},
      {"cancel_video", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_video(inv.state()); })},
      {"save_settings", Runs::MainThread, {kSt, arg("settings", T::Value)}, save_settings_command},
      {"preview_audio", Runs::Task, {kApp, kSt, arg("path", T::Text)}, preview_audio_command},
      {"sign_in_google", Runs::Task, {kApp, kSt},
       [](Invocation& inv) { return json_or_error(sign_in_google(inv.state(), system_url_opener())); }},
      {"cancel_sign_in", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_sign_in(inv.state()); })},
      {"download_model", Runs::MainThread, {kApp, kSt, arg("id", T::Text)}, download_model_command},
      {"save_job_edits", Runs::MainThread,
       {kSt, arg("id", T::Text), arg("cues", T::Cues), arg("words", T::Words), arg("speakers", T::Speakers),
        opt("translations", T::Translations)},
       save_job_edits_command},
      {"resolve_status", Runs::MainThread, {kApp},
       [](Invocation&) { return json_or_error(resolve_status(integration_places())); }},
      {"cancel_download", Runs::MainThread, {kSt},
       none([](Invocation& inv) { cancel_download(inv.state().download_cancel); })},
      {"mark_job_opened", Runs::MainThread, {kApp, kSt, arg("id", T::Text)}, mark_job_opened_command},
      {"export_captions", Runs::MainThread,
       {kApp, kSt, arg("cues", T::Cues), arg("format", T::Text), arg("dest", T::Text), opt("width", T::U32),
        opt("height", T::U32), opt("speakers", T::Speakers), opt("latin", T::Bool)},
       export_captions_command},
      {"cancel_translate", Runs::MainThread, {kSt}, none([](Invocation& inv) { cancel_translate(inv.state()); })},
      {"cancel_transcribe", Runs::MainThread, {kSt, arg("id", T::Text)},
       none([](Invocation& inv) { cancel_transcribe(inv.state(), inv.get<std::string>("id")); })},
      {"video_tool_status", Runs::MainThread, {kSt},
       value([](Invocation& inv) { return video_tool_status(video_data_folder(inv.state().models_dir)); })},
      {"send_sign_in_code", Runs::Task, {kSt, arg("email", T::Text)},
       [](Invocation& inv) { return Outcome::from(send_sign_in_code(inv.state(), inv.get<std::string>("email"))); }},
      {"install_video_tool", Runs::MainThread, {kApp, kSt},
       [](Invocation& inv) { return Outcome::from(install_video_tool(event_emitter(inv.app), inv.state())); }},
      {"translate_captions", Runs::Task, {kApp, kSt, arg("cues", T::Cues), arg("from", T::Text), arg("to", T::Text)},
       translate_captions_command},
      {"verify_sign_in_code", Runs::Task, {kSt, arg("email", T::Text), arg("code", T::Text)},
       verify_sign_in_code_command},
      {"install_adobe_panels", Runs::MainThread, {kApp, kSt},
       [](Invocation& inv) {
         // Without analytics state this throws before the install starts, so no panels are written
         // by a call that then reports failure.
         return json_or_error(install_adobe_panels(integration_places(), analytics_of(inv.state())));
       }},
      {"install_resolve_script", Runs::MainThread, {kApp, kSt},
       [](Invocation& inv) {
         // As above, the analytics check happens before anything is installed.
         return json_or_error(install_resolve_script(integration_places(), analytics_of(inv.state())));
       }},
  };
  // An empty handler would otherwise show up only when the page calls that command. Here the throw
  // happens while the table is built, outside run_call, so it reaches the caller of command_table.
  for (const auto& row : t) {
    if (!row.handler) throw std::logic_error("command " + std::string(row.name) + " has no handler");
  }
  return t;
}


}  // namespace orvek
