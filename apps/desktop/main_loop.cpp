#include "apps/desktop/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace torvane::desktop {

namespace {
std::atomic<std::thread::id> mainThread;
}  // namespace

void claimMainThread() { mainThread = std::this_thread::get_id(); }

bool onMainThread() { return std::this_thread::get_id() == mainThread.load(); }

void onMain(std::function<void()> fn) {
  if (onMainThread()) {
    fn();
    return;
  }
  // Not g_main_context_invoke: while the loop is between runs (before gtk_main, after it
  // returned) nobody owns the context, and invoke would then run fn right here, making a
  // GTK call on a worker thread.
  auto* f = new std::function<void()>(std::move(fn));
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      src,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

}  // namespace torvane::desktop
