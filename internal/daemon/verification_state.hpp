// What the post-connect verification keeps between runs of its checks: the fail-closed mark,
// the situation it last verified, and the outcome the status record shows.
//
// Its lock is innermost: the status board takes it under its own, so that the board's reading
// of the situation and the claim of its verification stay one step; while it is held nothing
// else is locked and nothing outside this object is called.
#pragma once

#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class VerificationState {
 public:
  // The kill switch is held up because a leak persisted (it outlives engine runs).
  bool failClosedEngaged() const EXCLUDES(mu_);
  void engageFailClosed() EXCLUDES(mu_);
  // Clears the mark; false when it was not set.
  bool liftFailClosed() EXCLUDES(mu_);

  // Whether the situation named by key still waits for its verification.
  bool verificationPending(const std::string& key) const EXCLUDES(mu_);
  // Records key as verified; false when it already was.
  bool claimVerification(const std::string& key) EXCLUDES(mu_);
  // A new engine run may bring up another tunnel over the same situation: what was verified
  // of the last one says nothing about it.
  void forgetVerifiedSituation() EXCLUDES(mu_);

  // The connection the verdict spoke of belonged to an account that is gone: no verdict
  // shows, and the next connection is verified afresh. A fail-closed mark still holding the
  // kill switch up keeps showing.
  void forgetVerdict() EXCLUDES(mu_);

  // The outcome of a verification at `at` (RFC 3339), as the status shows it.
  void record(bool ok, std::vector<std::string> issues, bool failClosed, std::string at) EXCLUDES(mu_);
  // The status shows the connection failed closed.
  bool failClosedShown() const EXCLUDES(mu_);
  // The status record's verification fields.
  void fillStatus(ipc::StatusResult& s) const EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  mutable Mutex mu_;
  bool failClosedEngaged_ GUARDED_BY(mu_) = false;
  std::string lastVerifyKey_ GUARDED_BY(mu_);
  std::string complianceState_ GUARDED_BY(mu_);
  std::string lastVerifiedAt_ GUARDED_BY(mu_);
  std::vector<std::string> issues_ GUARDED_BY(mu_);
  bool failClosedShown_ GUARDED_BY(mu_) = false;
};

}  // namespace torvane::daemon
