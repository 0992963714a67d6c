// Test doubles shared by the service package's tests: a daemon whose behaviour the test
// steers, and a program-data root of its own for each test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/eventlog.hpp"
#include "internal/service/hosted_daemon.hpp"

#ifdef _WIN32
#include "internal/base/win32_windows.hpp"
#else
#include "internal/base/hooks.hpp"
#include "internal/platform/eventlog_file_testing.hpp"
#endif

namespace torvane::service::servicetest {

// A program-data root of its own; here the service's event entries go to the file log
// below it, where eventMessages reads them, rather than to the machine's journal.
class ProgramDataRoot : public testing::TempProgramData {
 public:
  ProgramDataRoot() : TempProgramData("service-test") {}

#ifndef _WIN32
 private:
  ScopedOverride<Result<std::unique_ptr<platform::EventLog>>(std::string_view)> eventLog_{
      platform::openEventLogHook, platform::openFileEventLog};
#endif
};

class FakeDaemon final : public HostedDaemon {
 public:
  std::optional<Error> runError;        // RunWithIPC fails at once with it
  std::optional<Error> farwayError;     // AttachDefaultFarwayTunnel fails with it
  bool ignoreCancel = false;            // RunWithIPC waits for release() instead of ctx
  bool holdServing = false;             // the pipe accepts connections only after serve()
  bool tamperBeforeServing = false;     // a cached tamper protection is known before the pipe serves
  std::atomic<int> reconciles{0};
  std::atomic<bool> returned{false};  // RunWithIPC returned after running
  std::atomic<bool> keepEnforcedKillSwitch{false};
  std::string logFile;

  Status RunWithIPC(const Context& ctx, std::function<void()> serving) override {
    running_.store(true);
    if (runError) return fail(*runError);
    if (holdServing) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return serving_; });
    }
    if (tamperBeforeServing) tamper.offer(true);
    if (serving) serving();
    if (ignoreCancel) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    } else {
      ctx.wait();
    }
    returned.store(true);
    return ok();
  }
  LatestValue<bool>& TamperProtection() override { return tamper; }
  void ReconcileInteractiveUser() override { reconciles++; }
  void RestartIPC() override {
    std::lock_guard lock(mu_);
    restarts_++;
    cv_.notify_all();
  }
  void SetLogFilePath(const std::string& path) override { logFile = path; }
  void KeepEnforcedKillSwitchAtEnd() override { keepEnforcedKillSwitch.store(true); }
  Status AttachDefaultFarwayTunnel() override {
    if (farwayError) return fail(*farwayError);
    return ok();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void serve() {
    std::lock_guard lock(mu_);
    serving_ = true;
    cv_.notify_all();
  }
  bool waitForRestarts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return restarts_ >= n; });
  }

  LatestValue<bool> tamper;

 private:
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool serving_ = false;
  int restarts_ = 0;
};

// Whether entries written to the event log can be read back: Wine takes them but keeps no
// log. Tests check the reported statuses first and skip only the entries there.
inline bool eventLogReadBack() {
#ifdef _WIN32
  return !win32::runningUnderWine();
#else
  return true;
#endif
}
inline constexpr const char* kNoEventLogReadBack = "needs real Windows: Wine keeps no event log to read back";

inline std::vector<std::string> eventMessages() {
  std::vector<std::string> out;
  if (auto entries = platform::readEventLog()) {
    for (const auto& e : *entries) out.push_back(e.type + ": " + e.message);
  }
  return out;
}

}  // namespace torvane::service::servicetest
