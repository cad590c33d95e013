/*
 * Opens web addresses and shows files in the desktop's file manager. The two operations registered
 * for the page check their JSON arguments first: an address must lie under the site root, a path
 * must be absolute. The work then moves to GLib's main context and runs as a chain of asynchronous
 * calls; the request travels on the heap from one to the next, and the last reports the outcome.
 * Showing a file falls back to opening its parent folder when the session bus or the file manager
 * call fails.
 */
#include "platform/opener.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "base/json.h"
#include "base/url.h"
#include "platform/web_app.h"

namespace orvek::platform {

namespace {

// Runs `fn` on the default main context (at once when already there).
void on_main(std::function<void()> fn) {
  // GLib carries only a pointer, so the function lives on the heap until the destroy notify below
  // frees it, after the call.
  auto* p = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void finish(OpenDone& done, Status<std::string> status) {
  if (done) done(std::move(status));
}

// Frees `error`, so the caller must not use it afterwards; a null error or message gives
// `fallback`.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

void launch_default(const std::string& uri, OpenDone done) {
  auto* keep = new OpenDone(std::move(done));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back what `keep` let go of, so the callback is freed on both paths.
        std::unique_ptr<OpenDone> d(static_cast<OpenDone*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          finish(*d, Ok{});
        } else {
          finish(*d, fail(take_error(error, "the address could not be opened")));
        }
      },
      keep);
}

// One request to show a file. The steps pass it on as a unique_ptr, released to GLib while a call
// is pending and taken back in its callback.
struct Reveal {
  std::filesystem::path path;
  OpenDone done;
  int timeout_ms;
};

void open_parent(std::unique_ptr<Reveal> r) {
  gchar* uri = g_filename_to_uri(r->path.parent_path().c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    finish(r->done, fail(std::string("the folder could not be opened")));
    return;
  }
  const std::string text = uri;
  g_free(uri);
  launch_default(text, std::move(r->done));
}

void call_show_items(GDBusConnection* bus, std::unique_ptr<Reveal> r) {
  gchar* uri = g_filename_to_uri(r->path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    open_parent(std::move(r));
    return;
  }
  const gchar* uris[] = {uri, nullptr};
  // The "^as" format copies the strings, so `uri` can be freed before the call; the call takes
  // over the floating variant.
  GVariant* args = g_variant_new("(^ass)", uris, "");
  g_free(uri);
  // Read beforehand, because r.release() below empties `r` and the order in which arguments are
  // evaluated is not fixed.
  const int timeout = r->timeout_ms;
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", args, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
          finish(r->done, Ok{});
          return;
        }
        g_clear_error(&error);
        // An error or a time-out ends here: the folder is opened instead, without the file being
        // pointed out.
        open_parent(std::move(r));
      },
      r.release());
}

// Decoded first, so that "%2e%2e" counts as ".." too.
bool dot_segment(std::string_view segment) {
  const std::string plain = percent_decode(segment);
  return plain == "." || plain == "..";
}

Result<std::string> refused() { return fail(std::string(kAddressRefused)); }

const json::Value* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->kind() == json::Kind::String ? v : nullptr;
}

}  // namespace

void open_url(std::string url, OpenDone done) {
  on_main([url = std::move(url), done = std::move(done)]() mutable { launch_default(url, std::move(done)); });
}

void show_in_folder(std::filesystem::path path, OpenDone done, std::chrono::milliseconds timeout) {
  // Shared only so that the hop to the main thread can copy it.
  auto request =
      std::make_shared<Reveal>(Reveal{std::move(path), std::move(done), static_cast<int>(timeout.count())});
  on_main([request] {
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
          GDBusConnection* bus = g_bus_get_finish(result, nullptr);
          if (bus == nullptr) {
            open_parent(std::move(r));
            return;
          }
          call_show_items(bus, std::move(r));
          g_object_unref(bus);
        },
        new Reveal(std::move(*request)));
  });
}

// Gives the normalised text of `url` if it is https, on the root's host and port and under the
// root's path. An empty or unfit root refuses every address.
Result<std::string> site_scoped_url(std::string_view site_root, std::string_view url) {
  if (site_root.empty()) return refused();
  auto root = normalize_url(site_root);
  if (!root.ok() || root->scheme != "https" || root->host.empty() || !root->user.empty() || root->password ||
      root->query || root->fragment) {
    return refused();
  }
  // Browsers drop tabs and line breaks inside addresses and read a
  // backslash as a slash: such text is never what it seems.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return refused();
  }
  auto u = normalize_url(url);
  if (!u.ok() || u->scheme != "https" || !u->has_authority || u->host != root->host || u->port != root->port ||
      !u->user.empty() || u->password) {
    return refused();
  }
  std::string base = root->path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string& path = u->path;
  // The added slash keeps siblings out: with base "/docs", the paths "/docs" and "/docs/a" pass
  // and "/docs2" does not.
  const bool under_root = path == base || path.compare(0, base.size() + 1, base + "/") == 0;
  if (!under_root) return refused();
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start + 1);
    if (end == std::string::npos) end = path.size();
    // `start` is on the slash before a segment: in "/a/b", 0 and 2 give "a", then 2 and 4 give
    // "b". A dot segment could lead back out of the base after the prefix test has passed.
    if (dot_segment(std::string_view(path).substr(start + 1, end - start - 1))) return refused();
    start = end;
  }
  // The normalised text is returned, not the caller's, so what gets opened is what was checked.
  return u->text();
}

void register_opener(WebApp& app, std::string site_root, std::chrono::milliseconds reveal_timeout) {
  app.register_operation("opener.open_url", [root = std::move(site_root)](const std::string& args, Reply reply) {
    auto parsed = json::parse(args);
    const json::Value* url = parsed.ok() ? string_arg(*parsed, "url") : nullptr;
    auto allowed = url != nullptr ? site_scoped_url(root, url->as_string()) : refused();
    if (!allowed.ok()) {
      reply.error(allowed.error());
      return;
    }
    // The shared pointer makes the callback copyable, as std::function demands, whatever Reply
    // itself allows.
    auto shared = std::make_shared<Reply>(std::move(reply));
    open_url(*allowed, [shared](Status<std::string> s) {
      if (s.ok()) {
        shared->value("null");
      } else {
        shared->error(s.error());
      }
    });
  });
  app.register_operation("opener.reveal_item_in_dir", [reveal_timeout](const std::string& args, Reply reply) {
    auto parsed = json::parse(args);
    const json::Value* path = parsed.ok() ? string_arg(*parsed, "path") : nullptr;
    // g_filename_to_uri takes absolute paths only, so any other is answered here.
    if (path == nullptr || path->as_string().empty() || path->as_string()[0] != '/') {
      reply.error("the path to show is not an absolute path");
      return;
    }
    auto shared = std::make_shared<Reply>(std::move(reply));
    show_in_folder(
        path->as_string(),
        [shared](Status<std::string> s) {
          if (s.ok()) {
            shared->value("null");
          } else {
            shared->error(s.error());
          }
        },
        reveal_timeout);
  });
}

}  // namespace orvek::platform
