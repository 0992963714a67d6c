// The one GTK loop of the program: it runs on the main thread, and every window, page and
// notification-area change is handed to it from whatever thread wants it.
#pragma once

#include <functional>

namespace torvane::desktop {

// Marks the calling thread as the loop's own; the shell calls it before it starts GTK.
void claimMainThread();
bool onMainThread();
// Runs fn on the main thread: at once when called there, otherwise queued for the loop in
// the order of the calls. Never on the calling thread, even while no loop is running.
void onMain(std::function<void()> fn);

}  // namespace torvane::desktop
