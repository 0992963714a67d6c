// The App as the notification-area item and the status notifications see it: the one pipe
// client and its call routine, the window, the clipboard and the browser. Nothing here
// touches GTK; every window operation goes through the App to the shell's own loop.
#pragma once

#include "apps/desktop/app.hpp"
#include "apps/desktop/tray/tray_shell.hpp"

namespace torvane::desktop {

class TrayLink final : public tray::Shell {
 public:
  explicit TrayLink(App& app) : app_(app) {}

  Status callAgent(Duration timeout, const PipeOp& op) override;
  void ShowWindowPath(const std::string& path) override;
  void Quit() override;
  Status CopyText(const std::string& text) override;
  Status OpenURL(const std::string& url) override;
  Status OpenConsole() override;

 private:
  App& app_;
};

}  // namespace torvane::desktop
