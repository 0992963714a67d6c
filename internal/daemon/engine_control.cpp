#include "internal/daemon/engine_control.hpp"

#include <utility>

namespace torvane::daemon {

void EngineControl::setParent(const Context& ctx) {
  MutexLock lock(mu_);
  parentCtx_ = ctx;
}

Context EngineControl::parent() const {
  MutexLock lock(mu_);
  return parentLocked();
}

Context EngineControl::parentLocked() const { return parentCtx_.value_or(Context::background()); }

bool EngineControl::runActiveLocked() const { return static_cast<bool>(engineCancel_); }

bool EngineControl::drainingLocked() const { return engineDone_.has_value(); }

CancelFunc EngineControl::disownRunLocked() {
  runDisowned_ = true;
  pendingStart_ = false;
  return std::exchange(engineCancel_, nullptr);
}

bool EngineControl::runStoppedLocked() const { return engineDone_.has_value() && runDisowned_; }

void EngineControl::queueStartLocked() { pendingStart_ = true; }

void EngineControl::beginRunLocked(CancelFunc cancel, const Chan<std::monostate>& done) {
  engineCancel_ = std::move(cancel);
  engineDone_ = done;
  runDisowned_ = false;
}

bool EngineControl::endRunLocked(const Chan<std::monostate>& done) {
  if (engineDone_ && *engineDone_ == done) engineDone_.reset();
  return std::exchange(pendingStart_, false);
}

CancelFunc EngineControl::takeCancel() {
  MutexLock lock(mu_);
  return std::exchange(engineCancel_, nullptr);
}

CancelFunc EngineControl::takeCancelForTeardown() {
  MutexLock lock(mu_);
  pendingStart_ = false;
  return std::exchange(engineCancel_, nullptr);
}

std::optional<Chan<std::monostate>> EngineControl::runDone() const {
  MutexLock lock(mu_);
  return engineDone_;
}

bool EngineControl::idle() const {
  MutexLock lock(mu_);
  return !engineCancel_ && !engineDone_ && !pendingStart_;
}

std::optional<uint64_t> PauseWatchSlot::claim(CancelFunc cancel) {
  MutexLock lock(mu_);
  if (cancel_) return std::nullopt;
  cancel_ = std::move(cancel);
  return ++generation_;
}

void PauseWatchSlot::release(uint64_t generation) {
  MutexLock lock(mu_);
  if (generation_ == generation) cancel_ = nullptr;
}

CancelFunc PauseWatchSlot::take() {
  MutexLock lock(mu_);
  return std::exchange(cancel_, nullptr);
}

bool PauseWatchSlot::running() const {
  MutexLock lock(mu_);
  return static_cast<bool>(cancel_);
}

}  // namespace torvane::daemon
