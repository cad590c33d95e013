/*
 * Shows the GTK file choosers, yes/no questions and plain messages, and exposes all but the last
 * as operations the web page can call with JSON arguments. An operation parses its arguments,
 * opens a dialog and returns at once; the answer arrives later in a GTK signal handler, which
 * calls the stored callback and through it the reply. Both choosers share one routine for filters,
 * display and clean-up. The plain message differs: it blocks in a nested main loop until
 * dismissed.
 */
#include "platform/dialogs.h"

#include <memory>
#include <utility>

#include "base/json.h"
#include "platform/linux/dialogs_gtk.h"
#include "platform/web_app.h"

namespace orvek::platform {

namespace {

// The cast is not checked at run time, so the app's main window has to be a GtkWindow.
GtkWindow* parent_of(WebApp& app) { return static_cast<GtkWindow*>(app.main_window()); }

struct FileRequest {
  PathDone done;
};

// Takes over the caller's reference to the chooser and releases it in the response handler. Any
// response but accept, or an accept without a local filename, passes an empty optional to the
// callback.
void show_file_chooser(GtkFileChooserNative* native, const std::vector<FileFilter>& filters, PathDone done) {
  for (const FileFilter& f : filters) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), make_file_filter(f));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<FileRequest> request(static_cast<FileRequest*>(data));
                     std::optional<std::filesystem::path> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     // Disconnecting comes before the unref, while the dialog is still valid, and
                     // keeps the handler from running again with a request that is freed on
                     // return. The callback comes last, so it may open another dialog.
                     g_signal_handlers_disconnect_by_data(dialog, data);
                     g_object_unref(dialog);
                     if (request->done) request->done(std::move(path));
                   }),
                   new FileRequest{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Malformed parts are skipped rather than reported: {"name":"Video","extensions":["mp4","",7]}
// yields one filter with just "mp4".
std::vector<FileFilter> filters_of(const json::Value& args) {
  std::vector<FileFilter> out;
  const json::Value* list = args.find("filters");
  if (list == nullptr || list->kind() != json::Kind::Array) return out;
  for (const json::Value& item : list->items()) {
    if (item.kind() != json::Kind::Object) continue;
    FileFilter f;
    if (const json::Value* n = item.find("name"); n != nullptr && n->kind() == json::Kind::String) f.name = n->as_string();
    if (const json::Value* e = item.find("extensions"); e != nullptr && e->kind() == json::Kind::Array) {
      for (const json::Value& ext : e->items()) {
        if (ext.kind() == json::Kind::String && !ext.as_string().empty()) f.extensions.push_back(ext.as_string());
      }
    }
    // A GTK filter without patterns matches no file, so an entry with no usable extension is
    // dropped.
    if (!f.extensions.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Only a JSON true counts; a missing key, the string "true" or the number 1 all read as false.
bool flag(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->kind() == json::Kind::Bool && v->as_bool();
}

// Turns a chooser's result into JSON: a string for a path, null for a cancelled dialog. Holding
// the reply through a shared pointer keeps the lambda copyable even if the reply itself is not.
PathDone path_reply(Reply reply) {
  auto shared = std::make_shared<Reply>(std::move(reply));
  return [shared](std::optional<std::filesystem::path> path) {
    if (!path) {
      shared->value("null");
      return;
    }
    json::Writer w;
    w.string(path->string());
    shared->value(w.take());
  };
}

}  // namespace

// Builds a pattern that ignores ASCII case by bracketing both forms of each letter: "mp4" becomes
// "*.[mM][pP]4". The wildcards *, ? and [ are bracketed to match literally, so "a*" gives
// "*.[aA][*]". Other bytes, including those of non-ASCII letters, are copied and stay
// case-sensitive.
std::string extension_glob(std::string_view extension) {
  std::string glob = "*.";
  for (char c : extension) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower != upper) {
      glob += '[';
      glob += lower;
      glob += upper;
      glob += ']';
    } else if (c == '*' || c == '?' || c == '[') {
      glob += '[';
      glob += c;
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

GtkFileFilter* make_file_filter(const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const std::string& ext : filter.extensions) gtk_file_filter_add_pattern(f, extension_glob(ext).c_str());
  return f;
}

void choose_file(WebApp& app, std::vector<FileFilter> filters, PathDone done) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new("Open", parent_of(app), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), FALSE);
  show_file_chooser(native, filters, std::move(done));
}

void choose_save_path(WebApp& app, const std::filesystem::path& proposed, std::vector<FileFilter> filters,
                      PathDone done) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new("Save", parent_of(app), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // Only an absolute path sets the folder: "/home/u/a.srt" opens /home/u with the name a.srt,
  // while "sub/a.srt" supplies just the name.
  if (proposed.has_parent_path() && proposed.is_absolute()) {
    gtk_file_chooser_set_current_folder(chooser, proposed.parent_path().c_str());
  }
  if (proposed.has_filename()) gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
  show_file_chooser(native, filters, std::move(done));
}

// Only the Yes button gives true; Escape or closing the window sends another response and counts
// as no. The "%s" format keeps percent signs in the message from being read as directives.
void ask_yes_no(WebApp& app, const std::string& message, std::function<void(bool)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(app), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kQuestionTitle).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "No", GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Yes", GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  // Answered once: by a response, or false when the dialog goes without one
  // (its parent window closed).
  struct Question {
    std::function<void(bool)> done;
    // The callback is moved out and cleared before it runs, so the "destroy" signal that follows a
    // response finds nothing left to call.
    void answer(bool yes) {
      if (!done) return;
      auto d = std::move(done);
      done = nullptr;
      d(yes);
    }
  };
  auto* question = new Question{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     static_cast<Question*>(data)->answer(response == GTK_RESPONSE_YES);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   question);
  // The question is freed by the closure's destroy notifier, not in a handler, because both
  // handlers use it and "destroy" fires after "response".
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Question*>(data)->answer(false); }),
      question, [](gpointer data, GClosure*) { delete static_cast<Question*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

void show_message(const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                             message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kQuestionTitle).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Returns immediately; the message appears from the main loop, and the follow-up runs once it has
// been dismissed. Returning G_SOURCE_REMOVE makes this happen once, after which the notifier frees
// the stored strings and callback.
void show_message_then(std::string message, std::function<void()> then) {
  struct Later {
    std::string message;
    std::function<void()> then;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* later = static_cast<Later*>(p);
        show_message(later->message);
        if (later->then) later->then();
        return G_SOURCE_REMOVE;
      },
      new Later{std::move(message), std::move(then)}, [](gpointer p) { delete static_cast<Later*>(p); });
}

// The operations keep a plain pointer to the app, so it must outlive them.
void register_dialogs(WebApp& app) {
  WebApp* self = &app;
  app.register_operation("dialog.open", [self](const std::string& args, Reply reply) {
    auto parsed = json::parse(args);
    if (!parsed.ok()) return reply.error("invalid arguments of dialog.open");
    // The callback carries a single path, so requests for several files or a folder are refused
    // instead of being partly honoured.
    if (flag(*parsed, "multiple") || flag(*parsed, "directory")) {
      return reply.error("the open dialog chooses one file");
    }
    choose_file(*self, filters_of(*parsed), path_reply(std::move(reply)));
  });
  app.register_operation("dialog.save", [self](const std::string& args, Reply reply) {
    auto parsed = json::parse(args);
    if (!parsed.ok()) return reply.error("invalid arguments of dialog.save");
    std::filesystem::path proposed;
    if (const json::Value* p = parsed->find("defaultPath"); p != nullptr && p->kind() == json::Kind::String) {
      proposed = p->as_string();
    }
    choose_save_path(*self, proposed, filters_of(*parsed), path_reply(std::move(reply)));
  });
  auto question = [self](const std::string& args, Reply reply) {
    auto parsed = json::parse(args);
    // Unparsable arguments and a missing or non-string message end in the same error, before any
    // dialog opens.
    const json::Value* message = parsed.ok() ? parsed->find("message") : nullptr;
    if (message == nullptr || message->kind() != json::Kind::String) {
      return reply.error("the question has no message");
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    ask_yes_no(*self, message->as_string(), [shared](bool yes) { shared->value(yes ? "true" : "false"); });
  };
  app.register_operation("dialog.ask", question);
  app.register_operation("dialog.confirm", question);
}

}  // namespace orvek::platform
