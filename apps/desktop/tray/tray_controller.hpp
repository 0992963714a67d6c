// The notification-area item's controller: polls the agent through the tray model, paints
// the icon and tooltip as soon as the state changes, keeps the menu's layout pending until
// the user opens the menu, and carries out the menu's commands.
//
// For the shell: call startTray once, before the GTK main loop runs (the item appears once
// it does); call stopTray from Quit and from the shutdown path (it may be called from any
// thread, the toolkit's too); after the GTK main loop has returned, call waitTray, which
// joins the tray's thread and tasks.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/tray/systray.hpp"
#include "apps/desktop/tray/tray_fetch.hpp"
#include "apps/desktop/tray/tray_model.hpp"
#include "apps/desktop/tray/tray_shell.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"

namespace torvane::tray {

inline constexpr Duration kFirstPollAfter = std::chrono::milliseconds(400);
inline constexpr Duration kPollEvery = std::chrono::seconds(2);
inline constexpr Duration kToggleGuard = std::chrono::seconds(20);
inline constexpr Duration kToggleBound = std::chrono::seconds(10);
inline constexpr Duration kExitCallBound = std::chrono::seconds(5);
inline constexpr size_t kMenuTitleMax = 72;
inline constexpr size_t kSlotTitleMax = 64;

// What opening the menu must change, given the layout to show, the one shown last and
// whether any was shown yet. Empty optionals leave the item alone.
struct MenuChanges {
  std::optional<std::string> status;
  std::optional<std::string> detail;  // "": hide
  std::optional<std::string> device;  // "": hide
  std::optional<std::string> toggleTitle;
  std::optional<bool> toggleEnabled;
  std::optional<bool> exitRootEnabled;
  struct ExitToggle {
    bool visible = false;
    bool checked = false;
  };
  std::optional<ExitToggle> exitToggle;
  struct Slot {
    size_t index = 0;
    bool show = false;
    std::string title;
    bool checked = false;
  };
  std::vector<Slot> slots;
};
MenuChanges planMenu(const trayMenuLayout& next, const trayMenuLayout& shown, bool wasApplied);

class trayController {
 public:
  trayController(Shell& shell, Notifier& notifier, Clock& clock, std::string hostname);
  ~trayController();

  void onReady();
  void onExit() { shutdown(); }
  void shutdown();
  void onDoubleClick();
  void applyMenu();
  void refresh();
  // A click on the Connect/Disconnect item (connect: what the item said when clicked).
  void handleToggle(bool connect);
  // Joins every task the controller started.
  void wait();

 private:
  void applyChrome(const traySnapshot& snap);
  void buildMenu();
  void eventLoop();
  void exitSlotLoop(size_t i);
  void pollLoop();
  void handleExitToggle();
  void handleSelectExit(const std::string& id);
  void handleCopyDeviceIP();
  void handleOpenConsole();
  void toast(const std::string& message);
  bool stopped() const;

  Shell& shell_;
  Notifier& notifier_;
  Clock& clock_;
  const std::string hostname_;
  trayStatusFetcher fetch_;
  // Closed once, by shutdown, to end every loop.
  const std::pair<Context, CancelFunc> stop_ = withCancel(Context::background());

  // Set once by buildMenu, before menuReady_; read-only afterwards.
  systray::MenuItem *mStatus_ = nullptr, *mDetail_ = nullptr, *mDevice_ = nullptr, *mToggle_ = nullptr,
                    *mExitRoot_ = nullptr, *mExitToggle_ = nullptr, *mExitChoose_ = nullptr, *mOpen_ = nullptr,
                    *mConsole_ = nullptr, *mPrefs_ = nullptr, *mQuit_ = nullptr;
  std::array<systray::MenuItem*, kMaxExitSlots> mExitSlots_{};

  mutable Mutex mu_;
  trayMenuLayout pending_ GUARDED_BY(mu_);
  trayMenuLayout applied_ GUARDED_BY(mu_);
  bool appliedOnce_ GUARDED_BY(mu_) = false;
  std::vector<std::string> slotIDs_ GUARDED_BY(mu_);
  std::string deviceCopy_ GUARDED_BY(mu_);
  trayVisual lastVisual_ GUARDED_BY(mu_);
  traySnapshot lastSnap_ GUARDED_BY(mu_);
  std::string paintedTip_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool menuReady_ GUARDED_BY(mu_) = false;
  bool toggleInFlight_ GUARDED_BY(mu_) = false;
  TimePoint toggleStarted_ GUARDED_BY(mu_){};

  TaskGroup tasks_;
};

// Once per process: creates the controller, installs the item's hooks and starts the tray's
// thread. Later calls do nothing.
void startTray(Shell& shell, Notifier& notifier, Clock& clock = systemClock());
// Stops the controller's loops and removes the item (once per process).
void stopTray();
// After stopTray and the end of the GTK main loop: joins the tray's thread and tasks,
// running what the tray left queued for the toolkit thread meanwhile.
void waitTray();

}  // namespace torvane::tray
