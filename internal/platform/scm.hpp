// The service control manager in place of Windows' own: service registration, start and
// stop, and the run loop that hands control requests to a service's handler and takes its
// status reports. Values keep Windows' numbers so that reports read the same everywhere.
//
// On this machine the service manager is systemd: a registration is a unit file
// (systemd_linux.hpp), start and stop go through systemctl, the run loop reports readiness
// and stopping through systemd's notification socket, and systemd's termination signal
// reaches the handler as a stop request, or as a shutdown request while the machine shuts
// down. A service that does not accept the stop control has its manual stops refused by
// systemd. Tests drive a handler in-process with ServiceTestDriver (scm_testing.hpp) and
// whole programs with the file-backed manager (scm_file_testing.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/chan.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::platform::scm {

enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Accepted-control bits.
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptShutdown = 4;
inline constexpr uint32_t AcceptSessionChange = 128;

enum class Cmd : uint32_t {
  Stop = 1,
  Interrogate = 4,
  Shutdown = 5,
  SessionChange = 14,
};

// Event types of a session-change request.
inline constexpr uint32_t SessionConsoleConnect = 1;
inline constexpr uint32_t SessionLogon = 5;
// Event type of a shutdown request that ends the service so that a newer program of it takes
// its place (a package upgrade): what it enforces is left in force for the newer one.
inline constexpr uint32_t ShutdownForUpgrade = 1;
// Event type of a stop request that the service manager had already accepted when it reached
// the service (under systemd: a stop job runs for the unit). Refusing it prevents nothing,
// since the manager ends the service after its stop time-out all the same.
inline constexpr uint32_t StopAcceptedByManager = 1;

struct ServiceStatus {
  State state = State::Stopped;
  uint32_t accepts = 0;
  uint32_t exitCode = 0;  // Win32 exit code, meaningful once stopped
  uint32_t processId = 0;  // filled by queries of a running service; 0 in reports
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  Cmd cmd = Cmd::Interrogate;
  uint32_t eventType = 0;
  uint32_t eventData = 0;
  ServiceStatus currentStatus;  // the last status the service reported
};

// A service's control handler (Windows' svc.Handler). Execute reports its status on
// `changes` and reads requests until it decides to end; it returns whether the exit code is
// service-specific, and the exit code.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Chan<ChangeRequest> requests,
                                            Chan<ServiceStatus> changes) = 0;
};

inline constexpr uint32_t ServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t StartAutomatic = 2;
inline constexpr uint32_t ErrorNormal = 1;

struct Config {
  uint32_t serviceType = ServiceWin32OwnProcess;
  uint32_t startType = StartAutomatic;
  uint32_t errorControl = ErrorNormal;
  std::string binaryPathName;
  std::string serviceStartName;  // the account
  std::string displayName;
  std::string description;
  bool delayedAutoStart = false;
  // How long the service may take to stop before it is killed; zero: the system's default.
  // Windows has no such limit per service.
  Duration stopTimeout{0};
};

struct RecoveryAction {
  enum class Type : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
  Type type = Type::None;
  Duration delay{0};
  bool operator==(const RecoveryAction&) const = default;
};

// What the store holds for one service (for tests and diagnostics).
struct Registration {
  Config config;
  std::vector<RecoveryAction> recoveryActions;
  uint32_t resetPeriodSeconds = 0;
  bool recoveryOnNonCrashFailures = false;
};

// Windows' texts for the conditions callers meet.
inline const Error ErrServiceExists{"The specified service already exists."};
inline const Error ErrServiceDoesNotExist{"The specified service does not exist as an installed service."};
inline const Error ErrServiceAlreadyRunning{"An instance of the service is already running."};
inline const Error ErrServiceNotActive{"The service has not been started."};
inline const Error ErrInvalidServiceControl{"The requested control is not valid for this service."};

class Service {
 public:
  virtual ~Service() = default;
  virtual Status setRecoveryActions(const std::vector<RecoveryAction>& actions, uint32_t resetPeriodSeconds) = 0;
  virtual Status setRecoveryActionsOnNonCrashFailures(bool on) = 0;
  // Deletes the registration; a running service is not stopped.
  virtual Status remove() = 0;
  // Starts the service with these arguments and returns without waiting for it to run.
  virtual Status start(const std::vector<std::string>& args) = 0;
  // Sends a control (Stop or Interrogate here) and returns the status after it.
  virtual Result<ServiceStatus> control(Cmd cmd) = 0;
  virtual Result<ServiceStatus> query() = 0;
  virtual Result<Registration> registration() = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // ErrServiceDoesNotExist when there is none.
  virtual Result<std::unique_ptr<Service>> openService(std::string_view name) = 0;
  // ErrServiceExists when there is one.
  virtual Result<std::unique_ptr<Service>> createService(std::string_view name, const Config& config) = 0;
};

// The local service control manager.
Result<std::unique_ptr<Manager>> connect();

// Runs `handler` as the service `name` until Execute returns (Windows' svc.Run). Called by a
// process that the service manager started. Where the process's exit code is the service's
// (systemd), a non-zero exit code of Execute is an error, so that the program ends with a
// failure the service manager's recovery acts on.
Status runService(std::string_view name, Handler& handler);

// Whether the service manager started this process.
Result<bool> isService();

// Runs a handler's Execute on a thread of its own, passes requests to it and forwards every
// status it reports to a sink; when Execute returns it reports "stopped" with its exit code.
// Shared by runService and the tests' ServiceTestDriver.
class Dispatcher {
 public:
  using Sink = std::function<void(const ServiceStatus&)>;
  explicit Dispatcher(Sink sink);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void start(Handler& handler, std::vector<std::string> args);
  // Starts the handler and runs it until Execute returns, handing every interrupt or
  // termination signal to it as the request `onSignal` makes: how a service manager that
  // stops services by signal reaches the handler. Execute's result.
  Result<std::pair<bool, uint32_t>> runUntilSignalled(Handler& handler, const std::function<ChangeRequest()>& onSignal);
  // Hands a request to Execute (with the current status filled in); waits until Execute
  // takes it. ErrServiceNotActive once Execute has returned.
  Status send(ChangeRequest request);
  // Waits for Execute to return; its result.
  std::pair<bool, uint32_t> wait();
  ServiceStatus current() const;

 private:
  Sink sink_;
  Chan<ChangeRequest> requests_{0};
  Chan<ServiceStatus> changes_{16};
  std::pair<Context, CancelFunc> ended_;
  mutable Mutex mu_;
  ServiceStatus current_ GUARDED_BY(mu_);
  std::pair<bool, uint32_t> result_ GUARDED_BY(mu_){false, 0};
  std::thread execThread_;
  std::thread statusThread_;
  bool started_ = false;
  bool joined_ = false;
};

}  // namespace torvane::platform::scm
