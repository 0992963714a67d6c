// The sign-in control of a Runtime: the login-transition lock that serialises sign-in starts,
// sign-outs and account changes, and the device sign-in that is running, if any.
//
// Both locks here are leaves: they may be taken while the status board's lock (or any other
// Runtime lock) is held, and while one of them is held nothing else is locked and no hook runs. The one
// exception is writeIfCurrent, which keeps the session lock across the sign-in's state write
// (a file write, no lock) so that a cancel either precedes that write or follows it.
// The login-transition lock itself is a flag, not a mutex: it is taken before everything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/daemon/services_ipc.hpp"

namespace torvane::daemon {

// How often a waiter for the login-transition lock tries again.
inline constexpr Duration kLoginTransitionPoll = std::chrono::milliseconds(10);

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class SignInControl {
 public:
  explicit SignInControl(Clock& clock) : clock_(clock) {}
  SignInControl(const SignInControl&) = delete;
  SignInControl& operator=(const SignInControl&) = delete;

  // ---- login-transition lock ----
  bool tryLockLoginTransition();
  Status lockLoginTransition(const Context& ctx);
  // Releases a hold taken with lockLoginTransition or lockLoginTransitionForLogout.
  void unlockLoginTransition();
  // Takes the lock for a sign-in start: a new generation and a context that a sign-out
  // cancels. Released with finishLoginTransition.
  Result<std::pair<Context, uint64_t>> beginLoginTransition(const Context& ctx) EXCLUDES(stateMu_);
  void finishLoginTransition(uint64_t generation) EXCLUDES(stateMu_);
  void cancelLoginTransition() EXCLUDES(stateMu_);
  // Like lockLoginTransition, but cancels the holding sign-in start before every wait.
  Status lockLoginTransitionForLogout(const Context& ctx) EXCLUDES(stateMu_);

  // ---- the running device sign-in ----
  // Makes session the running one; the one it replaces must have been cancelled before.
  void adopt(std::shared_ptr<loginSession> session) EXCLUDES(sessionMu_);
  // Whether session is still the running one (a cancel or a newer start ends that).
  bool isCurrent(const std::shared_ptr<loginSession>& session) const EXCLUDES(sessionMu_);
  // Keeps text as the session's failure while it is the running one.
  void recordFailure(const std::shared_ptr<loginSession>& session, const std::string& text) EXCLUDES(sessionMu_);
  // Marks the session signed in as agentID of tenantID; false when it is no longer the
  // running one or ctx has ended.
  bool markCompleted(const std::shared_ptr<loginSession>& session, const Context& ctx, const std::string& agentID,
                     const std::string& tenantID) EXCLUDES(sessionMu_);
  // Runs write while session is the running one and ctx has not ended: ErrCanceled when the
  // session was replaced, ctx's error when it ended.
  Status writeIfCurrent(const std::shared_ptr<loginSession>& session, const Context& ctx,
                        const std::function<Status()>& write) EXCLUDES(sessionMu_);
  // The running session's failure; empty without one.
  std::string lastError() const EXCLUDES(sessionMu_);
  // Cancels the running device sign-in and waits for its polling task (or ctx).
  Status cancelLoginAndWait(const Context& ctx) EXCLUDES(sessionMu_);

 private:
  friend struct testing::RuntimeTestAccess;

  Clock& clock_;

  mutable Mutex sessionMu_;
  std::shared_ptr<loginSession> session_ GUARDED_BY(sessionMu_);

  // A waiter polls the flag, and the holder that releases it need not be the thread that
  // took it.
  std::atomic<bool> transitionHeld_{false};
  // The holding sign-in start's cancel function and generation.
  Mutex stateMu_;
  CancelFunc transitionCancel_ GUARDED_BY(stateMu_);
  uint64_t transitionGeneration_ GUARDED_BY(stateMu_) = 0;
};

}  // namespace torvane::daemon
