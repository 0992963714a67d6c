// A small stand-in for the desktop program, for the end-to-end test: the real tray
// controller, notification-area item and notifications, with a shell that talks to the
// agent socket given on the command line and writes each window command it receives as
// one line to the events file. Quit from the menu ends it.
#include <gtk/gtk.h>

#include <cstdio>
#include <thread>

#include "apps/desktop/tray/notifications.hpp"
#include "apps/desktop/tray/notify_libnotify.hpp"
#include "apps/desktop/tray/shell_testing.hpp"
#include "apps/desktop/tray/tray_controller.hpp"
#include "internal/base/files.hpp"

int main(int argc, char** argv) {
  using namespace torvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: tray_host AGENT_SOCKET EVENTS_FILE\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const std::string eventsPath = argv[2];
  tray::testing::SocketShell shell(argv[1]);
  Mutex eventsMu;
  std::string events;
  shell.onCommand = [&](const std::string& what) {
    std::string all;
    {
      MutexLock lk(eventsMu);
      events += what + "\n";
      all = events;
    }
    files::WriteOptions o;
    o.sync = false;
    (void)files::writeAtomic(eventsPath, all, o);
    if (what == "quit") {
      tray::stopTray();
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  };
  tray::LibnotifyNotifier notifier;
  tray::startTray(shell, notifier);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread watcher([&, c = ctx] { tray::watchNotifications(c, shell, notifier, systemClock()); });
  gtk_main();
  tray::waitTray();
  cancel();
  watcher.join();
  return 0;
}
