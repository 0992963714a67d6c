#include "apps/desktop/tray/systray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <future>
#include <thread>

#include "apps/desktop/tray/tray_model.hpp"
#include "internal/base/files.hpp"
#include "internal/base/func_slot.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::tray::systray {

// The item's id on the bus; appindicator derives the object path from it.
constexpr const char* kIndicatorID = "Torvane";
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/Torvane";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr size_t kTooltipUnits = 127;

struct Library {
  SharedMutex itemsMu;
  std::map<uint32_t, std::unique_ptr<MenuItem>> items GUARDED_BY(itemsMu);
  std::atomic<uint32_t> lastID{0};

  FuncSlot<void()> onMenuOpen;
  FuncSlot<void()> onDoubleClick;
  FuncSlot<void()> onExit;

  Mutex logMu;
  log::LoggerPtr logger GUARDED_BY(logMu) = log::Discard();

  // Run waits for Quit's end here.
  Mutex runMu;
  std::condition_variable_any runCv;
  bool quitDone GUARDED_BY(runMu) = false;

  Mutex iconMu;
  std::string iconPath GUARDED_BY(iconMu);

  // Touched on the toolkit thread only.
  AppIndicator* indicator = nullptr;
  GtkWidget* root = nullptr;
  std::map<uint32_t, GtkWidget*> widgets;
  std::map<uint32_t, GtkWidget*> submenus;
  GDBusConnection* bus = nullptr;
  guint filterID = 0;

  void logError(const std::string& msg) {
    log::LoggerPtr l;
    {
      MutexLock lk(logMu);
      l = logger;
    }
    l->error(msg, {{"logger", "systray"}});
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

void ensureRoot(Library& lib) {
  if (lib.root) return;
  lib.root = gtk_menu_new();
  g_object_ref_sink(lib.root);
  g_signal_connect(lib.root, "show", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // The panel is about to draw the menu: the controller brings it up to date first.
                     if (auto hook = Library::get().onMenuOpen.get()) hook();
                   }),
                   nullptr);
}

void applyState(Library& lib, uint32_t id);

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

bool registerSystray() {
  Library& lib = Library::get();
  ensureRoot(lib);
  lib.indicator = app_indicator_new(kIndicatorID, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!lib.indicator) {
    lib.logError("Unable to init instance: appindicator could not be created");
    return false;
  }
  app_indicator_set_title(lib.indicator, "Torvane");
  gtk_widget_show(lib.root);
  gtk_widget_hide(lib.root);
  app_indicator_set_menu(lib.indicator, GTK_MENU(lib.root));
  app_indicator_set_status(lib.indicator, APP_INDICATOR_STATUS_ACTIVE);
  GError* err = nullptr;
  lib.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (lib.bus) {
    lib.filterID = g_dbus_connection_add_filter(lib.bus, watchActivation, nullptr, nullptr);
  } else {
    lib.logError(fmt::format("Unable to init instance: {}", err ? err->message : "no session bus"));
    g_clear_error(&err);
  }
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

#define TORVANE_SET_FIELD(field, value)             \
  do {                                              \
    ExclusiveLock lk(Library::get().itemsMu);       \
    field = value;                                  \
  } while (0)

void MenuItem::SetTitle(const std::string& title) {
  TORVANE_SET_FIELD(title_, title);
  update();
}
void MenuItem::Enable() {
  TORVANE_SET_FIELD(disabled_, false);
  update();
}
void MenuItem::Disable() {
  TORVANE_SET_FIELD(disabled_, true);
  update();
}
void MenuItem::Check() {
  TORVANE_SET_FIELD(checked_, true);
  update();
}
void MenuItem::Uncheck() {
  TORVANE_SET_FIELD(checked_, false);
  update();
}
void MenuItem::Show() {
  TORVANE_SET_FIELD(hidden_, false);
  update();
}
void MenuItem::Hide() {
  TORVANE_SET_FIELD(hidden_, true);
  update();
}
#undef TORVANE_SET_FIELD

void SetLogger(log::LoggerPtr logger) {
  Library& lib = Library::get();
  MutexLock lk(lib.logMu);
  lib.logger = logger ? std::move(logger) : log::Discard();
}
void SetOnMenuOpen(std::function<void()> hook) { Library::get().onMenuOpen.set(std::move(hook)); }
void SetOnDoubleClick(std::function<void()> hook) { Library::get().onDoubleClick.set(std::move(hook)); }

void Run(std::function<void()> onReady, std::function<void()> onExit) {
  Library& lib = Library::get();
  lib.onExit.set(std::move(onExit));
  {
    MutexLock lk(lib.runMu);
    lib.quitDone = false;
  }
  std::promise<bool> registered;
  auto isRegistered = registered.get_future();
  onToolkit([&registered] { registered.set_value(registerSystray()); });
  // The ready hook runs on a task of its own, so it may wait for the toolkit thread.
  std::thread readyTask;
  if (isRegistered.get() && onReady) readyTask = std::thread(std::move(onReady));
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
  const std::string path = files::joinPath(g_get_tmp_dir(), std::string("systray_temp_icon_") + md5);
  g_free(md5);
  if (!files::exists(path)) {
    files::WriteOptions opts;
    opts.mode = 0644;  // the panel, not this program, reads it
    opts.sync = false;
    if (auto w = files::writeAtomic(path, std::string_view(reinterpret_cast<const char*>(ico.data()), ico.size()), opts);
        !w) {
      lib.logError(fmt::format("Unable to write icon data to temp file: {}", w.error().message()));
      return;
    }
  }
  {
    MutexLock lk(lib.iconMu);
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
  std::string tip = cutText(text, kTooltipUnits + 1);
  if (tip != text) tip = cutText(text, kTooltipUnits + 1).substr(0, tip.size() - std::strlen("…"));
  onToolkit([tip] {
    Library& l = Library::get();
    if (!l.indicator) {
      l.logError("Unable to set tooltip: the item is not registered");
      return;
    }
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
    if (lib.indicator) {
      app_indicator_set_status(lib.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(lib.indicator);
      lib.indicator = nullptr;
    }
    if (auto hook = lib.onExit.get()) hook();
    MutexLock lk(lib.runMu);
    lib.quitDone = true;
    lib.runCv.notify_all();
  });
}

std::string itemPath() { return kItemPath; }

}  // namespace torvane::tray::systray
