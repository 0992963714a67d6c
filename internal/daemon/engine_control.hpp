// The engine's control state: the context its runs descend from, the cancel and done queue of
// the run in progress, and a start queued while a run still drains; plus the watch a
// trusted-network pause keeps on the computer's network.
//
// Lock order, outermost first: the Runtime's applyMu; the transition lock; the run lock; the
// Runtime's status board. Neither engine lock is a leaf: a transition stops and starts runs while
// holding them, and a start writes the status board from inside the run lock. The pause watch's lock
// is a leaf: nothing else is taken while it is held and no callback runs under it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "internal/base/chan.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::daemon {

class EngineControl {
 public:
  // Held for a whole transition (connect, disconnect, restart, account change), so that they
  // never interleave.
  Mutex& transitionMutex() const RETURN_CAPABILITY(transitionMu_) { return transitionMu_; }
  // Held across a start's read-decide-write of the run fields.
  Mutex& runMutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  // The context every run descends from: Start's, background before that.
  void setParent(const Context& ctx) EXCLUDES(mu_);
  Context parent() const EXCLUDES(mu_);
  Context parentLocked() const REQUIRES(mu_);

  // A run is in progress (not cancelled yet).
  bool runActiveLocked() const REQUIRES(mu_);
  // A cancelled run has not finished yet.
  bool drainingLocked() const REQUIRES(mu_);
  // A transition (a disconnect, a restart) stops the run in progress: what the run still
  // does before it finishes is for a run nobody wants any more. A stop the run makes itself
  // (a policy that keeps the engine off) lets it finish what it applies. The run's cancel is
  // taken away, and a queued start forgotten, in the same hold: a run that a draining one
  // started between them would be cancelled without being disowned. The caller calls the
  // cancel after release.
  CancelFunc disownRunLocked() REQUIRES(mu_);
  // The run in progress was stopped by a transition and has not finished.
  bool runStoppedLocked() const REQUIRES(mu_);
  // A start asked for while a run drains: the run's end starts the next one.
  void queueStartLocked() REQUIRES(mu_);
  void beginRunLocked(CancelFunc cancel, const Chan<std::monostate>& done) REQUIRES(mu_);
  // The run whose queue is done has ended. True when a start was queued meanwhile, which is
  // then the caller's to make.
  bool endRunLocked(const Chan<std::monostate>& done) REQUIRES(mu_);

  // The cancel of the run in progress, taken away; the caller calls it after release.
  CancelFunc takeCancel() EXCLUDES(mu_);
  // The same for a teardown, which also forgets a queued start.
  CancelFunc takeCancelForTeardown() EXCLUDES(mu_);
  // The done queue of the run that has not finished, if any.
  std::optional<Chan<std::monostate>> runDone() const EXCLUDES(mu_);
  // No run in progress, draining or queued.
  bool idle() const EXCLUDES(mu_);

 private:
  mutable Mutex transitionMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::optional<Context> parentCtx_ GUARDED_BY(mu_);
  CancelFunc engineCancel_ GUARDED_BY(mu_);
  std::optional<Chan<std::monostate>> engineDone_ GUARDED_BY(mu_);
  bool pendingStart_ GUARDED_BY(mu_) = false;
  bool runDisowned_ GUARDED_BY(mu_) = false;
};

// The one network watch of a trusted-network pause: started when the pause begins, ended by
// any engine start. Its lock is a leaf.
class PauseWatchSlot {
 public:
  // Takes the slot for a new watch; nullopt when one runs already (it serves this pause too).
  // Otherwise the watch's generation, for release.
  std::optional<uint64_t> claim(CancelFunc cancel) EXCLUDES(mu_);
  // The watch of this generation has ended; a later one keeps the slot.
  void release(uint64_t generation) EXCLUDES(mu_);
  // The running watch's cancel, taken away; the caller calls it after release.
  CancelFunc take() EXCLUDES(mu_);
  bool running() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CancelFunc cancel_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace torvane::daemon
