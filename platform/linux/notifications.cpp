/*
 * Shows desktop notifications through libnotify on one background thread, so that callers need not
 * wait for the notification server. show puts title and body on a bounded queue and starts the
 * thread at first use; the thread takes them out in order and delivers them. The handled count
 * also covers dropped and failed ones, so in the end it rises once for each show call.
 */
#include "platform/notifications.h"

#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/thread.h"

namespace orvek::platform {

struct Notifier::Impl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, std::string>> pending;
  bool started = false;
  std::atomic<std::uint64_t> handled{0};

  // The thread's state; touched by the thread only.
  bool initialised = false;
  bool body_markup = false;

  void run() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !pending.empty(); });
        next = std::move(pending.front());
        pending.pop_front();
      }
      // Called without the lock: the server may be slow, and show needs the mutex.
      deliver(next.first, next.second);
      handled.fetch_add(1);
    }
  }

  void deliver(const std::string& title, const std::string& body) {
    if (!initialised) {
      if (!notify_init("Orvek Lumetra")) return;  // tried again with the next one
      initialised = true;
      // Read once: the server's capabilities do not change under a session.
      GList* caps = notify_get_server_caps();
      for (GList* c = caps; c != nullptr; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) body_markup = true;
      }
      g_list_free_full(caps, g_free);
    }
    // A server with body-markup would read characters such as the ampersand as markup, so they are
    // escaped for it; others get the plain text.
    gchar* escaped = body_markup ? g_markup_escape_text(body.c_str(), -1) : nullptr;
    NotifyNotification* n = notify_notification_new(title.c_str(), escaped != nullptr ? escaped : body.c_str(),
                                                    nullptr);
    g_free(escaped);
    if (n == nullptr) return;
    notify_notification_set_hint_string(n, "desktop-entry", kDesktopEntry);
    GError* error = nullptr;
    notify_notification_show(n, &error);  // the outcome is not reported
    g_clear_error(&error);
    g_object_unref(n);
  }
};

Notifier::Notifier() : impl_(new Impl) {}

Notifier& Notifier::instance() {
  // Never deleted, since the detached thread uses the Impl for as long as the process runs.
  static Notifier* const notifier = new Notifier;
  return *notifier;
}

void Notifier::show(std::string title, std::string body) {
  Impl* impl = impl_;
  std::lock_guard lock(impl->mutex);
  if (!impl->started) {
    ThreadOptions options;
    options.name = "notifications";
    options.detached = true;
    if (!start_thread([impl] { impl->run(); }, options).ok()) {
      impl->handled.fetch_add(1);
      return;  // no thread: nothing is shown, and nothing waits
    }
    // Set only after a successful start, so after a failure the next show tries again.
    impl->started = true;
  }
  if (impl->pending.size() >= kMaxPendingNotifications) {
    impl->pending.pop_front();
    impl->handled.fetch_add(1);
  }
  impl->pending.emplace_back(std::move(title), std::move(body));
  impl->changed.notify_one();
}

std::uint64_t Notifier::handled() const { return impl_->handled.load(); }

}  // namespace orvek::platform
