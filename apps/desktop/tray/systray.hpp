// The desktop program's notification-area item: one StatusNotifierItem (through
// libayatana-appindicator) with a GTK popup menu of items and one level of submenus, and two
// hooks for the tray controller: one run when the menu is about to open, one run on the
// item's activation.
//
// How the item's events map onto the StatusNotifierItem protocol:
//  - Menu-open hook: before a panel draws the menu it asks the menu's root (over
//    com.canonical.dbusmenu) "AboutToShow", or sends it the "opened" event, or both. Either
//    reaches the root item of appindicator's menu server, where the hook runs, on the
//    toolkit thread and before the panel's next read, so the layout the panel reads
//    already carries what the hook changed. (A panel that sends both runs the hook twice;
//    the second run finds nothing changed.)
//  - Double-click hook: the protocol knows no double-click, and appindicator answers no
//    primary "Activate" (panels show the menu on a left click). The item's secondary
//    activation ("SecondaryActivate", or appindicator's own "XAyatanaSecondaryActivate",
//    a middle click on most panels) is the one activation that reaches the program: it
//    runs the double-click hook. A single left click therefore only opens the menu.
//  - Tooltip: appindicator publishes no ToolTip property; the tooltip goes into the item's
//    Title, which panels show in its place.
//  - Icon: the bytes are written once to "systray_temp_icon_<md5>" in a folder only this
//    user can enter ("torvane" in $XDG_RUNTIME_DIR, else a 0700 folder of the process's own
//    in the temporary folder, removed at Quit) and the item's IconName is that file's path.
//
// Threads: GTK has one toolkit thread, the one that runs the GTK main loop (the shell's
// main thread). Every operation here may be called from any thread: it records the change
// and hands the widget work to the toolkit thread (at once when called there). Run blocks
// the calling thread (the tray's own) until Quit has removed the item.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/base/chan.hpp"
#include "internal/log/log.hpp"

namespace torvane::tray::systray {

class MenuItem {
 public:
  // One signal per click, handed over only when a receiver is waiting at that moment.
  Chan<bool> ClickedCh{0};

  MenuItem* AddSubMenuItem(const std::string& title, const std::string& tooltip);
  // A submenu item that carries a check mark (GTK shows marks only on such items).
  MenuItem* AddSubMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);

  void SetTitle(const std::string& title);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();
  void Show();
  void Hide();

  uint32_t id() const { return id_; }

  MenuItem(uint32_t id, uint32_t parent, std::string title, bool checkable, bool checked);

 private:
  friend struct Library;
  // Edits the fields under the library's item lock, then brings the widget up to date.
  void change(const std::function<void()>& edit);
  void update();

  const uint32_t id_;
  const uint32_t parent_;  // 0: top level
  const bool checkable_;
  // Guarded by the library's item lock.
  std::string title_;
  bool disabled_ = false;
  bool checked_ = false;
  bool hidden_ = false;
};

void SetLogger(log::LoggerPtr logger);
void SetOnMenuOpen(std::function<void()> hook);
void SetOnDoubleClick(std::function<void()> hook);

// Registers the item, runs `onReady` on a task of its own once the item and its root menu
// exist, and returns when Quit has removed the item (`onExit` has run by then).
void Run(std::function<void()> onReady, std::function<void()> onExit);

MenuItem* AddMenuItem(const std::string& title, const std::string& tooltip);
MenuItem* AddMenuItemCheckbox(const std::string& title, const std::string& tooltip, bool checked);
void AddSeparator();
void SetIcon(std::span<const uint8_t> ico);
void SetTooltip(const std::string& text);
void Quit();

// The item's D-Bus object path once registered (tests read the item back through it).
std::string itemPath();

}  // namespace torvane::tray::systray
