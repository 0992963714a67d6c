#include "internal/posture/manager.hpp"

#include "internal/base/chan.hpp"
#include "internal/buildinfo/buildinfo.hpp"

namespace torvane::posture {

CheckRunner::CheckRunner(log::LoggerPtr logger, Clock& clock)
    : logger_(logger ? std::move(logger) : log::Discard()), clock_(clock), life_(withCancel(Context::background())) {}

CheckRunner::~CheckRunner() {
  life_.second();
  tasks_.wait();
}

void CheckRunner::release(const std::string& typ, const std::shared_ptr<Run>& run) {
  MutexLock lock(mu_);
  if (auto it = running_.find(typ); it != running_.end() && it->second == run) running_.erase(it);
}

size_t CheckRunner::abandoned() const {
  MutexLock lock(mu_);
  return running_.size();
}

CheckResult CheckRunner::timedOutResult(const std::string& typ) const {
  CheckResult r;
  r.Type = typ;
  r.Details = "Check did not complete in time";
  r.Error = "check timed out";
  r.TimedOut = true;
  r.CheckedAt = clock_.now();
  return r;
}

std::vector<CheckResult> CheckRunner::runChecks(const Context& ctx, Duration timeout,
                                                const std::vector<namedCheck>& checks) {
  std::vector<CheckResult> results(checks.size());
  std::vector<std::shared_ptr<Run>> runs(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) {
    const namedCheck& check = checks[i];
    bool start = false;
    {
      MutexLock lock(mu_);
      auto& run = running_[check.typ];
      if (!run) {
        run = std::make_shared<Run>();
        start = true;
      }
      runs[i] = run;
    }
    if (!start) {
      logger_->info("posture check still running from an earlier collection; waiting for its result",
                    {{"check", check.typ}});
      continue;
    }
    // The check's own limit is measured from its start, apart from the caller's context, so
    // that an abandoned check still ends its commands when its time is up.
    auto [checkCtx, cancelCheck] = withTimeout(life_.first, timeout, clock_);
    tasks_.go([this, fn = check.fn, typ = check.typ, run = runs[i], checkCtx = checkCtx, cancelCheck = cancelCheck] {
      CheckResult r = fn(checkCtx);
      cancelCheck();
      {
        MutexLock lock(run->mu);
        run->result = std::move(r);
      }
      run->done.close();
      release(typ, run);
    });
  }

  auto [waitCtx, cancelWait] = withTimeout(ctx, timeout, clock_);
  CancelGuard guard(cancelWait);
  for (size_t i = 0; i < checks.size(); ++i) {
    // Closed once the run's result is in; an error when this collection's time ran out.
    if (auto got = runs[i]->done.recv(waitCtx); got) {
      MutexLock lock(runs[i]->mu);
      if (runs[i]->result) {
        results[i] = *runs[i]->result;
        continue;
      }
    }
    logger_->warn("posture check timed out", {{"check", checks[i].typ}, {"timeout", timeout}});
    results[i] = timedOutResult(checks[i].typ);
  }
  return results;
}

Manager::Manager(std::shared_ptr<Collector> collector, log::LoggerPtr logger, Clock& clock)
    : collector_(std::move(collector)), logger_(logger ? std::move(logger) : log::Discard()), clock_(clock) {}

std::shared_ptr<const Snapshot> Manager::CollectSnapshot(const Context& ctx) {
  auto [cctx, cancel] = withTimeout(ctx, collectionTimeout, clock_);
  CancelGuard guard(cancel);
  auto snap = std::make_shared<Snapshot>();
  snap->Checks = collector_->CollectAll(cctx);
  const TimePoint now = clock_.now();
  for (auto& r : snap->Checks) {
    if (r.CheckedAt == TimePoint{}) r.CheckedAt = now;
    if (r.Passed || r.TimedOut) continue;
    const Remediation advice = remediationFor(r.Type, kPlatform);
    r.Remediation = advice.Message;
    r.RemediationURL = advice.URL;
    r.Severity = advice.Severity;
  }
  snap->TrustScore = computeTrustScore(snap->Checks);
  snap->CollectedAt = clock_.now();
  snap->Platform = kPlatform;
  snap->Arch = kArch;
  snap->AgentVersion = buildinfo::Version;
  std::shared_ptr<const Snapshot> published = snap;
  {
    WriterLock lock(mu_);
    lastSnapshot_ = published;
  }
  logger_->debug("posture snapshot collected",
                 {{"checks", published->Checks.size()}, {"trust_score", published->TrustScore}});
  return published;
}

std::shared_ptr<const Snapshot> Manager::GetLastSnapshot() const {
  ReaderLock lock(mu_);
  return lastSnapshot_;
}

std::shared_ptr<const Snapshot> Manager::CollectSnapshotIfStale(const Context& ctx, Duration maxAge) {
  auto last = GetLastSnapshot();
  if (last && !SnapshotStale(last.get(), maxAge, clock_.now())) return last;
  return CollectSnapshot(ctx);
}

}  // namespace torvane::posture
