// Built only where the file-backed stand-in exists (not in the Windows build).
#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/files.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record_codec.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/scm.hpp"
#include "internal/platform/scm_file_testing.hpp"
#include "internal/platform/syserror_linux.hpp"

namespace torvane::platform::scm {
namespace {

constexpr std::string_view kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
// What the running service last reported, with the process that reported it; one value, so
// a reader never sees half of an update.
constexpr std::string_view kRuntimeValue = "RuntimeStatus";
// Win32 exit code of a service whose process ended without reporting "stopped".
constexpr uint32_t kProcessAborted = 1067;

std::string serviceKey(std::string_view name) { return std::string(kServicesKey) + std::string(name); }

// The kernel's start time of a live (not zombie) process, in clock ticks since boot; it tells
// a reused process id from the process we started.
std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto fields = text::fields(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state (field 3 of the line), so field 22, the start time, is fields[19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  try {
    return std::stoull(fields[19]);
  } catch (...) {
    return std::nullopt;
  }
}

struct RuntimeRecord {
  ServiceStatus status;
  int pid = 0;
  uint64_t startTime = 0;
};

// The runtime record as stored. Its numbers are read wide and checked here, so that a
// damaged value reads as a stopped service rather than as a wrapped-around one.
struct RuntimeStatusLine {
  int64_t state = 1;
  int64_t accepts = 0;
  int64_t exitCode = 0;
  int64_t pid = 0;
  int64_t startTime = 0;
};
TORVANE_RECORD_DECLARE(RuntimeStatusLine)
TORVANE_RECORD_DEFINE(RuntimeStatusLine, "RuntimeStatus", [](auto& r, auto&& f) {
  f("state", r.state, json::always);
  f("accepts", r.accepts, json::always);
  f("exit_code", r.exitCode, json::always);
  f("pid", r.pid, json::always);
  f("start_time", r.startTime, json::always);
})

std::string encodeRuntime(const RuntimeRecord& r) {
  return json::marshalRecord(RuntimeStatusLine{static_cast<uint32_t>(r.status.state), r.status.accepts,
                                               r.status.exitCode, r.pid, static_cast<int64_t>(r.startTime)});
}

RuntimeRecord decodeRuntime(std::string_view text) {
  RuntimeRecord r;
  auto j = json::parse(text);
  if (!j || !j->is_object()) return r;  // a damaged record reads as stopped
  RuntimeStatusLine line;
  if (!json::decodeRecord(*j, line) || line.state < 1 || line.state > 4) return r;
  r.status = {static_cast<State>(line.state), static_cast<uint32_t>(line.accepts), static_cast<uint32_t>(line.exitCode)};
  r.pid = static_cast<int>(line.pid);
  r.startTime = static_cast<uint64_t>(line.startTime);
  return r;
}

bool alive(const RuntimeRecord& r) {
  auto st = processStartTime(r.pid);
  return st && *st == r.startTime;
}

std::string encodeActions(const std::vector<RecoveryAction>& actions) {
  std::vector<std::string> parts;
  for (const auto& a : actions) {
    parts.push_back(fmt::format("{}/{}", static_cast<uint32_t>(a.type),
                                std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count()));
  }
  return text::join(parts, ",");
}

std::vector<RecoveryAction> decodeActions(std::string_view s) {
  std::vector<RecoveryAction> out;
  if (s.empty()) return out;
  for (const auto& part : text::split(s, ",")) {
    auto kv = text::split(part, "/");
    if (kv.size() != 2) continue;
    try {
      out.push_back({static_cast<RecoveryAction::Type>(std::stoul(kv[0])), std::chrono::milliseconds(std::stoll(kv[1]))});
    } catch (...) {
    }
  }
  return out;
}

// Starts the service program detached from the one-shot tool that asked, marked as started
// by the service manager. Returns its process id and start time.
Result<RuntimeRecord> spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  auto pid = process::startDetached(path, args, {"TORVANE_SERVICE_MODE=1"});
  if (!pid) {
    if (errors::is(pid.error(), process::ErrDetachedNotStarted)) {
      return fail(Error("start service: the service process did not start"));
    }
    return fail(wrap("start service", pid.error()));
  }
  RuntimeRecord rec;
  rec.status.state = State::StartPending;
  rec.pid = *pid;
  rec.startTime = processStartTime(rec.pid).value_or(0);
  return rec;
}

class FileService final : public Service {
 public:
  FileService(std::shared_ptr<Registry> reg, std::string name)
      : reg_(std::move(reg)), name_(std::move(name)), key_(serviceKey(name_)) {}

  Status setRecoveryActions(const std::vector<RecoveryAction>& actions, uint32_t resetPeriodSeconds) override {
    if (auto st = reg_->setString(key_, "FailureActions", encodeActions(actions)); !st) return mapped(st);
    return mapped(reg_->setDWORD(key_, "FailureActionsResetPeriod", resetPeriodSeconds));
  }

  Status setRecoveryActionsOnNonCrashFailures(bool on) override {
    return mapped(reg_->setDWORD(key_, "FailureActionsOnNonCrashFailures", on ? 1 : 0));
  }

  Status remove() override { return mapped(reg_->deleteKey(key_)); }

  Status start(const std::vector<std::string>& args) override {
    auto rec = readRuntime();
    if (!rec) return fail(rec.error());
    if (rec->status.state != State::Stopped) return fail(ErrServiceAlreadyRunning);
    auto image = reg_->getString(key_, "ImagePath");
    if (!image) return mapped(fail(image.error()));
    auto started = spawnDetached(*image, args);
    if (!started) return fail(started.error());
    return mapped(reg_->setString(key_, std::string(kRuntimeValue), encodeRuntime(*started)));
  }

  Result<ServiceStatus> control(Cmd cmd) override {
    auto rec = readRuntime();
    if (!rec) return fail(rec.error());
    if (rec->status.state == State::Stopped) return fail(ErrServiceNotActive);
    if (cmd == Cmd::Interrogate) return rec->status;
    if (cmd != Cmd::Stop || (rec->status.accepts & AcceptStop) == 0) return fail(ErrInvalidServiceControl);
    if (::kill(rec->pid, SIGTERM) != 0) return fail(osError(errno, "send stop control"));
    return rec->status;
  }

  Result<ServiceStatus> query() override {
    auto rec = readRuntime();
    if (!rec) return fail(rec.error());
    ServiceStatus s = rec->status;
    if (s.state != State::Stopped) s.processId = static_cast<uint32_t>(rec->pid);
    return s;
  }

  Result<Registration> registration() override {
    auto kv = reg_->readKey(key_);
    if (!kv) return fail(kv.error());
    if (!*kv) return fail(ErrServiceDoesNotExist);
    const auto& v = **kv;
    auto str = [&](std::string_view n) { return v.getString(n).value_or(""); };
    auto dword = [&](std::string_view n) { return v.getDWORD(n).value_or(0); };
    Registration r;
    r.config.serviceType = dword("Type");
    r.config.startType = dword("Start");
    r.config.errorControl = dword("ErrorControl");
    r.config.binaryPathName = str("ImagePath");
    r.config.serviceStartName = str("ObjectName");
    r.config.displayName = str("DisplayName");
    r.config.description = str("Description");
    r.config.delayedAutoStart = dword("DelayedAutostart") != 0;
    r.recoveryActions = decodeActions(str("FailureActions"));
    r.resetPeriodSeconds = dword("FailureActionsResetPeriod");
    r.recoveryOnNonCrashFailures = dword("FailureActionsOnNonCrashFailures") != 0;
    return r;
  }

 private:
  std::shared_ptr<Registry> reg_;
  std::string name_;
  std::string key_;

  // The recorded status, corrected to "stopped" when the process that reported it is gone.
  Result<RuntimeRecord> readRuntime() {
    auto kv = reg_->readKey(key_);
    if (!kv) return fail(kv.error());
    if (!*kv) return fail(ErrServiceDoesNotExist);
    RuntimeRecord rec;
    if (auto text = (*kv)->getString(kRuntimeValue)) rec = decodeRuntime(*text);
    if (rec.status.state != State::Stopped && !alive(rec)) {
      rec.status = {State::Stopped, 0, kProcessAborted};
    }
    return rec;
  }

  static Status mapped(Status st) {
    if (!st && errors::is(st.error(), ErrRegistryNotFound)) return fail(ErrServiceDoesNotExist);
    return st;
  }
};

class FileManager final : public Manager {
 public:
  explicit FileManager(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}

  Result<std::unique_ptr<Service>> openService(std::string_view name) override {
    if (auto st = validName(name); !st) return fail(st.error());
    auto kv = reg_->readKey(serviceKey(name));
    if (!kv) return fail(kv.error());
    if (!*kv) return fail(ErrServiceDoesNotExist);
    return std::unique_ptr<Service>(new FileService(reg_, std::string(name)));
  }

  Result<std::unique_ptr<Service>> createService(std::string_view name, const Config& c) override {
    if (auto st = validName(name); !st) return fail(st.error());
    std::string key = serviceKey(name);
    auto kv = reg_->readKey(key);
    if (!kv) return fail(kv.error());
    if (*kv) return fail(ErrServiceExists);
    if (auto st = reg_->createKey(key); !st) return fail(st.error());
    Status st = ok();
    auto put = [&](Status s) {
      if (st && !s) st = s;
    };
    put(reg_->setDWORD(key, "Type", c.serviceType));
    put(reg_->setDWORD(key, "Start", c.startType));
    put(reg_->setDWORD(key, "ErrorControl", c.errorControl));
    put(reg_->setString(key, "ImagePath", c.binaryPathName));
    put(reg_->setString(key, "ObjectName", c.serviceStartName));
    put(reg_->setString(key, "DisplayName", c.displayName));
    put(reg_->setString(key, "Description", c.description));
    put(reg_->setDWORD(key, "DelayedAutostart", c.delayedAutoStart ? 1 : 0));
    if (!st) {
      (void)reg_->deleteKey(key);
      return fail(st.error());
    }
    return std::unique_ptr<Service>(new FileService(reg_, std::string(name)));
  }

 private:
  std::shared_ptr<Registry> reg_;

  // Service names are single key names, as on Windows.
  static Status validName(std::string_view name) {
    if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      return fail(Error("The name is invalid."));
    }
    return ok();
  }
};

}  // namespace

Result<std::unique_ptr<Manager>> connectFileBacked() {
  return std::unique_ptr<Manager>(new FileManager(machineRegistry()));
}

Status runFileBackedService(std::string_view name, Handler& handler) {
  auto reg = machineRegistry();
  std::string key = serviceKey(name);
  RuntimeRecord self;
  self.pid = static_cast<int>(::getpid());
  self.startTime = processStartTime(self.pid).value_or(0);
  // A service started without a registration (by another supervisor) still runs; its
  // reports then go nowhere.
  Dispatcher dispatcher([&](const ServiceStatus& s) {
    RuntimeRecord rec = self;
    rec.status = s;
    (void)reg->setString(key, std::string(kRuntimeValue), encodeRuntime(rec));
  });

  auto ended = dispatcher.runUntilSignalled(handler, [] { return ChangeRequest{Cmd::Stop, 0, 0, {}}; });
  if (!ended) return fail(ended.error());
  return ok();
}

}  // namespace torvane::platform::scm
#endif
