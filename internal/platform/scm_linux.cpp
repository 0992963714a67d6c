#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/scm.hpp"
#include "internal/platform/systemd_linux.hpp"

namespace torvane::platform::scm {
namespace {

// systemctl's failures carry its own message; the verb says what was asked.
Status systemctl(const std::vector<std::string>& args) {
  auto r = systemd::systemctlHook(args);
  if (!r) return fail(wrap("systemctl " + args.front(), r.error()));
  if (!r->success()) {
    const std::string why(text::trimSpace(r->err.empty() ? r->out : r->err));
    return fail(Error(fmt::format("systemctl {}: {}", args.front(), why.empty() ? process::exitError(*r).message() : why),
                      process::exitError(*r)));
  }
  return ok();
}

// A unit change takes effect with a reload, which only a running systemd can do; offline
// (a chroot during package installation) the next boot reads the files.
Status reload() {
  if (!systemd::bootedHook()) return ok();
  return systemctl({"daemon-reload"});
}

class SystemdService final : public Service {
 public:
  SystemdService(systemd::UnitDirs dirs, std::string name)
      : dirs_(std::move(dirs)), name_(std::move(name)), unit_(systemd::unitName(name_)) {}

  Status setRecoveryActions(const std::vector<RecoveryAction>& actions, uint32_t resetPeriodSeconds) override {
    return update([&](Registration& r) {
      r.recoveryActions = actions;
      r.resetPeriodSeconds = resetPeriodSeconds;
    });
  }

  Status setRecoveryActionsOnNonCrashFailures(bool on) override {
    return update([&](Registration& r) { r.recoveryOnNonCrashFailures = on; });
  }

  // Only a unit that install wrote can go; a package's unit goes with its package.
  Status remove() override {
    const std::string path = adminPath();
    if (!files::exists(path)) {
      if (unitPath().empty()) return fail(ErrServiceDoesNotExist);
      return failf("{} belongs to an installed package; remove the package instead", unit_);
    }
    if (auto st = systemctl({"disable", "--no-reload", unit_}); !st) return st;
    if (auto st = files::remove(path); !st) return st;
    return reload();
  }

  Status start(const std::vector<std::string>& args) override {
    if (!args.empty()) return fail(Error("start arguments are not supported by systemd units"));
    auto q = query();
    if (!q) return fail(q.error());
    if (q->state != State::Stopped) return fail(ErrServiceAlreadyRunning);
    return systemctl({"start", "--no-block", unit_});
  }

  Result<ServiceStatus> control(Cmd cmd) override {
    auto q = query();
    if (!q) return fail(q.error());
    if (q->state == State::Stopped) return fail(ErrServiceNotActive);
    if (cmd == Cmd::Interrogate) return *q;
    if (cmd != Cmd::Stop || (q->accepts & AcceptStop) == 0) return fail(ErrInvalidServiceControl);
    if (auto st = systemctl({"stop", "--no-block", unit_}); !st) return fail(st.error());
    return *q;
  }

  Result<ServiceStatus> query() override {
    auto r = systemd::systemctlHook({"show", "--property=" + std::string(systemd::kStatusProperties), unit_});
    if (!r) return fail(wrap("systemctl show", r.error()));
    if (!r->success()) return fail(wrap("systemctl show", process::exitError(*r)));
    return systemd::statusFromProperties(systemd::parseProperties(r->out));
  }

  Result<Registration> registration() override {
    const std::string path = unitPath();
    if (path.empty()) return fail(ErrServiceDoesNotExist);
    auto text = files::readFile(path, 1 << 20);
    if (!text) return fail(text.error());
    return systemd::parseUnit(*text);
  }

  Status write(const Registration& r) {
    auto text = systemd::renderUnit(r);
    if (!text) return fail(text.error());
    if (auto st = files::mkdirAll(dirs_.adminDir, 0755); !st) return st;
    if (auto st = files::writeAtomic(adminPath(), *text, {.mode = 0644}); !st) return st;
    return reload();
  }

  // The unit file in effect: the administrator's, else a package's; empty when none.
  std::string unitPath() const {
    if (files::exists(adminPath())) return adminPath();
    for (const auto& dir : dirs_.vendorDirs) {
      if (const std::string p = files::joinPath(dir, unit_); files::exists(p)) return p;
    }
    return "";
  }

 private:
  systemd::UnitDirs dirs_;
  std::string name_;
  std::string unit_;

  std::string adminPath() const { return files::joinPath(dirs_.adminDir, unit_); }

  Status update(const std::function<void(Registration&)>& change) {
    auto r = registration();
    if (!r) return fail(r.error());
    change(*r);
    return write(*r);
  }
};

class SystemdManager final : public Manager {
 public:
  Result<std::unique_ptr<Service>> openService(std::string_view name) override {
    if (auto st = validName(name); !st) return fail(st.error());
    auto s = std::make_unique<SystemdService>(systemd::unitDirsHook(), std::string(name));
    if (s->unitPath().empty()) return fail(ErrServiceDoesNotExist);
    return std::unique_ptr<Service>(std::move(s));
  }

  Result<std::unique_ptr<Service>> createService(std::string_view name, const Config& c) override {
    if (auto st = validName(name); !st) return fail(st.error());
    auto s = std::make_unique<SystemdService>(systemd::unitDirsHook(), std::string(name));
    if (!s->unitPath().empty()) return fail(ErrServiceExists);
    Registration r;
    r.config = c;
    if (auto st = s->write(r); !st) return fail(st.error());
    if (c.startType == StartAutomatic) {
      if (auto st = systemctl({"enable", systemd::unitName(name)}); !st) return fail(st.error());
    }
    return std::unique_ptr<Service>(std::move(s));
  }

 private:
  // A unit name is one file name, and systemd's names allow no blanks or slashes.
  static Status validName(std::string_view name) {
    if (name.empty() || name.size() > 200 ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") !=
            std::string_view::npos) {
      return fail(Error("The name is invalid."));
    }
    return ok();
  }
};

// Follows the service's reports: readiness and stopping go to systemd, and manual stops are
// refused while the service does not accept the stop control (tamper protection), so that
// `systemctl stop` fails at once instead of ending in a kill after the stop time-out.
class StatusReporter {
 public:
  explicit StatusReporter(std::string name) : name_(std::move(name)) {}

  void report(const ServiceStatus& s) {
    if (s.state == State::Running) {
      // Refused before ready: whoever waits for the start may stop the service next.
      refuseStops((s.accepts & AcceptStop) == 0);
      systemd::notifyHook("READY=1");
    } else if (s.state == State::StopPending || s.state == State::Stopped) {
      if (s.state == State::StopPending) systemd::notifyHook("STOPPING=1");
      refuseStops(false);
    }
  }

 private:
  std::string name_;
  bool refusing_ = false;

  void refuseStops(bool refuse) {
    if (refuse == refusing_ || !systemd::bootedHook()) return;
    const std::string path = systemd::refuseStopDropInPath(systemd::unitDirsHook(), name_);
    Status st = ok();
    if (refuse) {
      st = files::mkdirAll(files::dirName(path), 0755);
      if (st) st = files::writeAtomic(path, systemd::kRefuseStopDropIn, {.mode = 0644});
    } else {
      st = files::remove(path);
    }
    if (st) st = reload();
    if (st) refusing_ = refuse;
  }
};

}  // namespace

Result<std::unique_ptr<Manager>> connect() { return std::unique_ptr<Manager>(new SystemdManager()); }

Result<bool> isService() { return runningAsService(); }

Status runService(std::string_view name, Handler& handler) {
  StatusReporter reporter{std::string(name)};
  Dispatcher dispatcher([&](const ServiceStatus& s) { reporter.report(s); });

  const std::string unit = systemd::unitName(name);
  auto ended = dispatcher.runUntilSignalled(handler, [&] {
    if (systemd::shuttingDownHook()) return ChangeRequest{Cmd::Shutdown, 0, 0, {}};
    if (systemd::upgradeAuthorizedHook()) return ChangeRequest{Cmd::Shutdown, ShutdownForUpgrade, 0, {}};
    if (systemd::removalAuthorizedHook()) return ChangeRequest{Cmd::Shutdown, 0, 0, {}};
    // A service that does not take stops (or has not said yet) may get a stop systemd has
    // already accepted: one sent before the refusal of manual stops was loaded. systemd then
    // runs a stop job for the unit and kills the service after the stop time-out if it stays.
    // Without an answer in time the signal is taken as a bare one.
    const ServiceStatus now = dispatcher.current();
    if (now.state != State::Running || (now.accepts & AcceptStop) == 0) {
      if (auto state = systemd::unitActiveStateHook(unit); state && *state == "deactivating") {
        return ChangeRequest{Cmd::Stop, StopAcceptedByManager, 0, {}};
      }
    }
    return ChangeRequest{Cmd::Stop, 0, 0, {}};
  });
  if (!ended) return fail(ended.error());
  const uint32_t exitCode = ended->second;
  if (exitCode != 0) return failf("service {} stopped with exit code {}", name, exitCode);
  return ok();
}

}  // namespace torvane::platform::scm
