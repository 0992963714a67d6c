// Collecting posture: a collector's checks run in parallel under a time limit each, failed
// checks get remediation advice, and the manager keeps the last snapshot for everyone to read.
// The manager judges nothing: the control plane decides compliance from what it is sent.
#pragma once

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/log/log.hpp"
#include "internal/posture/snapshot.hpp"

namespace torvane::posture {

inline constexpr Duration perCheckTimeout = std::chrono::seconds(10);
inline constexpr Duration collectionTimeout = std::chrono::seconds(12);

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<CheckResult> CollectAll(const Context& ctx) = 0;
};

struct namedCheck {
  std::string typ;
  // Gets a context that ends at the check's limit; a check may still overrun it (a read that
  // does not return), and is then abandoned.
  std::function<CheckResult(const Context&)> fn;
};

// Runs checks in parallel. A check that overruns its limit is reported as timed out and left
// running on its own task. While a check is still running, from this collection or an earlier
// one, a later collection does not start it again but waits, within its own limit, for that
// run's result: two collections that overlap (the one at start and the connect's) share each
// check's one run, and a check that hangs for good costs one task, not one per collection.
// Abandoned checks are cancelled and joined when the runner goes.
class CheckRunner {
 public:
  explicit CheckRunner(log::LoggerPtr logger, Clock& clock = systemClock());
  ~CheckRunner();
  CheckRunner(const CheckRunner&) = delete;
  CheckRunner& operator=(const CheckRunner&) = delete;

  // One result per check, in the order of `checks`.
  std::vector<CheckResult> runChecks(const Context& ctx, Duration timeout, const std::vector<namedCheck>& checks)
      EXCLUDES(mu_);
  // Checks still running after their collection gave up on them.
  size_t abandoned() const EXCLUDES(mu_);

 private:
  // One run of a check, shared by every collection that waits for it.
  struct Run {
    Mutex mu;
    std::optional<CheckResult> result GUARDED_BY(mu);
    Chan<std::monostate> done{0};  // closed once result is set
  };
  void release(const std::string& typ, const std::shared_ptr<Run>& run) EXCLUDES(mu_);
  CheckResult timedOutResult(const std::string& typ) const;

  log::LoggerPtr logger_;
  Clock& clock_;
  std::pair<Context, CancelFunc> life_;  // ends when the runner goes
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> running_ GUARDED_BY(mu_);  // by type, while its function runs
  TaskGroup tasks_;
};

class Manager {
 public:
  Manager(std::shared_ptr<Collector> collector, log::LoggerPtr logger, Clock& clock = systemClock());

  // Runs a collection and publishes it; never fails.
  std::shared_ptr<const Snapshot> CollectSnapshot(const Context& ctx) EXCLUDES(mu_);
  // The last published snapshot, or none before the first collection.
  std::shared_ptr<const Snapshot> GetLastSnapshot() const EXCLUDES(mu_);
  // The last snapshot unless it is absent or stale at maxAge, else a new collection.
  std::shared_ptr<const Snapshot> CollectSnapshotIfStale(const Context& ctx, Duration maxAge) EXCLUDES(mu_);

 private:
  std::shared_ptr<Collector> collector_;
  log::LoggerPtr logger_;
  Clock& clock_;
  mutable SharedMutex mu_;
  std::shared_ptr<const Snapshot> lastSnapshot_ GUARDED_BY(mu_);
};

// A manager over this machine's checks.
std::shared_ptr<Manager> NewManager(const log::LoggerPtr& logger);

}  // namespace torvane::posture
