// The platform's side of the steering: users are named by their id text (the uid here, the
// SID on Windows), a user's proxy values are the desktop proxy settings (WinINET's on
// Windows), and the ownership records live in the machine registry under HKLM, one key per
// user.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/consoleuser.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/userproxy.hpp"
#include "internal/webproxy/steering.hpp"

namespace torvane::webproxy {

inline constexpr const char* kRecordsKey = "HKLM\\SOFTWARE\\Torvane\\WebProxy\\WinINETUsers";

// The user's proxy values as the desktop keeps them. "ProxyEnable" is the mode being
// "manual"; "ProxyServer" is "host:port" when http and https name the same proxy, else the
// per-protocol form "http=host:port;https=host:port", so that a restore gives back exactly
// what the user had.
class desktopUserRegistry final : public winUserRegistry {
 public:
  desktopUserRegistry(std::shared_ptr<platform::ConsoleUsers> users, std::shared_ptr<platform::DesktopProxy> proxy);
  Result<std::string> ActiveUserSID() override;
  Result<winProxyValues> ReadProxy(const std::string& sid) override;
  Status WriteProxy(const std::string& sid, const winProxyValues& values) override;
  // Every program of the session watches the settings itself.
  void NotifyChanged() override {}

 private:
  Result<platform::UserAccount> account(const std::string& sid);
  const std::shared_ptr<platform::ConsoleUsers> users_;
  const std::shared_ptr<platform::DesktopProxy> proxy_;
};

// The four values of a record, written in this order with "Flags" last, so a record whose
// writing stopped early is not loaded.
class registryRecordStore final : public winUserRecordStore {
 public:
  explicit registryRecordStore(std::shared_ptr<platform::Registry> reg);
  Result<std::vector<winUserRecord>> LoadAll() override;
  Status Save(const winUserRecord& record) override;
  Status Delete(const std::string& sid) override;

 private:
  const std::shared_ptr<platform::Registry> reg_;
};

// Conversions between the user's proxy values and the desktop settings.
winProxyValues proxyValuesOf(const platform::DesktopProxyValues& d);
Result<platform::DesktopProxyValues> desktopValuesOf(const winProxyValues& v);

}  // namespace torvane::webproxy
