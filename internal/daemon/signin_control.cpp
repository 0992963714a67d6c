#include "internal/daemon/signin_control.hpp"

namespace torvane::daemon {

// ---- login-transition lock ----

bool SignInControl::tryLockLoginTransition() {
  bool expected = false;
  return transitionHeld_.compare_exchange_strong(expected, true);
}

void SignInControl::unlockLoginTransition() { transitionHeld_.store(false); }

Status SignInControl::lockLoginTransition(const Context& ctx) {
  while (!tryLockLoginTransition()) {
    if (auto st = clock_.sleep(ctx, kLoginTransitionPoll); !st) return st;
  }
  return ok();
}

Result<std::pair<Context, uint64_t>> SignInControl::beginLoginTransition(const Context& ctx) {
  if (auto st = lockLoginTransition(ctx); !st) return fail(st.error());
  auto [tctx, cancel] = withCancel(ctx);
  MutexLock lock(stateMu_);
  transitionCancel_ = std::move(cancel);
  return std::pair{tctx, ++transitionGeneration_};
}

void SignInControl::finishLoginTransition(uint64_t generation) {
  CancelFunc cancel;
  {
    MutexLock lock(stateMu_);
    // A superseded transition must not cancel the context of the one that followed it.
    if (generation == transitionGeneration_) cancel = std::exchange(transitionCancel_, nullptr);
  }
  if (cancel) cancel();
  unlockLoginTransition();
}

void SignInControl::cancelLoginTransition() {
  CancelFunc cancel;
  {
    MutexLock lock(stateMu_);
    cancel = transitionCancel_;
  }
  if (cancel) cancel();
}

Status SignInControl::lockLoginTransitionForLogout(const Context& ctx) {
  while (!tryLockLoginTransition()) {
    cancelLoginTransition();
    if (auto st = clock_.sleep(ctx, kLoginTransitionPoll); !st) return st;
  }
  return ok();
}

// ---- the running device sign-in ----

void SignInControl::adopt(std::shared_ptr<loginSession> session) {
  MutexLock lock(sessionMu_);
  session_ = std::move(session);
}

bool SignInControl::isCurrent(const std::shared_ptr<loginSession>& session) const {
  MutexLock lock(sessionMu_);
  return session_ == session;
}

void SignInControl::recordFailure(const std::shared_ptr<loginSession>& session, const std::string& text) {
  MutexLock lock(sessionMu_);
  if (session_ == session) session->lastError = text;
}

bool SignInControl::markCompleted(const std::shared_ptr<loginSession>& session, const Context& ctx,
                                  const std::string& agentID, const std::string& tenantID) {
  MutexLock lock(sessionMu_);
  if (session_ != session || ctx.isDone()) return false;
  session->completed = true;
  session->agentID = agentID;
  session->tenantID = tenantID;
  return true;
}

Status SignInControl::writeIfCurrent(const std::shared_ptr<loginSession>& session, const Context& ctx,
                                     const std::function<Status()>& write) {
  MutexLock lock(sessionMu_);
  if (session_ != session) return fail(ErrCanceled);
  if (auto c = ctx.check(); !c) return c;
  return write();
}

std::string SignInControl::lastError() const {
  MutexLock lock(sessionMu_);
  return session_ ? session_->lastError : std::string();
}

Status SignInControl::cancelLoginAndWait(const Context& ctx) {
  std::shared_ptr<loginSession> session;
  {
    MutexLock lock(sessionMu_);
    session = std::exchange(session_, nullptr);
    if (session && session->cancel) session->cancel();
  }
  if (!session) return ok();
  auto done = session->done.recv(ctx);
  if (!done) return fail(done.error());
  return ok();
}

}  // namespace torvane::daemon
