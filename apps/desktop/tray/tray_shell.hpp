// What the notification-area item and the status notifications need of the desktop
// program's App object. The shell (main program) implements it; the tray never reaches the
// window or the pipe any other way.
//
// For the shell's implementer:
//  - callAgent runs `op` with the program's one pipe client under its shared call routine:
//    open the client when there is none, give op a context bounded by `timeout`, and when op
//    fails for any reason (also a refusal from the agent) reconnect once and run op once
//    more with a fresh bound; the second result is final. It is called from the tray's poll
//    and click tasks and from the notification task, several at a time.
//  - ShowWindowPath shows the window and, for a path that is not blank, navigates the page
//    to it ("index.html", "login.html", "settings.html?section=preferences"). It may be
//    called from any thread, including the toolkit's own (a double-click on the item), and
//    must not wait for the window there.
//  - Quit stops the tray (tray::stopTray) and quits the program; called once from the
//    tray's event task, never from the toolkit thread.
//  - CopyText puts text on the clipboard; OpenURL opens an https: address in the default
//    browser (through xdg-open with the address as its only argument); OpenConsole opens
//    the administrators' console, the address the pages open. All fail with a clear error
//    when the window does not exist yet.
#pragma once

#include <functional>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/ipcclient/client.hpp"

namespace torvane::tray {

class Shell {
 public:
  using PipeOp = std::function<Status(const Context&, ipcclient::Client&)>;

  virtual ~Shell() = default;
  virtual Status callAgent(Duration timeout, const PipeOp& op) = 0;
  virtual void ShowWindowPath(const std::string& path) = 0;
  virtual void Quit() = 0;
  virtual Status CopyText(const std::string& text) = 0;
  virtual Status OpenURL(const std::string& url) = 0;
  virtual Status OpenConsole() = 0;
};

// Shows one desktop notification; a failure to show it is not reported.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& message) = 0;
};

}  // namespace torvane::tray
