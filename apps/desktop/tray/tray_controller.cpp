#include "apps/desktop/tray/tray_controller.hpp"

#include <glib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "apps/desktop/tray/tray_icons.hpp"
#include "internal/base/chan.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/hostname.hpp"

namespace torvane::tray {
namespace {

constexpr const char* kDashboardPage = "index.html";
constexpr const char* kLoginPage = "login.html";
constexpr const char* kPreferencesPage = "settings.html?section=preferences";

std::string startingTitle() { return "Starting…"; }

}  // namespace

MenuChanges planMenu(const trayMenuLayout& next, const trayMenuLayout& shown, bool wasApplied) {
  MenuChanges c;
  auto changed = [&](auto field) { return !wasApplied || next.*field != shown.*field; };
  if (changed(&trayMenuLayout::StatusTitle)) c.status = cutText(next.StatusTitle, kMenuTitleMax);
  if (changed(&trayMenuLayout::DetailTitle)) {
    c.detail = next.DetailTitle.empty() ? "" : cutText(next.DetailTitle, kMenuTitleMax);
  }
  if (changed(&trayMenuLayout::DeviceTitle)) {
    c.device = next.DeviceTitle.empty() ? "" : cutText(next.DeviceTitle, kMenuTitleMax);
  }
  if (changed(&trayMenuLayout::ToggleTitle)) c.toggleTitle = next.ToggleTitle;
  if (changed(&trayMenuLayout::ToggleEnabled)) c.toggleEnabled = next.ToggleEnabled;
  if (changed(&trayMenuLayout::ExitRootEnabled)) c.exitRootEnabled = next.ExitRootEnabled;
  if (changed(&trayMenuLayout::ExitToggleVisible) || changed(&trayMenuLayout::ExitToggleChecked)) {
    c.exitToggle = MenuChanges::ExitToggle{next.ExitToggleVisible, next.ExitToggleChecked};
  }
  for (size_t i = 0; i < kMaxExitSlots; ++i) {
    const trayExitEntry* e = i < next.ExitNodes.size() ? &next.ExitNodes[i] : nullptr;
    const trayExitEntry* f = i < shown.ExitNodes.size() ? &shown.ExitNodes[i] : nullptr;
    if (e && (!wasApplied || !f || !(*e == *f))) {
      c.slots.push_back({i, true, cutText(e->Title, kSlotTitleMax), e->Checked});
    } else if (!e && (!wasApplied || f)) {
      c.slots.push_back({i, false, "", false});
    }
  }
  return c;
}

trayController::trayController(Shell& shell, Notifier& notifier, Clock& clock, std::string hostname)
    : shell_(shell), notifier_(notifier), clock_(clock), hostname_(std::move(hostname)), fetch_(clock) {
  MutexLock lk(mu_);
  pending_.StatusTitle = startingTitle();
  pending_.ToggleTitle = "Connect";
}

trayController::~trayController() {
  shutdown();
  tasks_.wait();
}

void trayController::wait() { tasks_.wait(); }

bool trayController::stopped() const {
  MutexLock lk(mu_);
  return stopped_;
}

void trayController::shutdown() {
  MutexLock lk(mu_);
  if (stopped_) return;
  stopped_ = true;
  stop_.second();
}

void trayController::toast(const std::string& message) {
  if (!message.empty()) notifier_.notify("Torvane", message);
}

void trayController::onDoubleClick() {
  // The toolkit thread must never wait for the window.
  tasks_.go([this] { shell_.ShowWindowPath(kDashboardPage); });
}

void trayController::buildMenu() {
  mStatus_ = systray::AddMenuItem(startingTitle(), "");
  mStatus_->Disable();
  mDetail_ = systray::AddMenuItem("", "");
  mDetail_->Disable();
  mDetail_->Hide();
  mDevice_ = systray::AddMenuItem("This device", "Copy the tunnel address");
  mDevice_->Hide();
  systray::AddSeparator();
  mToggle_ = systray::AddMenuItem("Connect", "");
  mExitRoot_ = systray::AddMenuItem("Exit node", "");
  mExitRoot_->Disable();
  mExitToggle_ = mExitRoot_->AddSubMenuItemCheckbox("Use exit node", "", false);
  mExitToggle_->Hide();
  for (auto& slot : mExitSlots_) {
    slot = mExitRoot_->AddSubMenuItemCheckbox("·", "", false);
    slot->Hide();
  }
  mExitChoose_ = mExitRoot_->AddSubMenuItem("Choose exit node…", "");
  systray::AddSeparator();
  mOpen_ = systray::AddMenuItem("Open Torvane…", "");
  mConsole_ = systray::AddMenuItem("Torvane Console…", "");
  mPrefs_ = systray::AddMenuItem("Preferences…", "");
  systray::AddSeparator();
  mQuit_ = systray::AddMenuItem("Quit Torvane", "");
}

void trayController::onReady() {
  const auto brand = brandTrayIcon();
  if (!brand.empty()) systray::SetIcon(brand);
  systray::SetTooltip("Torvane Network");
  buildMenu();
  {
    MutexLock lk(mu_);
    menuReady_ = true;
  }
  tasks_.go([this] { eventLoop(); });
  for (size_t i = 0; i < kMaxExitSlots; ++i) tasks_.go([this, i] { exitSlotLoop(i); });
  tasks_.go([this] { pollLoop(); });
}

void trayController::pollLoop() {
  Timer first = clock_.newTimer(kFirstPollAfter);
  bool stop = false;
  {
    Select sel;
    sel.recv<TimePoint>(first.c(), [](std::optional<TimePoint>) {});
    sel.done(stop_.first, [&] { stop = true; });
    (void)sel.wait();
  }
  first.stop();
  if (stop) return;
  refresh();
  Ticker ticker = clock_.newTicker(kPollEvery);
  Select sel;
  sel.recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint>) { refresh(); });
  sel.done(stop_.first, [&] { stop = true; });
  while (!stop) {
    if (!sel.wait()) break;
  }
  ticker.stop();
}

void trayController::refresh() {
  std::string host;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    if (toggleInFlight_ && toggleStarted_ != TimePoint{} && clock_.since(toggleStarted_) > kToggleGuard) {
      toggleInFlight_ = false;
      toggleStarted_ = TimePoint{};
    }
    if (toggleInFlight_) return;
    host = hostname_;
  }
  auto [snap, status] = fetch_.fetchSnapshot(shell_);
  applyChrome(snap);
  trayMenuLayout layout = buildTrayMenuLayout(host, snap, status);
  MutexLock lk(mu_);
  if (!toggleInFlight_) pending_ = std::move(layout);
}

void trayController::applyChrome(const traySnapshot& snap) {
  MutexLock lk(mu_);
  if (stopped_) return;
  if (toggleInFlight_ && snap.Visual != "pending") return;
  lastSnap_ = snap;
  if (snap.Tooltip != paintedTip_) {
    systray::SetTooltip(snap.Tooltip);
    paintedTip_ = snap.Tooltip;
  }
  if (snap.Visual != lastVisual_) {
    auto icon = trayIconFor(snap.Visual);
    if (icon.empty()) icon = brandTrayIcon();
    if (!icon.empty()) systray::SetIcon(icon);
    lastVisual_ = snap.Visual;
  }
}

void trayController::applyMenu() {
  trayMenuLayout next;
  trayMenuLayout shown;
  bool wasApplied = false;
  {
    MutexLock lk(mu_);
    if (stopped_ || !menuReady_) return;
    next = pending_;
    shown = applied_;
    wasApplied = appliedOnce_;
    applied_ = next;
    appliedOnce_ = true;
    slotIDs_.clear();
    for (const auto& e : next.ExitNodes) slotIDs_.push_back(e.ID);
    deviceCopy_ = next.DeviceCopy;
  }
  const MenuChanges c = planMenu(next, shown, wasApplied);
  if (c.status) mStatus_->SetTitle(*c.status);
  auto showOrHide = [](systray::MenuItem* item, const std::optional<std::string>& title) {
    if (!title) return;
    if (title->empty()) {
      item->Hide();
    } else {
      item->SetTitle(*title);
      item->Show();
    }
  };
  showOrHide(mDetail_, c.detail);
  showOrHide(mDevice_, c.device);
  if (c.toggleTitle) mToggle_->SetTitle(*c.toggleTitle);
  if (c.toggleEnabled) *c.toggleEnabled ? mToggle_->Enable() : mToggle_->Disable();
  if (c.exitRootEnabled) *c.exitRootEnabled ? mExitRoot_->Enable() : mExitRoot_->Disable();
  if (c.exitToggle) {
    if (c.exitToggle->visible) {
      c.exitToggle->checked ? mExitToggle_->Check() : mExitToggle_->Uncheck();
      mExitToggle_->Show();
    } else {
      mExitToggle_->Hide();
    }
  }
  for (const auto& s : c.slots) {
    systray::MenuItem* slot = mExitSlots_[s.index];
    if (s.show) {
      slot->SetTitle(s.title);
      s.checked ? slot->Check() : slot->Uncheck();
      slot->Show();
    } else {
      slot->Hide();
    }
  }
}

void trayController::eventLoop() {
  bool stop = false;
  Select sel;
  sel.done(stop_.first, [&] { stop = true; });
  sel.recv<bool>(mDevice_->ClickedCh, [&](std::optional<bool>) { tasks_.go([this] { handleCopyDeviceIP(); }); });
  sel.recv<bool>(mToggle_->ClickedCh, [&](std::optional<bool>) {
    bool connect = false;
    {
      MutexLock lk(mu_);
      connect = applied_.ToggleConnect;
    }
    tasks_.go([this, connect] { handleToggle(connect); });
  });
  sel.recv<bool>(mExitToggle_->ClickedCh, [&](std::optional<bool>) { tasks_.go([this] { handleExitToggle(); }); });
  sel.recv<bool>(mExitChoose_->ClickedCh, [&](std::optional<bool>) { shell_.ShowWindowPath(kDashboardPage); });
  sel.recv<bool>(mOpen_->ClickedCh, [&](std::optional<bool>) { shell_.ShowWindowPath(kDashboardPage); });
  sel.recv<bool>(mConsole_->ClickedCh, [&](std::optional<bool>) { tasks_.go([this] { handleOpenConsole(); }); });
  sel.recv<bool>(mPrefs_->ClickedCh, [&](std::optional<bool>) { shell_.ShowWindowPath(kPreferencesPage); });
  bool quit = false;
  sel.recv<bool>(mQuit_->ClickedCh, [&](std::optional<bool>) { quit = true; });
  while (!stop && !quit) {
    if (!sel.wait()) break;
  }
  if (quit) shell_.Quit();
}

void trayController::exitSlotLoop(size_t i) {
  bool stop = false;
  Select sel;
  sel.done(stop_.first, [&] { stop = true; });
  sel.recv<bool>(mExitSlots_[i]->ClickedCh, [&](std::optional<bool>) {
    std::string id;
    {
      MutexLock lk(mu_);
      if (i < slotIDs_.size()) id = slotIDs_[i];
    }
    if (!id.empty()) tasks_.go([this, id] { handleSelectExit(id); });
  });
  while (!stop) {
    if (!sel.wait()) break;
  }
}

void trayController::handleToggle(bool connect) {
  traySnapshot snap;
  {
    MutexLock lk(mu_);
    if (stopped_ || toggleInFlight_) return;
    snap = lastSnap_;
  }
  const ClickDecision d = decideTrayClick(connect, snap);
  if (d.code == ClickCode::SignInRequired) {
    toast(d.message);
    shell_.ShowWindowPath(kLoginPage);
    return;
  }
  if (d.code != ClickCode::Carry) {
    toast(d.message);
    return;
  }
  {
    MutexLock lk(mu_);
    if (toggleInFlight_) return;
    toggleInFlight_ = true;
    toggleStarted_ = clock_.now();
  }
  traySnapshot painted = snap;
  painted.Visual = "pending";
  painted.StatusTitle = connect ? "Connecting…" : "Disconnecting…";
  painted.Tooltip = connect ? "Torvane · Connecting…" : "Torvane · Disconnecting…";
  applyChrome(painted);
  {
    MutexLock lk(mu_);
    pending_.StatusTitle = painted.StatusTitle;
    pending_.ToggleEnabled = false;
  }
  const Status r = shell_.callAgent(kToggleBound, [connect](const Context& ctx, ipcclient::Client& c) {
    return connect ? c.Start(ctx) : c.Stop(ctx);
  });
  if (!r) toast(r.error().message());
  {
    MutexLock lk(mu_);
    toggleInFlight_ = false;
    toggleStarted_ = TimePoint{};
  }
  refresh();
}

void trayController::handleExitToggle() {
  bool enabled = false;
  const Status got = shell_.callAgent(kReadBound, [&](const Context& ctx, ipcclient::Client& c) -> Status {
    auto st = c.GetStatus(ctx);
    if (!st) return fail(st.error());
    enabled = st->ExitNodeEnabled;
    return {};
  });
  if (!got) {
    toast("Could not read status");
    return;
  }
  const Status r = shell_.callAgent(
      kExitCallBound, [want = !enabled](const Context& ctx, ipcclient::Client& c) { return c.SetExitNodeEnabled(ctx, want); });
  if (!r) {
    toast(r.error().message());
    return;
  }
  refresh();
}

void trayController::handleSelectExit(const std::string& id) {
  if (id.empty()) return;
  const Status r =
      shell_.callAgent(kExitCallBound, [&](const Context& ctx, ipcclient::Client& c) { return c.SelectExitNode(ctx, id); });
  if (!r) {
    toast(r.error().message());
    return;
  }
  bool turnOn = false;
  const Status got = shell_.callAgent(kReadBound, [&](const Context& ctx, ipcclient::Client& c) -> Status {
    auto st = c.GetStatus(ctx);
    if (!st) return fail(st.error());
    turnOn = st->ExitNodeMode == "optional" && !st->ExitNodeEnabled;
    return {};
  });
  if (got && turnOn) {
    (void)shell_.callAgent(kExitCallBound,
                           [](const Context& ctx, ipcclient::Client& c) { return c.SetExitNodeEnabled(ctx, true); });
  }
  refresh();
}

void trayController::handleCopyDeviceIP() {
  std::string address;
  {
    MutexLock lk(mu_);
    address = deviceCopy_;
  }
  if (address.empty()) return;
  if (shell_.CopyText(address)) {
    toast("Tunnel IP copied: " + address);
  } else {
    toast("Could not copy tunnel IP to clipboard");
  }
}

void trayController::handleOpenConsole() { (void)shell_.OpenConsole(); }

// ---- the process's one tray ----

namespace {

struct TrayProcess {
  std::once_flag started;
  std::once_flag quit;
  std::unique_ptr<trayController> controller;  // set once, under `started`
  std::unique_ptr<std::thread> thread;
  std::atomic<bool> threadDone{false};
  std::atomic<trayController*> live{nullptr};
};

TrayProcess& trayProcess() {
  static TrayProcess p;
  return p;
}

}  // namespace

void startTray(Shell& shell, Notifier& notifier, Clock& clock) {
  TrayProcess& p = trayProcess();
  std::call_once(p.started, [&] {
    auto host = platform::hostName();
    p.controller = std::make_unique<trayController>(shell, notifier, clock, host ? *host : std::string());
    trayController* c = p.controller.get();
    p.live = c;
    // The item library's failures (an icon that cannot be written, an item the panel never
    // took) go to the program's standard error under the library's name.
    systray::SetLogger(log::New("info"));
    systray::SetOnMenuOpen([c] { c->applyMenu(); });
    systray::SetOnDoubleClick([c] { c->onDoubleClick(); });
    p.thread = std::make_unique<std::thread>([c, &p] {
      systray::Run([c] { c->onReady(); }, [c] { c->onExit(); });
      p.threadDone = true;
    });
  });
}

void stopTray() {
  TrayProcess& p = trayProcess();
  if (trayController* c = p.live.load()) c->shutdown();
  std::call_once(p.quit, [] { systray::Quit(); });
}

void waitTray() {
  TrayProcess& p = trayProcess();
  if (!p.thread) return;
  // The item's removal is queued for the toolkit thread; with the GTK loop ended, this
  // thread (the toolkit's) runs it.
  while (!p.threadDone) {
    // A bounded batch per round: a source that keeps itself pending cannot hold this loop.
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  p.thread->join();
  p.thread.reset();
  if (p.controller) p.controller->wait();
}

}  // namespace torvane::tray
