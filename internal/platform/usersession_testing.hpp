// For tests of settings that live in a user's desktop session: a private session bus run as
// a given user, with dconf's database in a private home folder, so nothing of the machine's
// own users is read or written. The bus ends with the object.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/testing.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform::testing {

class PrivateSessionBus {
 public:
  // The caller must be root; user's home is replaced by a private folder owned by the user.
  static Result<std::unique_ptr<PrivateSessionBus>> start(UserAccount user) {
    auto bus = std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus());
    bus->user_ = user;
    bus->user_.home = bus->home_.path();
    const std::string runtime = bus->home_.file("run");
    for (const std::string& d : {bus->home_.path(), runtime}) {
      if (auto st = files::mkdirAll(d, 0700); !st) return fail(st.error());
      if (::chown(d.c_str(), user.uid, user.gid) != 0) return fail(systemError("chown " + d, errno));
      if (::chmod(d.c_str(), 0700) != 0) return fail(systemError("chmod " + d, errno));
    }
    bus->env_ = {"HOME=" + bus->home_.path(), "XDG_CONFIG_HOME=" + bus->home_.file(".config"),
                 "XDG_RUNTIME_DIR=" + runtime, "GSETTINGS_BACKEND=dconf"};
    const std::string addressFile = bus->home_.file("bus-address");
    process::Child::SpawnOptions so;
    so.env = bus->env_;
    so.logFile = addressFile;
    so.dir = "/";
    auto child = process::Child::spawn(
        "setpriv",
        {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), "--clear-groups", "--",
         "dbus-daemon", "--session", "--nofork", "--print-address=1"},
        so);
    if (!child) return fail(child.error());
    bus->daemon_.emplace(std::move(*child));
    std::string address;
    auto ready = torvane::testing::eventually(
        [&] {
          auto data = files::readFile(addressFile);
          if (!data || data->find('\n') == std::string::npos) return false;
          address = std::string(text::trimSpace(*data));
          return true;
        },
        std::chrono::seconds(10));
    if (!ready) return fail("the private session bus did not start");
    bus->env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    return bus;
  }

  ~PrivateSessionBus() {
    if (daemon_) daemon_->terminate(std::chrono::seconds(2));
    // dconf-service was started by the bus as the user and ends when the bus is gone; its
    // files are the user's and are removed with the folder.
  }

  const UserAccount& user() const { return user_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  PrivateSessionBus() = default;
  files::TempDir home_{"torvane-session"};
  UserAccount user_;
  std::vector<std::string> env_;
  std::optional<process::Child> daemon_;
};

}  // namespace torvane::platform::testing
