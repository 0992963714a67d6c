#include "apps/desktop/main_loop.hpp"

#include <atomic>
#include <thread>

#include "apps/desktop/tray/toolkit_post.hpp"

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
  tray::postToToolkit(std::move(fn));
}

}  // namespace torvane::desktop
