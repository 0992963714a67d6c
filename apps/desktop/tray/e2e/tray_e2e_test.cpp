// The notification-area item end to end, on a private X server and session bus (see
// run_tray_e2e.sh): the stand-in program shows the item, a minimal StatusNotifierWatcher
// here lets it register, and the test reads the item and its menu back over D-Bus while a
// scripted agent behind the real pipe server changes its status; clicks go in as dbusmenu
// events, and a real notification daemon receives the notifications.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <tuple>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/ipc/handler_fake.hpp"
#include "internal/ipc/server.hpp"
#include "internal/log/log.hpp"

namespace torvane {
namespace {

using torvane::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kNotificationDaemon = "/usr/lib/notification-daemon/notification-daemon";

// The agent as the tray sees it: a status the test scripts, and Start/Stop/exit choices
// that move it the way the agent would.
class ScriptedAgent : public ipc::FakeHandler {
 public:
  void setStatus(ipc::StatusResult st) {
    MutexLock lk(mu_);
    status_ = std::move(st);
  }
  ipc::StatusResult current() {
    MutexLock lk(mu_);
    return status_;
  }
  std::vector<std::string> actions() {
    MutexLock lk(mu_);
    return actions_;
  }
  bool did(const std::string& action) {
    for (const auto& a : actions()) {
      if (a == action) return true;
    }
    return false;
  }

  Result<ipc::StatusResult> GetStatus(const Context&) override { return current(); }
  Result<ipc::LoginStatusResult> LoginStatus(const Context&) override {
    ipc::LoginStatusResult r;
    r.Authorized = true;
    r.Email = "ann@example.com";
    r.OrgName = "Example";
    return r;
  }
  Result<ipc::AccountsListResult> ListAccounts(const Context&) override { return ipc::AccountsListResult{}; }
  Status Start(const Context&) override {
    MutexLock lk(mu_);
    actions_.push_back("Start");
    status_.ConnectionState = "connected";
    status_.Connected = true;
    return {};
  }
  Status Stop(const Context&) override {
    MutexLock lk(mu_);
    actions_.push_back("Stop");
    status_.ConnectionState = "disconnected";
    status_.Connected = false;
    return {};
  }
  Status SelectExitNode(const Context&, const std::string& id) override {
    MutexLock lk(mu_);
    actions_.push_back("SelectExitNode " + id);
    status_.ExitNodeID = id;
    return {};
  }
  Status SetExitNodeEnabled(const Context&, bool enabled) override {
    MutexLock lk(mu_);
    actions_.push_back(std::string("SetExitNodeEnabled ") + (enabled ? "true" : "false"));
    status_.ExitNodeEnabled = enabled;
    return {};
  }

 private:
  Mutex mu_;
  ipc::StatusResult status_ GUARDED_BY(mu_);
  std::vector<std::string> actions_ GUARDED_BY(mu_);
};

// A minimal org.kde.StatusNotifierWatcher on the test bus, so appindicator registers its
// item instead of falling back to the old system tray.
class Watcher {
 public:
  Watcher() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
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
  bool owned() {
    MutexLock lk(mu_);
    return owned_;
  }
  // The registered item's bus name and object path, empty until it registered.
  std::pair<std::string, std::string> item() {
    MutexLock lk(mu_);
    return {service_, path_};
  }

 private:
  static constexpr const char* kXML =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run() {
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
      static const GDBusInterfaceVTable vtable = {&Watcher::onCall, &Watcher::onGet, nullptr, {}};
      g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        g_variant_unref(r);
        MutexLock lk(mu_);
        owned_ = code == 1;
      }
      g_main_loop_run(loop_);
      g_object_unref(conn);
    }
    g_clear_error(&err);
    g_main_context_pop_thread_default(ctx_);
  }

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      auto* w = static_cast<Watcher*>(self);
      MutexLock lk(w->mu_);
      // appindicator names its object path; others name a bus name and use the default path.
      w->service_ = sender;
      w->path_ = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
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

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  Mutex mu_;
  bool owned_ GUARDED_BY(mu_) = false;
  std::string service_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
};

// One entry of the item's menu as the panel reads it.
struct MenuNode {
  int id = 0;
  std::string label;
  bool visible = true;
  bool enabled = true;
  int toggleState = -1;  // -1: no check mark
  std::vector<MenuNode> children;

  const MenuNode* find(const std::string& l) const {
    if (label == l) return this;
    for (const auto& c : children) {
      if (auto* f = c.find(l)) return f;
    }
    return nullptr;
  }
  const MenuNode* findPrefix(const std::string& prefix) const {
    if (visible && label.starts_with(prefix)) return this;
    for (const auto& c : children) {
      if (auto* f = c.findPrefix(prefix)) return f;
    }
    return nullptr;
  }
};

std::string dump(const MenuNode& n, int depth = 0) {
  std::string out = std::string(size_t(depth) * 2, ' ') + std::to_string(n.id) + " \"" + n.label + "\"" +
                    (n.visible ? "" : " hidden") + (n.enabled ? "" : " disabled") +
                    (n.toggleState >= 0 ? " check=" + std::to_string(n.toggleState) : "") + "\n";
  for (const auto& c : n.children) out += dump(c, depth + 1);
  return out;
}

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

class TrayEndToEnd : public ::testing::Test {
 protected:
  files::TempDir tmp{"tray-e2e"};
  std::string socket = tmp.file("agent.sock");
  std::string events = tmp.file("events");
  std::string notes = tmp.file("notifications");
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  ipc::StopFunc stopServer;
  std::unique_ptr<Watcher> watcher;
  std::optional<process::Child> daemon, monitor, host;
  GDBusConnection* bus = nullptr;
  std::string service, item;

  void SetUp() override {
    if (!std::getenv("TORVANE_TRAY_E2E_PRIVATE_SESSION")) {
      GTEST_SKIP() << "runs only under run_tray_e2e.sh (its own X server and session bus)";
    }
    ipc::ServerOptions o;
    o.path = socket;
    auto s = ipc::StartServerWithHandler(log::Discard(), agent, o);
    ASSERT_TRUE(s) << s.error().message();
    stopServer = *s;

    GError* err = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_TRUE(bus) << (err ? err->message : "no session bus");
    watcher = std::make_unique<Watcher>();
    ASSERT_TRUE(eventually([&] { return watcher->owned(); }, 10s)) << "the watcher did not get its name";

    process::Child::SpawnOptions quiet;
    quiet.logFile = tmp.file("daemon.log");
    auto d = process::Child::spawn(kNotificationDaemon, {}, quiet);
    ASSERT_TRUE(d) << d.error().message();
    daemon.emplace(std::move(*d));
    ASSERT_TRUE(eventually([&] { return nameOwned("org.freedesktop.Notifications"); }, 10s))
        << "notification-daemon did not take its name";
    process::Child::SpawnOptions mon;
    mon.logFile = notes;
    auto m = process::Child::spawn("/usr/bin/dbus-monitor",
                                   {"--session", "interface='org.freedesktop.Notifications',member='Notify'"}, mon);
    ASSERT_TRUE(m) << m.error().message();
    monitor.emplace(std::move(*m));
    ASSERT_TRUE(eventually([&] { return files::exists(notes) && !readFile(notes).empty(); }, 10s))
        << "dbus-monitor did not start";
  }

  void TearDown() override {
    if (host) (void)host->terminate(5s);
    if (monitor) (void)monitor->terminate(5s);
    if (daemon) (void)daemon->terminate(5s);
    watcher.reset();
    if (bus) g_object_unref(bus);
    if (stopServer) (void)stopServer();
  }

  static std::string readFile(const std::string& path) {
    auto r = files::readFile(path);
    return r ? *r : std::string();
  }

  bool nameOwned(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }

  void startHost() {
    process::Child::SpawnOptions o;
    o.logFile = tmp.file("host.log");
    // The item's icon files stay in the test's folder.
    o.env = {"TMPDIR=" + tmp.path()};
    auto h = process::Child::spawn(TRAY_HOST_PATH, {socket, events}, o);
    ASSERT_TRUE(h) << h.error().message();
    host.emplace(std::move(*h));
    ASSERT_TRUE(eventually([&] { return !watcher->item().first.empty(); }, 20s))
        << "the item never registered; host log:\n"
        << readFile(tmp.file("host.log"));
    std::tie(service, item) = watcher->item();
  }

  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args,
                 const GVariantType* reply) {
    return g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), iface, method, args, reply,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  std::string itemProperty(const char* name) {
    GVariant* r = call(item, "org.freedesktop.DBus.Properties", "Get",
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

  // The menu as a panel reads it when the user opens it: AboutToShow, then the layout.
  std::optional<MenuNode> openMenu() {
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

  // Opens the menu until pred holds for it (the item follows the agent's status every 2 s).
  ::testing::AssertionResult menuShows(const std::function<bool(const MenuNode&)>& pred, MenuNode* out = nullptr) {
    std::optional<MenuNode> last;
    auto r = eventually(
        [&] {
          last = openMenu();
          return last && pred(*last);
        },
        20s);
    if (out && last) *out = *last;
    if (!r) r << "; last menu read:\n" << (last ? dump(*last) : std::string("(none)"));
    return r;
  }

  void click(int id) {
    const std::string menu = itemProperty("Menu");
    GVariant* r = call(menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    ASSERT_TRUE(r) << "dbusmenu Event failed";
    g_variant_unref(r);
  }

  bool notified(const std::string& text) { return readFile(notes).find(text) != std::string::npos; }
};

ipc::StatusResult connectedWithExits() {
  ipc::StatusResult st;
  st.ConnectionState = "connected";
  st.Connected = true;
  st.TunnelIP = "100.64.0.9";
  st.ExitNodeMode = "optional";
  st.ExitNodeEnabled = true;
  st.ExitNodeStatus = "connected";
  st.ExitNodeID = "gw-b";
  ipc::PeerInfo a;
  a.ID = "gw-a";
  a.Name = "Amsterdam";
  a.Region = "nl";
  a.ExitCapable = true;
  ipc::PeerInfo b = a;
  b.ID = "gw-b";
  b.Name = "Berlin";
  b.Region = "de";
  st.Peers = {a, b};
  st.ExitSwitchNotice = "Switched to Berlin";
  st.ExitSwitchAt = 1700000000;
  return st;
}

TEST_F(TrayEndToEnd, ItemMenuClicksAndNotificationsFollowTheAgent) {
  agent->setStatus(connectedWithExits());
  ASSERT_NO_FATAL_FAILURE(startHost());

  MenuNode m;
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.findPrefix("Connected · Exit · Berlin") != nullptr; }, &m))
      << "the status line never showed the connected state";
  EXPECT_TRUE(itemProperty("Title").starts_with("Torvane · Connected · Exit · Berlin")) << itemProperty("Title");
  const std::string icon = itemProperty("IconName");
  EXPECT_TRUE(icon.starts_with(files::joinPath(tmp.path(), "systray_temp_icon_"))) << icon;
  EXPECT_TRUE(files::exists(icon)) << icon;
  ASSERT_TRUE(m.findPrefix("This device: ")) << "device line";
  EXPECT_NE(m.findPrefix("This device: ")->label.find("(100.64.0.9)"), std::string::npos);
  const MenuNode* toggle = m.find("Disconnect");
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(toggle->enabled);
  const MenuNode* use = m.find("Use exit node");
  ASSERT_TRUE(use);
  EXPECT_TRUE(use->visible);
  EXPECT_EQ(use->toggleState, 1);
  const MenuNode* berlin = m.find("Berlin · de");
  const MenuNode* amsterdam = m.find("Amsterdam · nl");
  ASSERT_TRUE(berlin && amsterdam);
  EXPECT_EQ(berlin->toggleState, 1);
  EXPECT_EQ(amsterdam->toggleState, 0);
  // Creation order, with the exit slots in the submenu.
  std::vector<std::string> top;
  for (const auto& c : m.children) {
    if (c.visible && !c.label.empty()) top.push_back(c.label);
  }
  ASSERT_GE(top.size(), 7u);
  EXPECT_EQ(top[top.size() - 5], "Exit node");
  EXPECT_EQ(top[top.size() - 4], "Open Torvane…");
  EXPECT_EQ(top.back(), "Quit Torvane");

  // Choosing an exit acts on the agent.
  click(amsterdam->id);
  ASSERT_TRUE(eventually([&] { return agent->did("SelectExitNode gw-a"); })) << "exit choice never reached the agent";
  ASSERT_TRUE(menuShows([](const MenuNode& n) {
    auto* a = n.find("Amsterdam · nl");
    return a && a->toggleState == 1;
  })) << "the check mark did not follow the agent's exit";

  // The notification task's first reading (it polls every 2 s) raises the exit-switch toast.
  ASSERT_TRUE(eventually([&] { return notified("Torvane Exit Node") && notified("Switched to Berlin"); }))
      << readFile(notes);

  // Disconnect: the agent is asked, the menu and a notification follow.
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.find("Disconnect") != nullptr; }, &m));
  click(m.find("Disconnect")->id);
  ASSERT_TRUE(eventually([&] { return agent->did("Stop"); })) << "Disconnect never reached the agent";
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.find("Connect") && n.findPrefix("Disconnected"); }, &m))
      << "the menu did not follow the disconnect";
  EXPECT_FALSE(m.find("Use exit node") && m.find("Use exit node")->visible && m.findPrefix("Exit · "));
  ASSERT_TRUE(eventually([&] { return notified("Torvane Disconnected"); })) << readFile(notes);

  click(m.find("Connect")->id);
  ASSERT_TRUE(eventually([&] { return agent->did("Start"); })) << "Connect never reached the agent";
  ASSERT_TRUE(eventually([&] { return notified("Torvane Connected") && notified("Secure tunnel established"); }))
      << readFile(notes);

  auto warn = agent->current();
  warn.AccessDenial = ipc::AccessDenialInfo{};
  warn.AccessDenial->Reason = "posture_warning";
  warn.AccessDenial->Description = "Firewall is off";
  agent->setStatus(warn);
  ASSERT_TRUE(eventually([&] { return notified("Torvane Device Posture Warning"); })) << readFile(notes);
  EXPECT_TRUE(notified("Firewall is off. Open Torvane for details."));

  // The item's secondary activation stands for the double-click: the dashboard opens.
  GVariant* r = call(item, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  ASSERT_TRUE(r);
  g_variant_unref(r);
  ASSERT_TRUE(eventually([&] { return readFile(events).find("show index.html") != std::string::npos; }))
      << readFile(events);

  // Quit removes the item and ends the program.
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.find("Quit Torvane") != nullptr; }, &m));
  click(m.find("Quit Torvane")->id);
  auto code = host->wait(20s);
  ASSERT_TRUE(code) << "the program did not end after Quit; log:\n" << readFile(tmp.file("host.log"));
  EXPECT_EQ(*code, 0);
  EXPECT_NE(readFile(events).find("quit"), std::string::npos);
  host.reset();
}

}  // namespace
}  // namespace torvane
