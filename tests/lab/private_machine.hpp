// The machine as the demo and the web gateway's end-to-end test let the agent see it. The
// agent installs an inspection root in the system trust store and steers the desktop user's
// proxy; neither may reach the machine's own. So the process, while it is still one thread (a
// new mount namespace is the calling thread's alone), moves into a mount namespace of its own
// that everything it starts inherits:
//   - temporary copies stand in for the trust store's folders, and the store's update hooks
//     are left out (one of them runs dpkg);
//   - a desktop user is at the screen: logind's seat0 names kDesktopUser (an unprivileged
//     account) as its active user, the login records are empty, and the user database gives
//     that account a private home; /run/user is private too, so that the user's session bus
//     (startSession) sits where the agent looks for it.
// Everything lives in one temporary folder, removed with the object; the mounts go with the
// namespace when the process ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/userproxy.hpp"

namespace torvane::lab {

// nobody: an account every Debian machine has and no one signs in as.
inline constexpr uint32_t kDesktopUser = 65534;

class PrivateMachine {
 public:
  // Why this machine cannot have the private desktop user (a missing tool or folder to mount
  // over); nullopt when it can.
  static std::optional<std::string> desktopUnavailableReason();
  // Enters the private mount namespace. Fails when the process has more than one thread.
  static Result<std::unique_ptr<PrivateMachine>> enter();
  ~PrivateMachine();
  PrivateMachine(const PrivateMachine&) = delete;
  PrivateMachine& operator=(const PrivateMachine&) = delete;

  const std::string& home() const { return home_; }
  std::string runtimeDir() const;

  // The desktop user's session: a private session bus as that user where the agent looks for
  // it (/run/user/<uid>/bus), its settings in the private home (GSETTINGS_BACKEND=dconf).
  Status startSession();
  // Stops the bus and empties the home and runtime folders, so that the next session starts
  // with nothing set.
  void stopSession();

  // The desktop user's account, and its proxy settings the way the agent reaches them.
  Result<platform::UserAccount> user() const;
  platform::DesktopProxy& desktop() { return *desktop_; }
  // The proxy the user's desktop settings name for HTTPS, as "http://host:port"; empty when
  // they name none.
  std::string steeredProxy();

 private:
  PrivateMachine() = default;
  Status setUp();
  Status bind(const std::string& from, const std::string& to);

  std::string root_, home_;
  std::vector<std::string> mounted_;
  std::optional<process::Child> bus_;
  std::shared_ptr<platform::DesktopProxy> desktop_ = platform::gsettingsDesktopProxy();
};

}  // namespace torvane::lab
