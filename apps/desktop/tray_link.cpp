#include "apps/desktop/tray_link.hpp"

#include "apps/desktop/assets.hpp"
#include "apps/desktop/openfolder.hpp"

namespace torvane::desktop {

Status TrayLink::callAgent(Duration timeout, const PipeOp& op) {
  // The pages, the tray and the notification task share the one client, so a reconnect made
  // by one of them serves the others too.
  return app_.ipcCall(timeout, [&op](const Context& ctx, ipcclient::Client& c) -> Status { return op(ctx, c); });
}

void TrayLink::ShowWindowPath(const std::string& path) { app_.ShowWindowPath(path); }

void TrayLink::Quit() { app_.Quit(); }

Status TrayLink::CopyText(const std::string& text) { return app_.CopyText(text); }

Status TrayLink::OpenURL(const std::string& url) {
  if (!app_.hasWindow()) return fail(Error("no window to open the address from"));
  return openBrowserURL(url);
}

Status TrayLink::OpenConsole() {
  const std::string console = consoleAddress();
  if (console.empty()) return fail(Error("no console address in the program's pages"));
  return OpenURL(console);
}

}  // namespace torvane::desktop
