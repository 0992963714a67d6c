#include "apps/desktop/tray/notify_libnotify.hpp"

#include <libnotify/notify.h>

namespace torvane::tray {

void LibnotifyNotifier::notify(const std::string& title, const std::string& message) {
  MutexLock lk(mu_);
  if (!notify_is_initted() && !notify_init("Torvane")) return;
  NotifyNotification* n = notify_notification_new(title.c_str(), message.c_str(), nullptr);
  if (!n) return;
  // A notification that cannot be shown (no notification service) is dropped silently.
  (void)notify_notification_show(n, nullptr);
  g_object_unref(n);
}

}  // namespace torvane::tray
