// systemd as this machine's service manager: the unit file a registration becomes, the
// unit's state as systemctl reports it, and the seams that reach systemd (systemctl, the
// unit folders, the journal), which tests replace.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/scm.hpp"

namespace torvane::platform::systemd {

// Where unit files live. Units that `install` writes go to `adminDir`; a package ships its
// units in one of `vendorDirs`. `runtimeDir` holds drop-ins that last until the next boot.
struct UnitDirs {
  std::string adminDir = "/etc/systemd/system";
  std::vector<std::string> vendorDirs{"/lib/systemd/system", "/usr/lib/systemd/system"};
  std::string runtimeDir = "/run/systemd/system";
};

// The unit of a service name: "TorvaneAgent" → "TorvaneAgent.service".
std::string unitName(std::string_view service);

// The unit file of a registration. Recovery actions become Restart= with the first action's
// delay (systemd repeats one delay); restarts on non-crash failures (a non-zero exit code)
// mean on-failure, restarts on crashes alone on-abnormal. A stop signals the program alone
// (KillMode=mixed), and an automatic start also names the unit after its program (Alias=).
// A path that a unit cannot hold (a line break) is an error.
Result<std::string> renderUnit(const scm::Registration& r);
// The registration a unit file of ours describes (what renderUnit wrote, read back).
scm::Registration parseUnit(std::string_view text);

// The runtime drop-in that refuses manual stops while the service does not accept them.
inline constexpr std::string_view kRefuseStopDropIn = "[Unit]\nRefuseManualStop=yes\n";
std::string refuseStopDropInPath(const UnitDirs& dirs, std::string_view service);

// `systemctl show` properties, as KEY=value lines, and the status they describe. A unit that
// systemd does not know is ErrServiceDoesNotExist.
std::map<std::string, std::string> parseProperties(std::string_view text);
Result<scm::ServiceStatus> statusFromProperties(const std::map<std::string, std::string>& props);
// The properties statusFromProperties reads.
inline constexpr std::string_view kStatusProperties =
    "LoadState,ActiveState,SubState,MainPID,ExecMainCode,ExecMainStatus,RefuseManualStop";

// Runs systemctl with these arguments (bounded in time).
Result<process::Output> runSystemctl(const std::vector<std::string>& args);
// The word `systemctl is-active` prints for each unit ("active", "inactive", "failed", ...),
// in order, read from systemd's manager over the bus without starting a program. A name
// without a type is a service, as systemctl takes it; a unit systemd does not know is
// "inactive". Root asks systemd's own socket, which needs no bus daemon, and anyone else the
// system bus. An error when neither answers within `limit` or a state cannot be read.
Result<std::vector<std::string>> unitActiveStates(const std::vector<std::string>& units, Duration limit);
// The same over the bus at `address` (a D-Bus address); `busDaemon` when a bus daemon, not
// systemd itself, listens there.
Result<std::vector<std::string>> unitActiveStatesAt(const std::string& address, bool busDaemon,
                                                    const std::vector<std::string>& units, Duration limit);
// Whether systemd runs this machine (it may not: a container, a chroot during package
// installation).
bool booted();
// What `systemctl is-system-running` prints ("running", "stopping", ...), read from the
// manager's SystemState over the bus as unitActiveStates reads, in this process: a program
// run for it would be a process of the unit, which the stop being asked about may end.
Result<std::string> systemState(Duration limit);
Result<std::string> systemStateAt(const std::string& address, bool busDaemon, Duration limit);
// Whether systemd is shutting the machine down; a termination signal then is a shutdown.
// An unanswered question within kShutdownQueryLimit is "no".
inline constexpr Duration kShutdownQueryLimit = std::chrono::seconds(5);
bool shuttingDown();
// The ActiveState of one unit, asked as unitActiveStates asks, within kShutdownQueryLimit:
// "deactivating" while systemd runs a stop job for it.
Result<std::string> unitActiveState(const std::string& unit);
// Where the package's removal, once the uninstall token has been checked, tells the running
// agent that it may stop: a file in the pipe's root-only folder.
inline constexpr std::string_view kRemovalAuthorizedPath = "/run/torvane/removal-authorized";
// Whether a removal that passed the uninstall-token check is under way: a regular file at
// path, owned by root and made within the last ten minutes. A termination signal then ends
// the agent whatever its tamper protection, as a shutdown does; otherwise the removal could
// only kill it, and a killed agent leaves its kill switch, resolver file and proxy settings
// behind.
bool removalAuthorizedAt(const std::string& path);
bool removalAuthorized();
// Where the package's upgrade tells the running agent that it may stop so that the new
// program replaces it (an upgrade needs no token: the agent stays installed), in the same
// form: a termination signal then ends it as for a removal, but leaves an enforced kill
// switch raised until the new agent takes it over, as after a crash.
inline constexpr std::string_view kUpgradeAuthorizedPath = "/run/torvane/upgrade-authorized";
bool upgradeAuthorized();
// Sends a state change to systemd (READY=1, STOPPING=1, STATUS=...); nothing when the
// process was not started by systemd with a notification socket.
void notify(std::string_view state);
// Writes one journal entry from its fields (NAME=value).
Status journalSend(const std::vector<std::string>& fields);

inline std::function<Result<process::Output>(const std::vector<std::string>&)> systemctlHook = runSystemctl;
inline std::function<UnitDirs()> unitDirsHook = [] { return UnitDirs{}; };
inline std::function<bool()> bootedHook = booted;
inline std::function<bool()> shuttingDownHook = shuttingDown;
inline std::function<Result<std::string>(const std::string&)> unitActiveStateHook = unitActiveState;
inline std::function<bool()> removalAuthorizedHook = removalAuthorized;
inline std::function<bool()> upgradeAuthorizedHook = upgradeAuthorized;
inline std::function<void(std::string_view)> notifyHook = notify;
inline std::function<Status(const std::vector<std::string>&)> journalSendHook = journalSend;

}  // namespace torvane::platform::systemd
