// Torvane, the signed-in user's desktop program: one window over the embedded pages and the
// notification-area item, both talking to the agent over its pipe. It takes no switches and
// never starts the agent.
#include <cstdio>
#include <ctime>

#include "apps/desktop/app.hpp"
#include "apps/desktop/shell_gtk.hpp"
#include "apps/desktop/startup_error.hpp"
#include "apps/desktop/tray/notifications.hpp"
#include "apps/desktop/tray/notify_libnotify.hpp"
#include "apps/desktop/tray/tray_controller.hpp"
#include "apps/desktop/tray_link.hpp"
#include "apps/desktop/update_relaunch.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/localtime.hpp"
#include "internal/singleton/singleton.hpp"

#ifndef TORVANE_BUILD_MODE
#define TORVANE_BUILD_MODE "dev"
#endif

namespace {

using namespace torvane;

// A fatal line as the standard logger writes it: local date and time, then the text.
[[noreturn]] void fatal(const std::string& line) {
  const std::tm t = platform::localTime(std::chrono::system_clock::now());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &t);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::exit(1);
}

[[noreturn]] void startupFailure(const Error& err) {
  const desktop::StartupAlert alert = desktop::startupAlert(err);
  if (desktop::alertShowable(alert)) desktop::showAlertBox(alert.title, alert.text);
  fatal(desktop::startupFailureLine(alert, err));
}

}  // namespace

int main() {
  buildinfo::InitFromEnvironment();
  // The watcher's start time is the program's start.
  (void)desktop::updateRelaunch::process();
  auto lock = singleton::Acquire(desktop::kSingleInstanceName);
  if (!lock) startupFailure(lock.error());

  // Toasts outlive the App: the tray's and the watcher's tasks are joined before it goes.
  tray::LibnotifyNotifier notifier;
  std::unique_ptr<desktop::TrayLink> link;

  desktop::AppOptions opts;
  opts.buildMode = TORVANE_BUILD_MODE;
  opts.startTasks = [&notifier, &link](desktop::App& a, const Context& ctx) {
    a.go([&notifier, &link, ctx] { tray::watchNotifications(ctx, *link, notifier, systemClock()); });
  };
  auto app = std::make_unique<desktop::App>(std::move(opts));
  desktop::setProcessApp(app.get());
  link = std::make_unique<desktop::TrayLink>(*app);

  app->stopTray.set([] { tray::stopTray(); });
  // The item's work waits on the shell's loop, which starts below.
  tray::startTray(*link, notifier);

  desktop::GtkShell shell(*app);
  auto st = shell.run();
  // Whether the loop ran or never started, the tray's thread and tasks end here, before the
  // App they call goes.
  tray::stopTray();
  tray::waitTray();
  if (!st) {
    // The lock goes with the process.
    app->close();
    fatal(st.error().message());
  }
  app->close();
  desktop::setProcessApp(nullptr);
  app.reset();
  lock->Release();
  return 0;
}
