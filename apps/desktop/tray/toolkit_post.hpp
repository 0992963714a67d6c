// Hands work to the GTK loop: queued on the default main context behind earlier work, run by
// whichever thread iterates it (the program's main thread). The tray and the shell share it
// so that their changes reach the widgets in one order.
#pragma once

#include <glib.h>

#include <functional>

namespace torvane::tray {

inline void postToToolkit(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

}  // namespace torvane::tray
