#include "apps/desktop/tray/notify_libnotify.hpp"

#include <libnotify/notify.h>

#include <cstring>

namespace torvane::tray {

namespace {

// Whether the notification service reads bodies as markup. Bodies carry outside text (a
// blocked domain, a category, a posture description), which must show as it is, never as a
// tag or a link.
bool serverReadsMarkup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (c->data && std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

void LibnotifyNotifier::notify(const std::string& title, const std::string& message) {
  MutexLock lk(mu_);
  if (!notify_is_initted() && !notify_init("Torvane")) return;
  // The summary is plain text on every service; only the body may be markup.
  gchar* body = serverReadsMarkup() ? g_markup_escape_text(message.c_str(), static_cast<gssize>(message.size()))
                                    : g_strdup(message.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), body, nullptr);
  g_free(body);
  if (!n) return;
  // A notification that cannot be shown (no notification service) is dropped silently.
  (void)notify_notification_show(n, nullptr);
  g_object_unref(n);
}

}  // namespace torvane::tray
