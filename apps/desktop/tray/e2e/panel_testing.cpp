#include "apps/desktop/tray/e2e/panel_testing.hpp"

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"

namespace torvane::tray::testing {

using namespace std::chrono_literals;

GDBusConnection* connectBus(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = nullptr;
  if (address.empty()) {
    c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  } else {
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
  }
  g_clear_error(&err);
  return c;
}

// ---- Watcher ----

namespace {
constexpr const char* kWatcherXML =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";
}  // namespace

Watcher::Watcher(std::string busAddress) : address_(std::move(busAddress)) {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
  stopping_ = true;
  g_main_context_invoke(
      ctx_,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

bool Watcher::owned() {
  MutexLock lk(mu_);
  return owned_;
}

void Watcher::refuseRegistrations(int n) {
  MutexLock lk(mu_);
  refuse_ = n;
}

std::pair<std::string, std::string> Watcher::item() {
  MutexLock lk(mu_);
  return {service_, path_};
}

void Watcher::run() {
  g_main_context_push_thread_default(ctx_);
  // A bus under load may refuse the first connection or answer late: tried again until the
  // name is the watcher's or the watcher goes.
  GDBusConnection* conn = nullptr;
  while (!stopping_.load()) {
    conn = connectBus(address_);
    if (conn && claimName(conn)) break;
    if (conn) g_object_unref(conn);
    conn = nullptr;
    std::this_thread::sleep_for(100ms);
  }
  if (conn) {
    g_main_loop_run(loop_);
    g_object_unref(conn);
  }
  g_main_context_pop_thread_default(ctx_);
}

bool Watcher::claimName(GDBusConnection* conn) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXML, nullptr);
  static const GDBusInterfaceVTable vtable = {&Watcher::onCall, &Watcher::onGet, nullptr, {}};
  g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  guint32 code = 0;
  g_variant_get(r, "(u)", &code);
  g_variant_unref(r);
  MutexLock lk(mu_);
  owned_ = code == 1;
  return owned_;
}

void Watcher::onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    auto* w = static_cast<Watcher*>(self);
    MutexLock lk(w->mu_);
    if (w->refuse_ > 0) {
      --w->refuse_;
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "not now");
      return;
    }
    // appindicator names its object path; others name a bus name and use the default path.
    w->service_ = sender;
    w->path_ = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* Watcher::onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                         gpointer self) {
  auto* w = static_cast<Watcher*>(self);
  const std::string p = prop;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  MutexLock lk(w->mu_);
  std::string item = w->service_ + w->path_;
  const gchar* items[] = {item.c_str(), nullptr};
  return g_variant_new_strv(items, w->service_.empty() ? 0 : 1);
}

// ---- MenuNode ----

const MenuNode* MenuNode::find(const std::string& l) const {
  if (label == l) return this;
  for (const auto& c : children) {
    if (auto* f = c.find(l)) return f;
  }
  return nullptr;
}

const MenuNode* MenuNode::findPrefix(const std::string& prefix) const {
  if (visible && label.starts_with(prefix)) return this;
  for (const auto& c : children) {
    if (auto* f = c.findPrefix(prefix)) return f;
  }
  return nullptr;
}

std::string dump(const MenuNode& n, int depth) {
  std::string out = std::string(size_t(depth) * 2, ' ') + std::to_string(n.id) + " \"" + n.label + "\"" +
                    (n.visible ? "" : " hidden") + (n.enabled ? "" : " disabled") +
                    (n.toggleState >= 0 ? " check=" + std::to_string(n.toggleState) : "") + "\n";
  for (const auto& c : n.children) out += dump(c, depth + 1);
  return out;
}

namespace {

MenuNode parseNode(GVariant* v) {
  MenuNode n;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &n.id, &props, &kids);
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key = nullptr;
  GVariant* val = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
    const std::string k = key;
    if (k == "label") n.label = g_variant_get_string(val, nullptr);
    if (k == "visible") n.visible = g_variant_get_boolean(val);
    if (k == "enabled") n.enabled = g_variant_get_boolean(val);
    if (k == "toggle-state") n.toggleState = g_variant_get_int32(val);
    g_variant_unref(val);
  }
  g_variant_iter_init(&it, kids);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    n.children.push_back(parseNode(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return n;
}

}  // namespace

// ---- Panel ----

Panel::Panel(std::string busAddress)
    : address_(std::move(busAddress)), watcher_(address_), bus_(connectBus(address_)) {}

bool Panel::ready() {
  if (!bus_) bus_ = connectBus(address_);  // refused or unanswered at first under load
  return bus_ && watcher_.owned();
}

Panel::~Panel() {
  if (bus_) g_object_unref(bus_);
}

::testing::AssertionResult Panel::waitForItem(std::chrono::seconds limit) {
  // A program started again registers from a new bus name.
  auto r = torvane::testing::eventually(
      [&] {
        const std::string now = watcher_.item().first;
        return !now.empty() && now != service_;
      },
      limit);
  if (r) std::tie(service_, item_) = watcher_.item();
  return r;
}

bool Panel::nameOwned(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

GVariant* Panel::call(const std::string& path, const char* iface, const char* method, GVariant* args,
                      const GVariantType* reply) {
  return g_dbus_connection_call_sync(bus_, service_.c_str(), path.c_str(), iface, method, args, reply,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

std::string Panel::itemProperty(const char* name) {
  GVariant* r = call(item_, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (!r) return "";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::optional<MenuNode> Panel::openMenu() {
  const std::string menu = itemProperty("Menu");
  if (menu.empty()) return std::nullopt;
  if (GVariant* a = call(menu, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), nullptr)) {
    g_variant_unref(a);
  }
  const gchar* none[] = {nullptr};
  GVariant* r = call(menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr);
  if (!r) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  MenuNode n = parseNode(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return n;
}

::testing::AssertionResult Panel::menuShows(const std::function<bool(const MenuNode&)>& pred, MenuNode* out,
                                            std::chrono::seconds limit) {
  std::optional<MenuNode> last;
  auto r = torvane::testing::eventually(
      [&] {
        last = openMenu();
        return last && pred(*last);
      },
      limit);
  if (out && last) *out = *last;
  if (!r) r << "; last menu read:\n" << (last ? dump(*last) : std::string("(none)"));
  return r;
}

::testing::AssertionResult Panel::click(int id) {
  const std::string menu = itemProperty("Menu");
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_, service_.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    auto failure = ::testing::AssertionFailure() << "dbusmenu Event failed: " << (err ? err->message : "no reply");
    if (err) g_error_free(err);
    return failure;
  }
  g_variant_unref(r);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Panel::secondaryActivate() {
  GVariant* r = call(item_, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (!r) return ::testing::AssertionFailure() << "SecondaryActivate failed";
  g_variant_unref(r);
  return ::testing::AssertionSuccess();
}

// ---- NotificationSink ----

Status NotificationSink::start(Panel& panel, const std::vector<std::string>& env, const std::string& dir) {
  notes_ = files::joinPath(dir, "notifications");
  process::Child::SpawnOptions quiet;
  quiet.env = env;
  quiet.logFile = files::joinPath(dir, "notification-daemon.log");
  auto d = process::Child::spawn(kDaemon, {}, quiet);
  if (!d) return fail(d.error());
  daemon_.emplace(std::move(*d));
  if (!torvane::testing::eventually([&] { return panel.nameOwned("org.freedesktop.Notifications"); }, 10s)) {
    return fail(Error("notification-daemon did not take its name"));
  }
  process::Child::SpawnOptions mon;
  mon.env = env;
  mon.logFile = notes_;
  auto m = process::Child::spawn("/usr/bin/dbus-monitor",
                                 {"--session", "interface='org.freedesktop.Notifications',member='Notify'"}, mon);
  if (!m) return fail(m.error());
  monitor_.emplace(std::move(*m));
  if (!torvane::testing::eventually([&] { return !shown().empty(); }, 10s)) {
    return fail(Error("dbus-monitor did not start"));
  }
  return ok();
}

void NotificationSink::stop() {
  if (monitor_) (void)monitor_->terminate(5s);
  monitor_.reset();
  if (daemon_) (void)daemon_->terminate(5s);
  daemon_.reset();
}

std::string NotificationSink::shown() const {
  if (notes_.empty()) return "";
  return files::readFile(notes_).value_or("");
}

bool NotificationSink::notified(const std::string& text) const { return shown().find(text) != std::string::npos; }

}  // namespace torvane::tray::testing
