#include "platform/web_app.h"

#include <brotli/decode.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/numtext.h"
#include "platform/linux/asset_server.h"
#include "platform/linux/web_app_test_hooks.h"
#include "platform/page_files.h"
#include "platform/page_text.h"

namespace orvek::platform {

namespace {

constexpr std::string_view kOrigin = "orvek://localhost";
constexpr std::string_view kIndex = "orvek://localhost/index.html";
constexpr auto kCrashWindow = std::chrono::minutes(1);
// From an end signal to the loop's end at the latest; the exit callback
// (at most 2 s) follows.
constexpr auto kEndBound = std::chrono::seconds(3);

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool on_scheme(std::string_view uri) { return starts_with(uri, std::string(kOrigin) + "/"); }

const char* page_content_type(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void set_prefer_dark(bool dark) {
  if (GtkSettings* gtk = gtk_settings_get_default()) {
    g_object_set(gtk, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
}

void apply_color_scheme(GSettings* desktop) {
  gchar* scheme = g_settings_get_string(desktop, "color-scheme");
  set_prefer_dark(scheme != nullptr && std::string_view(scheme) == "prefer-dark");
  g_free(scheme);
}

// GTK 3 does not read the desktop's dark or light preference itself; the
// web view's prefers-color-scheme follows GTK's dark-theme setting, which
// follows the desktop's color-scheme for as long as the program runs. Once
// per process: the settings object lives on for its change signal.
void follow_desktop_color_scheme() {
  static bool following = false;
  if (following) return;
  following = true;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (schema != nullptr) {
    if (g_settings_schema_has_key(schema, "color-scheme")) {
      GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
      g_signal_connect(desktop, "changed::color-scheme",
                       G_CALLBACK(+[](GSettings* s, const gchar*, gpointer) { apply_color_scheme(s); }), nullptr);
      apply_color_scheme(desktop);
    } else {
      set_prefer_dark(false);
    }
    g_settings_schema_unref(schema);
  } else if (const char* theme = std::getenv("GTK_THEME")) {
    set_prefer_dark(std::string_view(theme).find(":dark") != std::string_view::npos);
  } else {
    set_prefer_dark(false);
  }
}

}  // namespace

std::vector<std::string> file_paths_of_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // A file of another machine has no local path.
    const bool local = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0 ||
                       g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (file != nullptr && local) paths.emplace_back(file);
    g_free(file);
    g_free(host);
  }
  return paths;
}

std::string script_string_literal(std::string_view text) {
  std::string out;
  json::append_string_literal(out, text);
  // JSON allows these two raw, older script grammars do not.
  replace_all(out, "\xE2\x80\xA8", "\\u2028");
  replace_all(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

std::string add_policy_source(std::string_view policy, std::string_view source,
                              const std::vector<std::string_view>& directives) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    std::string_view name = part;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    name = name.substr(0, name.find(' '));
    out.append(part);
    for (std::string_view d : directives) {
      if (name == d) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out.append(" ").append(source);
        break;
      }
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

Result<std::string> brotli_decompress(std::string_view bytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail(std::string("out of memory"));
  std::string out;
  std::size_t available_in = bytes.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[64 * 1024];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail(std::string("corrupt Brotli data"));
  return out;
}

// What outlives the app in GLib callbacks: they check `impl` first.
struct Life {
  WebApp::Impl* impl = nullptr;
};

namespace {

// One flush of the page: answered once, by the page or by its time-out.
struct Flush {
  std::function<void(FlushEnd)> done;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  guint watch = 0;     // the next look for a lost marker
  bool asked = false;  // the handlers have been called
  bool ending = false;
  std::uint64_t marker = 0;  // the serial of its marker, 0 for none
  // The oldest marker still out when this one was sent: how long the keys
  // have been on their way.
  std::chrono::steady_clock::time_point out_since;
  std::optional<double> keys_seen;  // the page's key count at the last look
  Flush() = default;
  Flush(const Flush&) = delete;
  Flush& operator=(const Flush&) = delete;
  ~Flush() { g_object_unref(cancel); }
  void finish(FlushEnd end) {
    if (!done) return;
    auto d = std::move(done);
    done = nullptr;
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (watch != 0) g_source_remove(watch);
    watch = 0;
    g_cancellable_cancel(cancel);
    d(end);
  }
};

// A flush as GLib callbacks hold it, with the app it belongs to.
using FlushOfLife = std::pair<std::shared_ptr<Life>, std::shared_ptr<Flush>>;

// The close's marker: a key press no keyboard sends (Hyper_R on no key code:
// the page sees key "Hyper", code "Unidentified"), put on GTK's event queue
// behind the keys the window has taken, so that it reaches the view, its
// input method and WebKit's queue of keys for the page after them. Input
// methods pass a modifier by without touching a pending dead key or Compose
// sequence, so the marker commits nothing. The bridge hides it from the
// page's scripts and leaves it unhandled, and WebKit hands an unhandled key
// back to GTK only once the page has dispatched it: its return means that
// every key before it, and what the input method made of them, has reached
// the page. The serial rides in the event's string, which every copy of the
// event keeps.
constexpr guint kMarkerKeyval = GDK_KEY_Hyper_R;
constexpr std::string_view kMarkerTag = "orvek-close-marker:";
// A marker can be lost: an input method that hangs or drops it. Once the
// keys have been out this long, and the page, answering, has dispatched no
// key between two looks, nothing is on its way: the page is asked without
// the marker. A page busy in a script answers no look, so keys queued in
// WebKit behind it are never overtaken.
constexpr auto kMarkerPatience = std::chrono::seconds(3);
constexpr auto kEndingPatience = std::chrono::seconds(1);
// A session end cannot wait for a quiet page: by then the page is asked
// whatever its keys do, leaving it time to save before the end's bound.
constexpr auto kEndingAskBy = std::chrono::milliseconds(1500);
constexpr guint kLookMs = 250;
// Markers older than the longest close are forgotten.
constexpr auto kMarkerStale = std::chrono::seconds(40);

std::optional<std::uint64_t> marker_serial(const GdkEventKey* event) {
  if (event->keyval != kMarkerKeyval || event->string == nullptr) return std::nullopt;
  const std::string_view text = event->string;
  if (!starts_with(text, kMarkerTag)) return std::nullopt;
  return parse_u64(text.substr(kMarkerTag.size()));
}

}  // namespace

struct WebApp::Impl {
  WebApp* app = nullptr;
  AppContext context;
  std::shared_ptr<CommandSink> sink;
  Hooks hooks;
  std::shared_ptr<Life> life = std::make_shared<Life>();
  std::unique_ptr<AssetServer> assets;
  std::string bridge_script;
  std::string policy;
  std::map<std::string, PageFile, std::less<>> pages;
  std::map<std::string, Operation, std::less<>> operations;
  std::vector<std::string> test_prefixes;  // extra navigation allowed by tests
  int refused_navigations = 0;
  int process_ends = 0;
  std::function<void(std::chrono::nanoseconds)> message_timer;  // set by benches

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  bool started = false;
  std::atomic<int> exit_code{0};
  std::atomic<bool> focus{false};
  std::atomic<bool> loaded{false};
  std::atomic<bool> responsive{true};
  std::atomic<bool> gave_up{false};  // the web process ended twice within a minute
  std::optional<std::chrono::steady_clock::time_point> last_crash;

  std::mutex events_mutex;
  std::deque<std::string> events;  // items of one _deliver array, as JSON
  bool delivery_scheduled = false;
  // One _deliver at a time, and at most kDeliverBatch items in it: a fast
  // emitter then waits in the queue instead of flooding a busy page.
  bool delivery_in_flight = false;
  // Files dragged over the view: WebKit asks for the URI list, and we read
  // it as it passes.
  bool drag_inside = false;
  bool dropping = false;
  std::vector<std::string> drag_paths;
  // Flushes of the page waiting for their marker to come back, by serial.
  struct MarkerWait {
    std::weak_ptr<Flush> flush;
    std::chrono::steady_clock::time_point sent;
  };
  std::map<std::uint64_t, MarkerWait> marker_waits;
  // SIGTERM, SIGINT and SIGHUP, through GLib's own safe handler.
  std::vector<guint> signal_sources;
  bool ending = false;  // a signal asked the program to end
  int end_signal = 0;
  guint end_bound = 0;
  std::uint64_t markers_sent = 0;

  Impl() { life->impl = this; }
  ~Impl() {
    life->impl = nullptr;
    for (guint id : signal_sources) g_source_remove(id);
    if (end_bound != 0) g_source_remove(end_bound);
    // The view may outlive its widget for a while inside WebKit: nothing of
    // it may call back into a freed Impl.
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
      g_signal_handlers_disconnect_by_data(view, this);
    }
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (web_context != nullptr) g_object_unref(web_context);
    if (loop != nullptr) g_main_loop_unref(loop);
  }

  bool navigation_allowed(std::string_view uri) const {
    if (on_scheme(uri)) return true;
    for (const std::string& p : test_prefixes) {
      if (starts_with(uri, p)) return true;
    }
    return false;
  }

  // Page scheme: exact lookup of the path in the page-file table.
  void serve(WebKitURISchemeRequest* request) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> body;
    std::string path;
    if (on_scheme(uri)) {
      path = std::string(uri.substr(kOrigin.size()));
      path = path.substr(0, path.find_first_of("?#"));
      auto it = pages.find(path);
      if (it != pages.end()) {
        if (it->second.brotli) {
          auto plain = brotli_decompress(it->second.bytes);
          if (plain.ok()) body = std::move(plain).value();
        } else {
          body = std::string(it->second.bytes);
        }
      }
    }
    auto* data = new std::string(body.value_or(std::string()));
    GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, data);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    g_object_unref(stream);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (body) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, page_content_type(path));
      if (path == "/index.html") soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  Reply make_reply(const std::string& name, WebKitScriptMessageReply* reply, JSCContext* js) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    struct Slot {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      std::string envelope;
    };
    // The slot is used and freed on the main thread only.
    auto send = [slot_reply = reply, slot_js = js](std::string envelope) {
      auto* slot = new Slot{slot_reply, slot_js, std::move(envelope)};
      g_main_context_invoke(
          nullptr,
          [](gpointer p) -> gboolean {
            auto* s = static_cast<Slot*>(p);
            GBytes* text = g_bytes_new_static(s->envelope.data(), s->envelope.size());
            JSCValue* value = jsc_value_new_string_from_bytes(s->js, text);
            g_bytes_unref(text);
            webkit_script_message_reply_return_value(s->reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(s->reply);
            g_object_unref(s->js);
            delete s;
            return G_SOURCE_REMOVE;
          },
          slot);
    };
    return Reply(name, std::move(send));
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    // Any document in the view can reach the handler: only the
    // application's own pages may call.
    const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
    if (current == nullptr || !on_scheme(current)) {
      Reply refused = make_reply("", reply, js);
      refused.error("This page may not call the application");
      return;
    }
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    auto message = read_bridge_message(text ? std::string_view(text) : std::string_view());
    g_free(text);
    if (!message.ok()) {
      Reply bad = make_reply("", reply, js);
      bad.error(message.error());
      return;
    }
    Call call = std::move(message->call);
    call.reply = make_reply(call.name, reply, js);
    if (message->operation) {
      auto it = operations.find(call.name);
      if (it == operations.end()) {
        call.reply.error("operation " + call.name + " is not allowed");
        return;
      }
      const std::string args = call.has_bytes() ? std::string("{}") : call.json();
      try {
        it->second(args, std::move(call.reply));
      } catch (const std::exception& e) {
        call.reply.error(e.what());
      }
      return;
    }
    bool handled = false;
    try {
      handled = sink && sink->handle(call);
    } catch (const std::exception& e) {
      call.reply.error(e.what());
      return;
    }
    if (!handled && call.reply.pending()) call.reply.error("Command " + call.name + " not found");
  }

  static constexpr std::size_t kDeliverBatch = 256;

  // Queues one item for the page (any thread); a main-loop source hands what
  // is queued to _deliver in order, one call at a time, each call taking at
  // most kDeliverBatch items.
  void queue_item(std::string item) {
    {
      std::lock_guard lock(events_mutex);
      events.push_back(std::move(item));
    }
    schedule_delivery();
  }

  void schedule_delivery() {
    {
      std::lock_guard lock(events_mutex);
      if (delivery_scheduled || delivery_in_flight || events.empty()) return;
      delivery_scheduled = true;
    }
    auto* keep = new std::shared_ptr<Life>(life);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          if (Impl* self = (*static_cast<std::shared_ptr<Life>*>(p))->impl) self->deliver_events();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer p) { delete static_cast<std::shared_ptr<Life>*>(p); });
  }

  void deliver_events() {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(events_mutex);
      delivery_scheduled = false;
      const std::size_t n = std::min(events.size(), kDeliverBatch);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(events.front()));
        events.pop_front();
      }
      delivery_in_flight = !batch.empty() && loaded && view != nullptr;
    }
    if (batch.empty()) return;
    if (!loaded || view == nullptr) {  // no page: dropped
      schedule_delivery();
      return;
    }
    std::string items = "[";
    for (const std::string& item : batch) {
      if (items.size() > 1) items += ',';
      items += item;
    }
    items += ']';
    const std::string script = "window.orvek._deliver(" + script_string_literal(items) + ")";
    // The answer (or its failure, when the page goes) frees the next batch.
    auto* keep = new std::shared_ptr<Life>(life);
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::shared_ptr<Life>> held(static_cast<std::shared_ptr<Life>*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          g_clear_error(&error);
          Impl* self = (*held)->impl;
          if (self == nullptr) return;
          {
            std::lock_guard lock(self->events_mutex);
            self->delivery_in_flight = false;
          }
          self->schedule_delivery();
        },
        keep);
  }

  void queue_drop(const char* type) {
    json::Writer w;
    w.begin_object();
    w.key("drop");
    w.begin_object();
    w.key("type");
    w.string(type);
    w.key("paths");
    w.begin_array();
    for (const std::string& p : drag_paths) w.string(p);
    w.end_array();
    w.end_object();
    w.end_object();
    queue_item(w.take());
  }

  void on_drag_uris(GtkSelectionData* data) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    drag_paths = file_paths_of_uris(list);
    if (dropping) {
      dropping = false;
      queue_drop("drop");
    }
  }

  // Only drags of files are the page's drop events; any other drag (text
  // moved inside the page) is WebKit's alone.
  static bool carries_uris(GdkDragContext* context) {
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  void on_process_ended() {
    ++process_ends;
    loaded = false;
    marker_waits.clear();
    const auto now = std::chrono::steady_clock::now();
    if (last_crash && now - *last_crash < kCrashWindow) {
      // A second end so soon: leave the page dead so the window can close.
      gave_up = true;
      return;
    }
    last_crash = now;
    webkit_web_view_load_uri(view, std::string(kIndex).c_str());
  }

  // ---- the window, built in named steps -----------------------------------

  void build_window() {
    make_web_context();
    make_view();
    connect_view_signals();
    make_window();
    connect_window_signals();
  }

  // Ephemeral, serving the page scheme, which counts as secure and may answer
  // cross-origin requests.
  void make_web_context() {
    web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, "orvek", on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvek");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvek");
  }

  // The bridge and the plugin scripts, on the application's own pages only.
  WebKitUserContentManager* make_content_manager() const {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    auto add_script = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(manager, script);
      webkit_user_script_unref(script);
    };
    add_script(bridge_script);
    for (const std::string& s : context.plugin_scripts) add_script(s);
    return manager;
  }

  void make_view() {
    WebKitUserContentManager* manager = make_content_manager();
    g_signal_connect(manager, "script-message-with-reply-received::orvek", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "orvek", nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        manager, nullptr));
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  }

  void connect_view_signals() {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
    // After WebKit's own handler: only a key it gives back comes here.
    g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_returned), this);
  }

  void make_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
    // The class as given, not GDK's capitalised program name
    // (gdk_set_program_class leaks under a second GDK set-up).
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(window), context.identity.identifier.c_str(),
                           context.identity.identifier.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
    GdkGeometry hints{};
    hints.min_width = context.window.min_width;
    hints.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (context.window.icon_rgba.size() == 32u * 32u * 4u) {
      GBytes* pixels = g_bytes_new(context.window.icon_rgba.data(), context.window.icon_rgba.size());
      GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
      g_bytes_unref(pixels);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  }

  void connect_window_signals() {
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  }

  // ---- the web context's and the view's handlers ---------------------------

  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->message_timer) {
      self->on_message(value, reply);
      return TRUE;
    }
    const auto start = std::chrono::steady_clock::now();
    self->on_message(value, reply);
    self->message_timer(std::chrono::steady_clock::now() - start);
    return TRUE;
  }

  // No new windows, and no navigation away from the application's pages.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !self->navigation_allowed(uri)) {
        ++self->refused_navigations;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // Answered unseen: the page's questions go through the dialog plugin.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    }
    return TRUE;
  }

  // A marker goes to the view wherever GTK's focus is: from the queue, from
  // an input method that passed it on, and back from WebKit.
  static gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto serial = marker_serial(event);
    if (!serial) return FALSE;
    // An unrealized view takes no events (and GTK would complain).
    if (self->view != nullptr && gtk_widget_get_realized(GTK_WIDGET(self->view))) {
      gtk_widget_event(GTK_WIDGET(self->view), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  }

  static gboolean on_key_returned(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto serial = marker_serial(event);
    if (!serial) return FALSE;
    static_cast<Impl*>(data)->marker_returned(*serial);
    return TRUE;
  }

  // ---- the end asked for by a signal ----------------------------------------

  void catch_end_signals() {
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    for (const int& number : kSignals) {
      struct Caught {
        std::shared_ptr<Life> life;
        int number;
      };
      signal_sources.push_back(g_unix_signal_add_full(
          G_PRIORITY_HIGH, number,
          [](gpointer p) -> gboolean {
            auto* c = static_cast<Caught*>(p);
            if (Impl* self = c->life->impl) self->on_end_signal(c->number);
            return G_SOURCE_CONTINUE;
          },
          new Caught{life, number}, [](gpointer p) { delete static_cast<Caught*>(p); }));
    }
  }

  // The first signal ends the program through the hook, within a bound of
  // its own; a second one at once.
  void on_end_signal(int number) {
    if (ending || !hooks.end_requested || !can_end_loop()) {
      end_now(number);
      return;
    }
    ending = true;
    end_signal = number;
    end_bound = g_timeout_add_full(
        G_PRIORITY_HIGH, static_cast<guint>(std::chrono::milliseconds(kEndBound).count()),
        [](gpointer p) -> gboolean {
          if (Impl* self = static_cast<std::shared_ptr<Life>*>(p)->get()->impl) {
            self->end_bound = 0;
            self->end_now(self->end_signal);
          }
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Life>(life), [](gpointer p) { delete static_cast<std::shared_ptr<Life>*>(p); });
    try {
      hooks.end_requested(*app);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "end hook failed: %s\n", e.what());
      end_now(number);
    }
  }

  // Only the running loop, not one inside it (a modal dialog's), ends run.
  bool can_end_loop() const { return g_main_loop_is_running(loop) && g_main_depth() <= 1; }

  // Ends run's loop, and with it the program through its exit path; where
  // that cannot be (before the loop, inside a dialog's loop), the signal
  // does what it does by default.
  void end_now(int number) {
    if (can_end_loop()) {
      exit_code = 0;
      g_main_loop_quit(loop);
      return;
    }
    std::signal(number, SIG_DFL);
    std::raise(number);
  }

  // A run that has ended is done with the end it was asked for.
  void end_done() {
    ending = false;
    if (end_bound != 0) g_source_remove(end_bound);
    end_bound = 0;
  }

  // Queues a marker for `flush`; false when the view cannot take one. While
  // another window holds GTK's grab (a question the page opened while a
  // marker waited), keys go to that window, and so would the marker coming
  // back from WebKit: the page is asked without one.
  bool send_marker(const std::shared_ptr<Flush>& flush) {
    GtkWidget* top = window;
    if (top == nullptr || view == nullptr || !gtk_widget_get_realized(GTK_WIDGET(view))) return false;
    GtkWidget* grab = gtk_grab_get_current();
    if (grab != nullptr && gtk_widget_get_toplevel(grab) != top) return false;
    GdkWindow* target = gtk_widget_get_window(top);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
    GdkDevice* keyboard = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr;
    if (target == nullptr || keyboard == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    forget_markers([now](std::uint64_t, const MarkerWait& w) { return now - w.sent > kMarkerStale; });
    const std::uint64_t serial = ++markers_sent;
    const std::string tag = std::string(kMarkerTag) + std::to_string(serial);
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = kMarkerKeyval;
    event->key.string = g_strdup(tag.c_str());
    event->key.length = static_cast<gint>(tag.size());
    gdk_event_set_device(event, keyboard);
    marker_waits[serial] = {flush, now};
    flush->marker = serial;
    // Keys before an earlier marker still out have been on their way since it.
    flush->out_since = marker_waits.begin()->second.sent;
    gdk_event_put(event);
    gdk_event_free(event);
    look_for_lost_marker(flush);
    return true;
  }

  template <typename Pred>
  void forget_markers(Pred&& forget) {
    for (auto it = marker_waits.begin(); it != marker_waits.end();) {
      it = forget(it->first, it->second) ? marker_waits.erase(it) : std::next(it);
    }
  }

  void marker_returned(std::uint64_t serial) {
    // Every marker before this one is past the page too, or lost.
    std::shared_ptr<Flush> flush;
    for (auto it = marker_waits.begin(); it != marker_waits.end() && it->first <= serial;) {
      if (it->first == serial) flush = it->second.flush.lock();
      it = marker_waits.erase(it);
    }
    if (flush && flush->done) run_close_handlers(flush);
  }

  // Looks again in a while whether the marker of `flush` is lost.
  void look_for_lost_marker(const std::shared_ptr<Flush>& flush) {
    if (!flush->done || flush->asked || flush->watch != 0) return;
    auto* data = new FlushOfLife(life, flush);
    flush->watch = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kLookMs,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<FlushOfLife*>(p);
          d->second->watch = 0;
          if (Impl* self = d->first->impl) self->count_page_keys(d->second);
          return G_SOURCE_REMOVE;
        },
        data, [](gpointer p) { delete static_cast<FlushOfLife*>(p); });
  }

  // Asks the page how many key events it has dispatched. It answers only
  // between scripts, and WebKit gives it keys one at a time, each after the
  // last one's answer: two answers with the same count mean no key was on
  // its way in WebKit in between.
  void count_page_keys(const std::shared_ptr<Flush>& flush) {
    if (!flush->done || flush->asked || view == nullptr) return;
    static constexpr std::string_view body = "return window.orvek._keys();";
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, flush->cancel,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<FlushOfLife> d(static_cast<FlushOfLife*>(p));
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          std::optional<double> count;
          bool taken = false;
          if (value != nullptr) {
            if (jsc_value_is_object(value)) {
              JSCValue* events = jsc_value_object_get_property(value, "events");
              JSCValue* press_taken = jsc_value_object_get_property(value, "pressTaken");
              if (jsc_value_is_number(events)) count = jsc_value_to_double(events);
              taken = jsc_value_to_boolean(press_taken) != FALSE;
              g_object_unref(events);
              g_object_unref(press_taken);
            }
            g_object_unref(value);
          }
          Impl* self = d->first->impl;
          if (self != nullptr) self->on_page_keys(d->second, count, taken);
        },
        new FlushOfLife(life, flush));
  }

  // `taken`: the input method holds a pending sequence, and with it the
  // marker: no use waiting once the keys before it have come.
  void on_page_keys(const std::shared_ptr<Flush>& flush, std::optional<double> count, bool taken) {
    if (!flush->done || flush->asked) return;
    const bool still = count && flush->keys_seen && *flush->keys_seen == *count;
    flush->keys_seen = count;
    const auto patience = taken           ? std::chrono::steady_clock::duration::zero()
                          : flush->ending ? std::chrono::steady_clock::duration(kEndingPatience)
                                          : std::chrono::steady_clock::duration(kMarkerPatience);
    const auto out = std::chrono::steady_clock::now() - flush->out_since;
    if ((still && out >= patience) || (flush->ending && out >= kEndingAskBy)) {
      // Lost with every marker sent before it: none is waited for again.
      const std::uint64_t lost = flush->marker;
      forget_markers([lost](std::uint64_t serial, const MarkerWait&) { return serial <= lost; });
      run_close_handlers(flush);
      return;
    }
    look_for_lost_marker(flush);
  }

  // The page's before-close handlers, once; `flush` ends with their answer.
  void run_close_handlers(const std::shared_ptr<Flush>& flush) {
    if (flush->asked || view == nullptr) return;
    flush->asked = true;
    if (flush->watch != 0) g_source_remove(flush->watch);
    flush->watch = 0;
    const std::string_view body =
        flush->ending ? "return await window.orvek._deliver('[{\"beforeClose\":true,\"ending\":true}]');"
                      : "return await window.orvek._deliver('[{\"beforeClose\":true}]');";
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, flush->cancel,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          std::unique_ptr<std::shared_ptr<Flush>> f(static_cast<std::shared_ptr<Flush>*>(p));
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          bool keep_open = false;
          if (value != nullptr) {
            if (jsc_value_is_string(value)) {
              char* text = jsc_value_to_string(value);
              keep_open = text != nullptr && std::string_view(text) == "keep-open";
              g_free(text);
            }
            g_object_unref(value);
          }
          // A failed call (the page went away, or the cancel after a
          // time-out) has answered nothing.
          (*f)->finish(value == nullptr ? FlushEnd::NotAnswered : keep_open ? FlushEnd::KeepOpen : FlushEnd::Settled);
        },
        new std::shared_ptr<Flush>(flush));
  }

  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->loaded = false;
      // The keys before them went with the old page.
      self->marker_waits.clear();
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      const char* uri = webkit_web_view_get_uri(v);
      self->loaded = uri != nullptr && on_scheme(uri);
    }
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!carries_uris(context)) return FALSE;
    if (!self->drag_inside) self->drag_paths.clear();  // a new drag
    self->queue_drop(self->drag_inside ? "over" : "enter");
    self->drag_inside = true;
    return FALSE;  // WebKit goes on with its own handling
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!carries_uris(context)) return;
    self->drag_inside = false;
    self->queue_drop("leave");
  }

  // GTK sends a leave just before the drop. WebKit asks for the data only
  // when it has none from the motion.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!carries_uris(context)) return FALSE;
    if (self->drag_paths.empty()) {
      self->dropping = true;
    } else {
      self->queue_drop("drop");
    }
    return FALSE;
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
    static_cast<Impl*>(data)->on_drag_uris(selection);
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<Impl*>(data)->on_process_ended();
  }

  static void on_responsive_changed(GObject* v, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(v));
  }

  // ---- the window's handlers ------------------------------------------------

  static void on_active_changed(GObject* w, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->focus = gtk_window_is_active(GTK_WINDOW(w));
  }

  // True holds the close back.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->hooks.close_requested) return FALSE;
    try {
      return self->hooks.close_requested(*self->app) ? TRUE : FALSE;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "close hook failed: %s\n", e.what());
      return FALSE;
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->view != nullptr) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view), self);
      g_signal_handlers_disconnect_by_data(self->view, self);
    }
    self->window = nullptr;
    self->view = nullptr;
    self->loaded = false;
    if (g_main_loop_is_running(self->loop)) g_main_loop_quit(self->loop);
  }
};

WebApp::WebApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

WebApp::~WebApp() = default;

Result<std::unique_ptr<WebApp>> WebApp::build(AppContext context, std::shared_ptr<CommandSink> sink, Hooks hooks) {
  if (g_get_prgname() == nullptr) g_set_prgname(context.identity.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(std::string("cannot open a display (DISPLAY is ") + (display ? display : "unset") + ")");
  }
  // GTK switched every category to the user's locale; numbers stay "C".
  std::setlocale(LC_NUMERIC, "C");
  follow_desktop_color_scheme();
  if (g_get_application_name() == nullptr) g_set_application_name(context.identity.product_name.c_str());

  auto impl = std::make_unique<Impl>();
  auto assets = AssetServer::start();
  if (!assets.ok()) return fail(assets.error());
  impl->assets = std::move(assets).value();
  for (const PageFile& f : context.page_files) impl->pages.emplace(std::string(f.path), f);
  for (const PageFile& f : bridge_files()) {
    if (f.path == "/bridge.js") impl->bridge_script = std::string(f.bytes);
  }
  replace_all(impl->bridge_script, "__ORVEK_ASSET_PORT__", std::to_string(impl->assets->port()));
  replace_all(impl->bridge_script, "__ORVEK_ASSET_TOKEN__", impl->assets->token());
  impl->policy = add_policy_source(context.policy, impl->assets->origin(), {"img-src", "media-src"});
  impl->context = std::move(context);
  impl->sink = std::move(sink);
  impl->hooks = std::move(hooks);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->catch_end_signals();
  impl->build_window();
  return std::unique_ptr<WebApp>(new WebApp(std::move(impl)));
}

Status<std::string> WebApp::start() {
  if (impl_->started) return Ok{};
  impl_->started = true;
  gtk_widget_show_all(impl_->window);
  webkit_web_view_load_uri(impl_->view, std::string(kIndex).c_str());
  if (impl_->hooks.setup) {
    try {
      return impl_->hooks.setup(*this);
    } catch (const std::exception& e) {
      return fail(std::string(e.what()));
    }
  }
  return Ok{};
}

int WebApp::run(std::function<void()> exit_callback) {
  auto started = start();
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  if (impl_->window != nullptr) g_main_loop_run(impl_->loop);
  impl_->end_done();
  if (exit_callback) exit_callback();
  return impl_->exit_code;
}

void WebApp::request_exit(int code) {
  auto life = impl_->life;
  auto* data = new std::pair<std::shared_ptr<Life>, int>(life, code);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<std::pair<std::shared_ptr<Life>, int>*>(p);
        if (Impl* self = d->first->impl) {
          self->exit_code = d->second;
          g_main_loop_quit(self->loop);
        }
        return G_SOURCE_REMOVE;
      },
      data, [](gpointer p) { delete static_cast<std::pair<std::shared_ptr<Life>, int>*>(p); });
}

Status<std::string> WebApp::emit(std::string_view name, std::string_view payload) {
  if (!json::parse(payload).ok()) return fail("event " + std::string(name) + ": the payload is not JSON");
  std::string item = "{\"event\":";
  json::append_string_literal(item, name);
  item += ",\"payload\":";
  item += payload;
  item += '}';
  impl_->queue_item(std::move(item));
  return Ok{};
}

void WebApp::register_operation(std::string name, Operation operation) {
  impl_->operations[std::move(name)] = std::move(operation);
}

void* WebApp::main_window() const { return impl_->view != nullptr ? impl_->window : nullptr; }
bool WebApp::has_focus() const { return impl_->focus; }

Status<std::string> WebApp::allow_asset(const std::filesystem::path& path) { return impl_->assets->allow(path); }
std::string WebApp::asset_url(std::string_view path) const { return impl_->assets->url_for(path); }
std::string WebApp::asset_origin() const { return impl_->assets->origin(); }

bool WebApp::page_live() const {
  return impl_->view != nullptr && impl_->loaded && impl_->responsive && !impl_->gave_up;
}

void WebApp::flush_page(std::chrono::milliseconds timeout, std::function<void(FlushEnd)> done, bool ending) {
  if (!page_live()) {
    if (done) done(FlushEnd::NotAnswered);
    return;
  }
  auto flush = std::make_shared<Flush>();
  flush->done = std::move(done);
  flush->ending = ending;
  flush->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer p) -> gboolean {
        auto& f = *static_cast<std::shared_ptr<Flush>*>(p);
        f->timer = 0;
        f->finish(FlushEnd::NotAnswered);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Flush>(flush), [](gpointer p) { delete static_cast<std::shared_ptr<Flush>*>(p); });
  // Without a view that takes keys no key can be on its way to the page.
  if (!impl_->send_marker(flush)) impl_->run_close_handlers(flush);
}

}  // namespace orvek::platform

namespace orvek::platform::test_hooks {

void* web_view(WebApp& app) { return app.impl().view; }
void allow_navigation(WebApp& app, std::string prefix) { app.impl().test_prefixes.push_back(std::move(prefix)); }
int refused_navigations(WebApp& app) { return app.impl().refused_navigations; }
int process_ends(WebApp& app) { return app.impl().process_ends; }
void time_messages(WebApp& app, std::function<void(std::chrono::nanoseconds)> each) {
  app.impl().message_timer = std::move(each);
}

}  // namespace orvek::platform::test_hooks
