// The agent's service host: installs, removes, starts and stops the service TorvaneAgent, and
// runs the agent either under the service control manager or as a console program behind a
// single-instance lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/platform/exectrust.hpp"
#include "internal/platform/scm.hpp"
#include "internal/service/hosted_daemon.hpp"

namespace torvane::service {

inline constexpr std::string_view kServiceName = "TorvaneAgent";  // also the event-log source
inline constexpr std::string_view kDisplayName = "Torvane Agent";
inline constexpr std::string_view kDescription =
    "Torvane Agent service running as LocalSystem to manage WireGuard, DNS, and device policy enforcement.";
inline constexpr std::string_view kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr std::string_view kSingletonName = "Torvane-Daemon";
inline constexpr uint32_t kEventID = 1;

// How long Stop waits for the stopped state, and how often it looks.
inline constexpr Duration kStopWait = std::chrono::seconds(10);
inline constexpr Duration kStopPoll = std::chrono::milliseconds(200);
// How long the service waits for the daemon's teardown once asked to stop.
inline constexpr Duration kTeardownWait = std::chrono::seconds(30);
// What a service manager that ends services itself (systemd) allows beyond that wait before
// it kills the process.
inline constexpr Duration kStopMargin = std::chrono::seconds(10);

// Logged when the default Farway tunnel controller cannot be built; the daemon runs on
// without one.
inline constexpr std::string_view kFarwayTunnelWarning =
    "farway: failed to construct WindowsServiceController; farway will run with NoopController if enabled";

// Stop's error when the service has not stopped in time.
inline const Error ErrStopTimeout{"service TorvaneAgent did not stop within 10s"};

// Creates and configures the service; an empty exePath means the running executable.
Status Install(const std::string& exePath);
// Deletes the service and its event-log source.
Status Remove();
// Asks the service control manager to start the service; does not wait for it to run.
Status Start();
// Sends the stop control and waits up to 10 s for the stopped state; ErrStopTimeout when it
// was not reached.
Status Stop(Clock& clock = systemClock());
// Runs the agent under the service control manager when it started the process, otherwise
// in console mode until an interrupt or termination signal.
Status Run(const std::string& cfgPath, const DaemonFactory& newDaemon);

// The console banner, with the embedded version text.
std::string getBanner();
// PROGRAMDATA (or this machine's default) joined with Torvane/logs/agent.log.
std::string defaultLogPath();
// The version file embedded in the program; the banner shows it trimmed.
extern const std::string_view versionFile;

// Seams to the platform, replaced in tests.
inline std::function<Result<std::unique_ptr<platform::scm::Manager>>()> connectHook = platform::scm::connect;
inline std::function<Result<std::string>()> executablePathHook = platform::executablePath;
inline std::function<Status(std::string_view, platform::scm::Handler&)> runServiceHook = platform::scm::runService;

}  // namespace torvane::service
