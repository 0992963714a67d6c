// What a desktop panel does with the program's notification-area item, for the end-to-end
// tests: a minimal StatusNotifierWatcher so the item registers, the item and its menu read
// back over D-Bus, clicks sent as dbusmenu events; and a real notification daemon with a bus
// monitor that records what it was asked to show. Everything lives on the test's own bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"

namespace torvane::tray::testing {

// Connects to the bus at `address` (the process's session bus when empty).
GDBusConnection* connectBus(const std::string& address);

// A minimal org.kde.StatusNotifierWatcher, so appindicator registers its item instead of
// falling back to the old system tray.
class Watcher {
 public:
  explicit Watcher(std::string busAddress = "");
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool owned();
  // Answers the next n registrations with an error, as a panel in trouble may.
  void refuseRegistrations(int n);
  // The registered item's bus name and object path, empty until it registered.
  std::pair<std::string, std::string> item();

 private:
  void run();
  bool claimName(GDBusConnection* conn);
  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self);
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer self);

  const std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Mutex mu_;
  bool owned_ GUARDED_BY(mu_) = false;
  std::string service_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  int refuse_ GUARDED_BY(mu_) = 0;
};

// One entry of the item's menu as the panel reads it.
struct MenuNode {
  int id = 0;
  std::string label;
  bool visible = true;
  bool enabled = true;
  int toggleState = -1;  // -1: no check mark
  std::vector<MenuNode> children;

  const MenuNode* find(const std::string& l) const;
  const MenuNode* findPrefix(const std::string& prefix) const;
};
std::string dump(const MenuNode& n, int depth = 0);

// The panel's side of one registered item.
class Panel {
 public:
  explicit Panel(std::string busAddress = "");
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // The watcher took its name on the bus (wait for it before the program starts).
  bool ready();
  // Waits (bounded) for an item to register from a bus name other than the one remembered,
  // and remembers it.
  ::testing::AssertionResult waitForItem(std::chrono::seconds limit);
  bool nameOwned(const char* name);
  Watcher& watcher() { return watcher_; }

  std::string itemProperty(const char* name);
  // The menu as a panel reads it when the user opens it: AboutToShow, then the layout.
  std::optional<MenuNode> openMenu();
  // Opens the menu until pred holds for it (the item follows the agent every 2 s).
  ::testing::AssertionResult menuShows(const std::function<bool(const MenuNode&)>& pred, MenuNode* out = nullptr,
                                       std::chrono::seconds limit = std::chrono::seconds(20));
  ::testing::AssertionResult click(int id);
  // The item's secondary activation, which stands for the double-click.
  ::testing::AssertionResult secondaryActivate();

 private:
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply);

  const std::string address_;
  Watcher watcher_;
  GDBusConnection* bus_ = nullptr;
  std::string service_, item_;
};

// notification-daemon on the bus, and dbus-monitor writing every Notify call to a file.
class NotificationSink {
 public:
  static constexpr const char* kDaemon = "/usr/lib/notification-daemon/notification-daemon";

  // env: the environment that points both at the test's bus; files go into dir.
  Status start(Panel& panel, const std::vector<std::string>& env, const std::string& dir);
  void stop();
  ~NotificationSink() { stop(); }
  bool notified(const std::string& text) const;
  std::string shown() const;

 private:
  std::string notes_;
  std::optional<process::Child> daemon_, monitor_;
};

}  // namespace torvane::tray::testing
