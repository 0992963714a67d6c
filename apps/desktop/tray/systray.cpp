#include "apps/desktop/tray/systray.hpp"
#include "apps/desktop/tray/toolkit_post.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/files.hpp"
#include "internal/base/func_slot.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"

namespace torvane::tray::systray {

// The item's id on the bus; appindicator derives the object path from it.
constexpr const char* kIndicatorID = "Torvane";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/Torvane";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr size_t kTooltipUnits = 127;
// A watcher on the bus registers an item within moments. appindicator gives up for good on
// a registration that failed (its bus arriving after its first try, a watcher that answered
// with an error), so an item still unregistered after this long is made again.
constexpr guint kRegisterCheckMs = 3000;
constexpr int kRegisterAttempts = 3;

struct Library {
  SharedMutex itemsMu;
  std::map<uint32_t, std::unique_ptr<MenuItem>> items GUARDED_BY(itemsMu);
  std::atomic<uint32_t> lastID{0};

  FuncSlot<void()> onMenuOpen;
  FuncSlot<void()> onDoubleClick;

  Mutex logMu;
  log::LoggerPtr logger GUARDED_BY(logMu) = log::Discard();

  // Run waits for Quit's end here. Quit may come before Run starts (a program whose shell
  // never opened stops the item at once), so neither flag is ever reset, and Run hands its
  // exit hook over under the same lock: the hook runs once, whichever comes first.
  Mutex runMu;
  std::condition_variable_any runCv;
  bool quitStarted GUARDED_BY(runMu) = false;
  bool quitDone GUARDED_BY(runMu) = false;
  std::function<void()> onExit GUARDED_BY(runMu);

  bool quitRequested() EXCLUDES(runMu) {
    MutexLock lk(runMu);
    return quitStarted;
  }

  Mutex iconMu;
  std::string iconPath GUARDED_BY(iconMu);
  // The folder made for this process's icons when the session has no runtime folder;
  // removed at Quit.
  std::string iconDir GUARDED_BY(iconMu);
  bool iconDirOwned GUARDED_BY(iconMu) = false;

  // Touched on the toolkit thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* root = nullptr;
  DbusmenuMenuitem* servedRoot = nullptr;  // the root item whose openings run the hook
  std::map<uint32_t, GtkWidget*> widgets;
  std::map<uint32_t, GtkWidget*> submenus;
  gulong connectionHandler = 0;  // the item's connection-changed handler
  GDBusConnection* bus = nullptr;
  guint filterID = 0;
  std::string title = "Torvane";  // the item's last title, for an item made again
  int registerAttempts = 0;

  void logError(const std::string& msg) { current()->error(msg, {{"logger", "systray"}}); }
  void logWarn(const std::string& msg) { current()->warn(msg, {{"logger", "systray"}}); }
  log::LoggerPtr current() {
    MutexLock lk(logMu);
    return logger;
  }

  struct ItemState {
    uint32_t parent = 0;
    bool checkable = false;
    std::string title;
    bool disabled = false, checked = false, hidden = false;
  };
  std::optional<ItemState> stateOf(uint32_t id) {
    ReaderLock lk(itemsMu);
    auto it = items.find(id);
    if (it == items.end()) return std::nullopt;
    const MenuItem& m = *it->second;
    return ItemState{m.parent_, m.checkable_, m.title_, m.disabled_, m.checked_, m.hidden_};
  }

  static Library& get() {
    static Library* lib = new Library();  // lives as long as the toolkit's callbacks may run
    return *lib;
  }
};

namespace {

// Runs fn on the toolkit thread: at once when called there, else queued behind earlier
// work, so changes reach the widgets in the order they were made.
void onToolkit(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  postToToolkit(std::move(fn));
}

// The item's icon files go where no other user can plant a file under the name the item
// will show: the session's runtime folder, else a folder of this process's own in the
// temporary folder, made 0700.
Result<std::string> iconFolderLocked(Library& lib) REQUIRES(lib.iconMu) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    const std::string dir = files::joinPath(runtime, "torvane");
    if (auto st = files::ensureOwnerOnlyDir(dir); !st) return fail(st.error());
    return dir;
  }
  if (lib.iconDirOwned && files::isDir(lib.iconDir)) return lib.iconDir;
  std::string tmpl = files::joinPath(g_get_tmp_dir(), "torvane-tray-XXXXXX");
  if (!g_mkdtemp_full(tmpl.data(), 0700)) return failf("create a private folder in {}", g_get_tmp_dir());
  lib.iconDir = tmpl;
  lib.iconDirOwned = true;
  return lib.iconDir;
}

void ensureRoot(Library& lib) {
  if (lib.root) return;
  lib.root = gtk_menu_new();
  g_object_ref_sink(lib.root);
}

void applyState(Library& lib, uint32_t id);

// Runs on the toolkit thread before the panel reads the menu, so what the hook changes is
// already in the layout it gets.
void runMenuOpen() {
  if (auto hook = Library::get().onMenuOpen.get()) hook();
}

void onActivate(GtkMenuItem* widget, gpointer idp) {
  Library& lib = Library::get();
  const uint32_t id = GPOINTER_TO_UINT(idp);
  auto st = lib.stateOf(id);
  if (!st) {
    lib.logError(fmt::format("No menu item with ID {}", id));
    return;
  }
  // GTK flips a check item's mark on a click; the mark is the program's to set.
  if (st->checkable) applyState(lib, id);
  (void)widget;
  ReaderLock lk(lib.itemsMu);
  auto it = lib.items.find(id);
  if (it != lib.items.end()) (void)it->second->ClickedCh.trySend(true);
}

void applyState(Library& lib, uint32_t id) {
  auto w = lib.widgets.find(id);
  if (w == lib.widgets.end()) return;  // created later, with the state of that moment
  auto st = lib.stateOf(id);
  if (!st) return;
  GtkWidget* widget = w->second;
  gtk_menu_item_set_label(GTK_MENU_ITEM(widget), st->title.c_str());
  gtk_widget_set_sensitive(widget, !st->disabled);
  if (st->checkable) {
    // set_active "activates" the item when the mark changes; that is no click.
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(onActivate), GUINT_TO_POINTER(id));
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), st->checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(onActivate), GUINT_TO_POINTER(id));
  }
  gtk_widget_set_visible(widget, !st->hidden);
}

GtkWidget* menuFor(Library& lib, uint32_t parent) {
  ensureRoot(lib);
  if (parent == 0) return lib.root;
  auto sub = lib.submenus.find(parent);
  if (sub != lib.submenus.end()) return sub->second;
  auto holder = lib.widgets.find(parent);
  if (holder == lib.widgets.end()) return nullptr;
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder->second), menu);
  lib.submenus[parent] = menu;
  return menu;
}

void createWidget(uint32_t id) {
  Library& lib = Library::get();
  auto st = lib.stateOf(id);
  if (!st) return;
  GtkWidget* menu = menuFor(lib, st->parent);
  if (!menu) {
    lib.logError(fmt::format("Unable to addOrUpdateMenuItem: no menu for parent {}", st->parent));
    return;
  }
  GtkWidget* widget = st->checkable ? gtk_check_menu_item_new_with_label(st->title.c_str())
                                    : gtk_menu_item_new_with_label(st->title.c_str());
  g_signal_connect(widget, "activate", G_CALLBACK(onActivate), GUINT_TO_POINTER(id));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  lib.widgets[id] = widget;
  applyState(lib, id);
}

MenuItem* newItem(uint32_t parent, const std::string& title, bool checkable, bool checked) {
  Library& lib = Library::get();
  const uint32_t id = ++lib.lastID;
  MenuItem* item = nullptr;
  {
    ExclusiveLock lk(lib.itemsMu);
    auto owned = std::make_unique<MenuItem>(id, parent, title, checkable, checked);
    item = owned.get();
    lib.items[id] = std::move(owned);
  }
  onToolkit([id] { createWidget(id); });
  return item;
}

// The menu as served on the bus: the panel announces an opening on its root item, by
// "AboutToShow" or by the "opened" event (most send both; the hook is idempotent).
void hookServedMenu(Library& lib) {
  if (!lib.indicator) return;
  DbusmenuServer* server = nullptr;
  g_object_get(lib.indicator, "dbus-menu-server", &server, nullptr);
  if (!server) return;
  DbusmenuMenuitem* served = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &served, nullptr);
  g_object_unref(server);
  if (served) g_object_unref(served);  // the server keeps it alive
  if (!served || served == lib.servedRoot) return;
  lib.servedRoot = served;
  g_signal_connect(served, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(+[](DbusmenuMenuitem*, gpointer) -> gboolean {
                     runMenuOpen();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(served, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                   G_CALLBACK(+[](DbusmenuMenuitem*, const gchar* name, GVariant*, guint, gpointer) -> gboolean {
                     if (name && std::strcmp(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) runMenuOpen();
                     return FALSE;
                   }),
                   nullptr);
}

GDBusMessage* watchActivation(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
  const char* iface = g_dbus_message_get_interface(msg);
  const char* member = g_dbus_message_get_member(msg);
  const char* path = g_dbus_message_get_path(msg);
  if (iface && member && path && std::strcmp(iface, kItemInterface) == 0 && std::strcmp(path, kItemPath) == 0 &&
      (std::strcmp(member, "SecondaryActivate") == 0 || std::strcmp(member, "XAyatanaSecondaryActivate") == 0)) {
    // The filter runs on the bus's worker thread; the hook belongs on the toolkit thread.
    onToolkit([] {
      if (auto hook = Library::get().onDoubleClick.get()) hook();
    });
  }
  return msg;
}

bool makeIndicator(Library& lib);

// Withdraws the item. Its handler goes first: the item announces its lost connection while
// it is being disposed, and the handler would then read from a half-destroyed object.
void dropIndicator(Library& lib) {
  AppIndicator* indicator = std::exchange(lib.indicator, nullptr);
  lib.servedRoot = nullptr;
  if (!indicator) return;
  if (lib.connectionHandler) g_signal_handler_disconnect(indicator, lib.connectionHandler);
  lib.connectionHandler = 0;
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
}

// Whether the panel's watcher lists this program's item; nullopt when no watcher answers
// (appindicator's own fallback then shows the item, and it registers when a watcher comes).
// appindicator's "connected" says only that its item is on the bus, not that a watcher
// took it.
std::optional<bool> watcherListsItem(Library& lib) {
  GVariant* r = g_dbus_connection_call_sync(
      lib.bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (!r) return std::nullopt;
  GVariant* list = nullptr;
  g_variant_get(r, "(v)", &list);
  g_variant_unref(r);
  if (!g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY)) {
    g_variant_unref(list);
    return std::nullopt;
  }
  // Entries name the item's bus name, with its object path after it or not.
  const std::string self = g_dbus_connection_get_unique_name(lib.bus);
  bool listed = false;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* entry = nullptr;
  while (!listed && g_variant_iter_next(&it, "&s", &entry)) {
    const std::string_view e(entry);
    listed = e.starts_with(self) && (e.size() == self.size() || e[self.size()] == '/');
  }
  g_variant_unref(list);
  return listed;
}

// The item is made again when it is not on the bus. One that is on the bus is offered to the
// watcher directly instead: an item made while the old one is still exported (appindicator
// may hold on to it for a while) could not take its object path.
void remakeIndicator(Library& lib) {
  lib.logError(fmt::format("Notification item not registered with the panel; making it again (attempt {})",
                           lib.registerAttempts));
  dropIndicator(lib);
  makeIndicator(lib);
}

void offerItemToWatcher(Library& lib) {
  lib.logError(fmt::format("Notification item not registered with the panel; registering it again (attempt {})",
                           lib.registerAttempts));
  auto done = +[](GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    if (GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err)) g_variant_unref(r);
    if (!err) return;
    Library::get().logError(fmt::format("Unable to register the notification item: {}", err->message));
    g_error_free(err);
  };
  g_dbus_connection_call(lib.bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, done, nullptr);
}

// Asks this process's own item for its id, without blocking the toolkit thread that serves
// it: an answer means the item is on the bus.
void checkItemOnBus(Library& lib) {
  auto answered = +[](GObject* src, GAsyncResult* res, gpointer) {
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
    if (r) g_variant_unref(r);
    Library& l = Library::get();
    if (!l.indicator || !l.bus) return;  // quit meanwhile
    if (r) {
      offerItemToWatcher(l);
    } else {
      remakeIndicator(l);
    }
  };
  g_dbus_connection_call(lib.bus, g_dbus_connection_get_unique_name(lib.bus), kItemPath,
                         "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, "Id"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, answered, nullptr);
}

gboolean checkRegistered(gpointer) {
  Library& lib = Library::get();
  if (!lib.indicator || !lib.bus) return G_SOURCE_REMOVE;  // quit meanwhile
  const auto listed = watcherListsItem(lib);
  if (!listed || *listed) return G_SOURCE_REMOVE;
  if (++lib.registerAttempts > kRegisterAttempts) {
    lib.logError("Unable to register the notification item with the panel");
    return G_SOURCE_REMOVE;
  }
  checkItemOnBus(lib);
  return G_SOURCE_CONTINUE;
}

// Makes the item with everything set on it so far; also how an unregistered item is
// made again.
bool makeIndicator(Library& lib) {
  lib.indicator = app_indicator_new(kIndicatorID, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!lib.indicator) {
    lib.logError("Unable to init instance: appindicator could not be created");
    return false;
  }
  app_indicator_set_title(lib.indicator, lib.title.c_str());
  std::string icon;
  {
    MutexLock lk(lib.iconMu);
    icon = lib.iconPath;
  }
  if (!icon.empty()) app_indicator_set_icon_full(lib.indicator, icon.c_str(), "Torvane");
  app_indicator_set_menu(lib.indicator, GTK_MENU(lib.root));
  // appindicator serves the menu only once it is connected to the bus.
  hookServedMenu(lib);
  lib.connectionHandler = g_signal_connect(
      lib.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
      G_CALLBACK(+[](AppIndicator*, gboolean, gpointer) { hookServedMenu(Library::get()); }), nullptr);
  app_indicator_set_status(lib.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

// appindicator starts watching for the panel's watcher before it has fetched its bus
// connection. When the watcher's name is reported first (on a loaded machine the fetch runs
// late on GIO's thread pool), it asks GIO for a proxy on no connection: GIO refuses with a
// critical, and the library never offers the item. The registration check offers it a few
// seconds later, so that one critical becomes a note of what happened; every other message
// of GIO goes on as GLib would show it.
constexpr std::string_view kProxyWithoutConnection =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";

void onGioMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & G_LOG_LEVEL_CRITICAL) != 0 && message != nullptr && std::string_view(message) == kProxyWithoutConnection) {
    Library::get().logWarn(
        "The indicator library looked for the panel before it had its bus connection; the registration check "
        "offers the notification item instead");
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

bool registerSystray() {
  Library& lib = Library::get();
  // Before the first indicator is made; once for the process.
  static const guint gioHandler [[maybe_unused]] =
      g_log_set_handler("GLib-GIO", G_LOG_LEVEL_CRITICAL, onGioMessage, nullptr);
  // The program's shell may have failed to open the display; its exit path still runs what
  // was queued here, and no widget may be made without one.
  if (!gdk_display_get_default()) {
    lib.logError("Unable to init instance: no display");
    return false;
  }
  ensureRoot(lib);
  // The bus first: appindicator fetches it asynchronously and, when the watcher is already
  // on the bus, may otherwise build its watcher proxy before it has a connection.
  GError* err = nullptr;
  lib.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!lib.bus) {
    lib.logError(fmt::format("Unable to init instance: {}", err ? err->message : "no session bus"));
    g_clear_error(&err);
    return false;
  }
  lib.filterID = g_dbus_connection_add_filter(lib.bus, watchActivation, nullptr, nullptr);
  if (!makeIndicator(lib)) return false;
  lib.registerAttempts = 0;
  g_timeout_add(kRegisterCheckMs, checkRegistered, nullptr);
  return true;
}

}  // namespace

MenuItem::MenuItem(uint32_t id, uint32_t parent, std::string title, bool checkable, bool checked)
    : id_(id), parent_(parent), checkable_(checkable), title_(std::move(title)), checked_(checked) {}

MenuItem* MenuItem::AddSubMenuItem(const std::string& title, const std::string&) {
  return newItem(id_, title, false, false);
}
MenuItem* MenuItem::AddSubMenuItemCheckbox(const std::string& title, const std::string&, bool checked) {
  return newItem(id_, title, true, checked);
}

void MenuItem::update() {
  const uint32_t id = id_;
  onToolkit([id] { applyState(Library::get(), id); });
}

void MenuItem::SetTitle(const std::string& title) {
  change([&] { title_ = title; });
}
void MenuItem::Enable() {
  change([&] { disabled_ = false; });
}
void MenuItem::Disable() {
  change([&] { disabled_ = true; });
}
void MenuItem::Check() {
  change([&] { checked_ = true; });
}
void MenuItem::Uncheck() {
  change([&] { checked_ = false; });
}
void MenuItem::Show() {
  change([&] { hidden_ = false; });
}
void MenuItem::Hide() {
  change([&] { hidden_ = true; });
}

void MenuItem::change(const std::function<void()>& edit) {
  {
    ExclusiveLock lk(Library::get().itemsMu);
    edit();
  }
  update();
}

void SetLogger(log::LoggerPtr logger) {
  Library& lib = Library::get();
  MutexLock lk(lib.logMu);
  lib.logger = logger ? std::move(logger) : log::Discard();
}
void SetOnMenuOpen(std::function<void()> hook) { Library::get().onMenuOpen.set(std::move(hook)); }
void SetOnDoubleClick(std::function<void()> hook) { Library::get().onDoubleClick.set(std::move(hook)); }

void Run(std::function<void()> onReady, std::function<void()> onExit) {
  Library& lib = Library::get();
  bool quitFirst = false;
  {
    MutexLock lk(lib.runMu);
    quitFirst = lib.quitStarted;
    if (!quitFirst) lib.onExit = std::move(onExit);
  }
  std::thread readyTask;
  if (quitFirst) {
    if (onExit) onExit();
  } else {
    std::promise<bool> registered;
    auto isRegistered = registered.get_future();
    // Both run on the toolkit thread, so no item is made once Quit has run.
    onToolkit([&registered, &lib] { registered.set_value(!lib.quitRequested() && registerSystray()); });
    // The ready hook runs on a task of its own, so it may wait for the toolkit thread.
    if (isRegistered.get() && onReady) readyTask = std::thread(std::move(onReady));
  }
  {
    MutexLock lk(lib.runMu);
    lib.runCv.wait(lib.runMu, [&]() REQUIRES(lib.runMu) { return lib.quitDone; });
  }
  if (readyTask.joinable()) readyTask.join();
}

MenuItem* AddMenuItem(const std::string& title, const std::string&) { return newItem(0, title, false, false); }
MenuItem* AddMenuItemCheckbox(const std::string& title, const std::string&, bool checked) {
  return newItem(0, title, true, checked);
}

void AddSeparator() {
  const uint32_t id = ++Library::get().lastID;
  onToolkit([id] {
    Library& lib = Library::get();
    ensureRoot(lib);
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(lib.root), sep);
    gtk_widget_show(sep);
    lib.widgets[id] = sep;
  });
}

void SetIcon(std::span<const uint8_t> ico) {
  Library& lib = Library::get();
  gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, ico.data(), ico.size());
  const std::string name = std::string("systray_temp_icon_") + md5;
  g_free(md5);
  std::string path;
  {
    MutexLock lk(lib.iconMu);
    auto dir = iconFolderLocked(lib);
    if (!dir) {
      lib.logError(fmt::format("Unable to write icon data to temp file: {}", dir.error().message()));
      return;
    }
    path = files::joinPath(*dir, name);
    // Only this user can write into the folder: a file there is one this program wrote.
    if (!files::exists(path)) {
      files::WriteOptions opts;
      opts.sync = false;
      if (auto w = files::writeAtomic(path, std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()),
                                      opts);
          !w) {
        lib.logError(fmt::format("Unable to write icon data to temp file: {}", w.error().message()));
        return;
      }
    }
    if (lib.iconPath == path) return;
    lib.iconPath = path;
  }
  onToolkit([path] {
    Library& l = Library::get();
    if (!l.indicator) {
      l.logError("Unable to set icon: the item is not registered");
      return;
    }
    app_indicator_set_icon_full(l.indicator, path.c_str(), "Torvane");
  });
}

void SetTooltip(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    Library::get().logError("Unable to set tooltip: text contains NUL");
    return;
  }
  // Windows' tip field holds 127 units; the same bound keeps panels' tooltips short.
  std::string tip;
  size_t units = 0;
  for (size_t pos = 0; pos < text.size() && units < kTooltipUnits; ++units) {
    const size_t w = std::max<size_t>(1, text::decodeRune(std::string_view(text).substr(pos)).width);
    tip.append(text, pos, w);
    pos += w;
  }
  onToolkit([tip] {
    Library& l = Library::get();
    if (!l.indicator) {
      l.logError("Unable to set tooltip: the item is not registered");
      return;
    }
    l.title = tip;
    app_indicator_set_title(l.indicator, tip.c_str());
  });
}

void Quit() {
  onToolkit([] {
    Library& lib = Library::get();
    if (lib.bus && lib.filterID) g_dbus_connection_remove_filter(lib.bus, lib.filterID);
    lib.filterID = 0;
    if (lib.bus) g_object_unref(lib.bus);
    lib.bus = nullptr;
    dropIndicator(lib);
    {
      // The item is gone, and with it the panel's reason to read its icons.
      MutexLock lk(lib.iconMu);
      if (lib.iconDirOwned) (void)files::removeAll(lib.iconDir);
      lib.iconDir.clear();
      lib.iconDirOwned = false;
      lib.iconPath.clear();
    }
    std::function<void()> hook;
    {
      MutexLock lk(lib.runMu);
      lib.quitStarted = true;
      hook = std::move(lib.onExit);
    }
    if (hook) hook();
    MutexLock lk(lib.runMu);
    lib.quitDone = true;
    lib.runCv.notify_all();
  });
}

std::string itemPath() { return kItemPath; }

}  // namespace torvane::tray::systray
