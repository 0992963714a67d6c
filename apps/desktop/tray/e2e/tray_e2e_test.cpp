// The notification-area item end to end, on a private X server and session bus (see
// run_tray_e2e.sh): the stand-in program shows the item, a minimal StatusNotifierWatcher
// here lets it register, and the test reads the item and its menu back over D-Bus while a
// scripted agent behind the real pipe server changes its status; clicks go in as dbusmenu
// events, and a real notification daemon receives the notifications.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/tray/e2e/panel_testing.hpp"
#include "apps/desktop/tray/tray_icons.hpp"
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

using tray::testing::MenuNode;

class TrayEndToEnd : public ::testing::Test {
 protected:
  files::TempDir tmp{"tray-e2e"};
  std::string socket = tmp.file("agent.sock");
  std::string events = tmp.file("events");
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  ipc::StopFunc stopServer;
  std::unique_ptr<tray::testing::Panel> panel;
  tray::testing::NotificationSink notes;
  std::optional<process::Child> host;

  void SetUp() override {
    if (!std::getenv("TORVANE_TRAY_E2E_PRIVATE_SESSION")) {
      GTEST_SKIP() << "runs only under run_tray_e2e.sh (its own X server and session bus)";
    }
    ipc::ServerOptions o;
    o.path = socket;
    auto s = ipc::StartServerWithHandler(log::Discard(), agent, o);
    ASSERT_TRUE(s) << s.error().message();
    stopServer = *s;

    panel = std::make_unique<tray::testing::Panel>();
    ASSERT_TRUE(eventually([&] { return panel->ready(); }, 10s)) << "the watcher did not get its name";
    auto st = notes.start(*panel, {}, tmp.path());
    ASSERT_TRUE(st) << st.error().message();
  }

  void TearDown() override {
    if (host) (void)host->terminate(5s);
    notes.stop();
    panel.reset();
    if (stopServer) (void)stopServer();
  }

  static std::string readFile(const std::string& path) {
    auto r = files::readFile(path);
    return r ? *r : std::string();
  }

  // The session's runtime folder, where the item's icon files go.
  std::string runtimeDir() const { return tmp.file("run"); }

  // hostEnv: on top of a runtime folder in the test's own folder.
  void startHost(std::vector<std::string> hostEnv = {}) {
    process::Child::SpawnOptions o;
    o.logFile = tmp.file("host.log");
    ASSERT_TRUE(files::ensureOwnerOnlyDir(runtimeDir()));
    // The item's files stay in the test's folder.
    o.env = {"TMPDIR=" + tmp.path(), "XDG_RUNTIME_DIR=" + runtimeDir()};
    o.env.insert(o.env.end(), hostEnv.begin(), hostEnv.end());
    auto h = process::Child::spawn(TRAY_HOST_PATH, {socket, events}, o);
    ASSERT_TRUE(h) << h.error().message();
    host.emplace(std::move(*h));
    ASSERT_TRUE(panel->waitForItem(20s)) << "the item never registered; host log:\n" << readFile(tmp.file("host.log"));
  }

  std::string itemProperty(const char* name) { return panel->itemProperty(name); }
  ::testing::AssertionResult menuShows(const std::function<bool(const MenuNode&)>& pred, MenuNode* out = nullptr) {
    return panel->menuShows(pred, out);
  }
  void click(int id) { ASSERT_TRUE(panel->click(id)); }
  bool notified(const std::string& text) { return notes.notified(text); }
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
  EXPECT_TRUE(icon.starts_with(files::joinPath(runtimeDir(), "torvane/systray_temp_icon_"))) << icon;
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
      << notes.shown();

  // Disconnect: the agent is asked, the menu and a notification follow.
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.find("Disconnect") != nullptr; }, &m));
  click(m.find("Disconnect")->id);
  ASSERT_TRUE(eventually([&] { return agent->did("Stop"); })) << "Disconnect never reached the agent";
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.find("Connect") && n.findPrefix("Disconnected"); }, &m))
      << "the menu did not follow the disconnect";
  EXPECT_FALSE(m.find("Use exit node") && m.find("Use exit node")->visible && m.findPrefix("Exit · "));
  ASSERT_TRUE(eventually([&] { return notified("Torvane Disconnected"); })) << notes.shown();

  click(m.find("Connect")->id);
  ASSERT_TRUE(eventually([&] { return agent->did("Start"); })) << "Connect never reached the agent";
  ASSERT_TRUE(eventually([&] { return notified("Torvane Connected") && notified("Secure tunnel established"); }))
      << notes.shown();

  auto warn = agent->current();
  warn.AccessDenial = ipc::AccessDenialInfo{};
  warn.AccessDenial->Reason = "posture_warning";
  warn.AccessDenial->Description = "Firewall is off";
  agent->setStatus(warn);
  ASSERT_TRUE(eventually([&] { return notified("Torvane Device Posture Warning"); })) << notes.shown();
  EXPECT_TRUE(notified("Firewall is off. Open Torvane for details."));

  // Outside text reaches a markup-reading notification service as text: no tag, no link.
  auto blocked = agent->current();
  blocked.DNSBlock = ipc::DNSBlockNotice{};
  blocked.DNSBlock->Domain = "ads.example";
  blocked.DNSBlock->Category = "<b>News</b> & <a href=\"https://evil.example\">more</a>";
  blocked.DNSBlock->CorrelationID = "ref-1";
  blocked.DNSBlock->ReasonCode = "category_block";
  agent->setStatus(blocked);
  ASSERT_TRUE(eventually([&] { return notified("Torvane Website Blocked"); })) << notes.shown();
  EXPECT_TRUE(notified("Category: &lt;b&gt;News&lt;/b&gt; &amp; &lt;a href=&quot;https://evil.example&quot;&gt;more&lt;/a&gt;."))
      << notes.shown();
  EXPECT_FALSE(notified("<b>News</b>")) << notes.shown();

  // The item's secondary activation stands for the double-click: the dashboard opens.
  ASSERT_TRUE(panel->secondaryActivate());
  ASSERT_TRUE(eventually([&] { return readFile(events).find("show index.html") != std::string::npos; }))
      << readFile(events);

  // Quit removes the item and ends the program.
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.find("Quit Torvane") != nullptr; }, &m));
  // The program may end before it answers the click: only its end tells.
  (void)panel->click(m.find("Quit Torvane")->id);
  auto code = host->wait(20s);
  ASSERT_TRUE(code) << "the program did not end after Quit; log:\n" << readFile(tmp.file("host.log"));
  EXPECT_EQ(*code, 0);
  EXPECT_NE(readFile(events).find("quit"), std::string::npos);
  // The item went without the toolkit complaining about it.
  EXPECT_EQ(readFile(tmp.file("host.log")).find("CRITICAL"), std::string::npos) << readFile(tmp.file("host.log"));
  host.reset();
}

// A registration that failed is not the item's end: the item on the bus is offered to the
// watcher again (or made again when it is not on the bus), with what was set on it, and its
// menu works.
TEST_F(TrayEndToEnd, AnItemWhoseRegistrationFailedRegistersAgain) {
  agent->setStatus(connectedWithExits());
  panel->watcher().refuseRegistrations(1);
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(menuShows([](const MenuNode& n) { return n.findPrefix("Connected · Exit · Berlin") != nullptr; }))
      << "the item registered again has no working menu";
  EXPECT_TRUE(eventually([&] { return itemProperty("Title").starts_with("Torvane · Connected"); }))
      << itemProperty("Title");
  EXPECT_TRUE(itemProperty("IconName").starts_with(files::joinPath(runtimeDir(), "torvane/systray_temp_icon_")));
  // The program's log tells why the item was registered again, under the library's name,
  // and nothing raised a toolkit complaint.
  const std::string log = readFile(tmp.file("host.log"));
  EXPECT_NE(log.find("Notification item not registered with the panel; registering it again"), std::string::npos)
      << log;
  EXPECT_NE(log.find("logger=systray"), std::string::npos) << log;
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
}

// Without a runtime folder the icons go into a folder of the program's own, which no one
// else can enter: an icon planted in the shared temporary folder under the name the item
// would use is never shown.
TEST_F(TrayEndToEnd, IconsPlantedInTheTemporaryFolderAreNotShown) {
  const std::string planted = "planted by another user";
  std::vector<std::span<const uint8_t>> icons{tray::brandIcon(), tray::brandTrayIcon()};
  for (const char* v : {"connected", "pending", "disconnected", "blocked", "error", "offline"}) {
    icons.push_back(tray::trayIconFor(v));
  }
  for (auto bytes : icons) {
    gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, bytes.data(), bytes.size());
    files::WriteOptions o;
    o.mode = 0644;
    ASSERT_TRUE(files::writeAtomic(tmp.file(std::string("systray_temp_icon_") + md5), planted, o));
    g_free(md5);
  }
  agent->setStatus(connectedWithExits());
  ASSERT_NO_FATAL_FAILURE(startHost({"XDG_RUNTIME_DIR="}));
  std::string icon;
  ASSERT_TRUE(eventually([&] { return !(icon = itemProperty("IconName")).empty(); })) << "the item has no icon";
  EXPECT_NE(files::dirName(icon), tmp.path()) << icon;
  EXPECT_TRUE(files::dirName(icon).starts_with(tmp.path())) << icon;
  struct stat folder {};
  ASSERT_EQ(::stat(files::dirName(icon).c_str(), &folder), 0) << icon;
  EXPECT_EQ(folder.st_mode & 077, 0u) << "the icon folder is open to other users";
  EXPECT_EQ(folder.st_uid, ::geteuid());
  const std::string shown = readFile(icon);
  EXPECT_NE(shown, planted);
  bool ours = false;
  for (auto bytes : icons) ours = ours || shown == std::string(bytes.begin(), bytes.end());
  EXPECT_TRUE(ours) << "the icon file " << icon << " (" << shown.size() << " bytes) holds none of the program's icons";
}

}  // namespace
}  // namespace torvane
