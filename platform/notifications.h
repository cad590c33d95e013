#pragma once
// Desktop notifications. A notification service that takes the call and
// never answers holds its caller for 25 s, so every notification goes to one
// dedicated thread and show() returns at once.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvek::platform {

inline constexpr const char* kDesktopEntry = "ai.orvek.captions";
// Notifications waiting for the thread; a new one beyond this drops the oldest.
inline constexpr std::size_t kMaxPendingNotifications = 4;

class Notifier {
 public:
  // Process-wide; never destroyed (its thread may be inside a call at exit).
  static Notifier& instance();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues the notification and returns; every failure is ignored. The title
  // is plain text; the body is escaped when the server reads markup.
  void show(std::string title, std::string body);

  // Notifications the thread is done with (shown, refused or dropped).
  std::uint64_t handled() const;

  struct Impl;

 private:
  Notifier();
  Impl* impl_;
};

}  // namespace orvek::platform
