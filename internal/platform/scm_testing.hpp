// A service control manager for tests (test-only library): runs a handler in-process,
// feeds it every kind of request and records every status it reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/scm.hpp"

namespace torvane::platform::scm {

class ServiceTestDriver {
 public:
  ServiceTestDriver();
  ~ServiceTestDriver();

  void start(Handler& handler, std::vector<std::string> args = {});
  Status stop() { return dispatcher_.send({Cmd::Stop, 0, 0, {}}); }
  Status shutdown() { return dispatcher_.send({Cmd::Shutdown, 0, 0, {}}); }
  Status interrogate() { return dispatcher_.send({Cmd::Interrogate, 0, 0, {}}); }
  Status sessionChange(uint32_t eventType) { return dispatcher_.send({Cmd::SessionChange, eventType, 0, {}}); }
  Status send(ChangeRequest r) { return dispatcher_.send(r); }

  // Every status reported so far, the final "stopped" included once Execute has returned.
  std::vector<ServiceStatus> statuses() const;
  // Waits until `count` statuses have been reported or `limit` passes; true when they were.
  bool waitForStatuses(size_t count, Duration limit = std::chrono::seconds(30)) const;
  std::pair<bool, uint32_t> wait() { return dispatcher_.wait(); }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<ServiceStatus> statuses_ GUARDED_BY(mu_);
  Dispatcher dispatcher_;
};

}  // namespace torvane::platform::scm
