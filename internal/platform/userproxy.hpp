// A user's desktop proxy settings (the per-user proxy that WinINET keeps on Windows): on this
// machine GNOME's org.gnome.system.proxy, read and written as that user over the user's own
// session bus, so that the settings daemon and every open program see the change at once.
// Only the keys the agent steers are touched: the mode and the http and https host and port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/consoleuser.hpp"

namespace torvane::platform {

class Registry;

// The user has no running session whose settings could be changed now.
inline const Error ErrUserSessionAbsent{"user session is not running"};

// Each value is absent when the user never set it (the desktop's default applies).
struct DesktopProxyValues {
  std::optional<std::string> mode;  // "none", "manual", "auto"
  std::optional<std::string> httpHost;
  std::optional<int32_t> httpPort;
  std::optional<std::string> httpsHost;
  std::optional<int32_t> httpsPort;
  bool operator==(const DesktopProxyValues&) const = default;
};

class DesktopProxy {
 public:
  virtual ~DesktopProxy() = default;
  virtual Result<DesktopProxyValues> read(const UserAccount& user) = 0;
  // A present value is set, an absent one reset to the default.
  virtual Status write(const UserAccount& user, const DesktopProxyValues& values) = 0;
};

struct DesktopProxyOptions {
  // The environment entries ("NAME=value") that reach the user's session; ErrUserSessionAbsent
  // when it is not running. Default: the bus under /run/user/<uid>.
  std::function<Result<std::vector<std::string>>(const UserAccount&)> sessionEnv;
  std::string gsettings = "gsettings";
  std::string dconf = "dconf";
  // Windows: the registry holding the users' hives (HKU\<sid>); default: the system's.
  std::shared_ptr<Registry> registry = nullptr;
};

// The tools run as the user (dropped through setpriv when the agent is someone else), with
// arguments only.
std::shared_ptr<DesktopProxy> gsettingsDesktopProxy(DesktopProxyOptions opts = {});

// GVariant text of a string, as gsettings and dconf read and print it.
std::string gvariantString(std::string_view s);
// The string of a GVariant string text; nullopt for anything else.
std::optional<std::string> parseGVariantString(std::string_view text);

}  // namespace torvane::platform
