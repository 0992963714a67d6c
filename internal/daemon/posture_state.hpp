// What the status record shows of device posture: the last local collection, the control
// plane's verdict on it and the access denial or warning that verdict left, with the
// bookkeeping of the verdict log.
//
// Its lock is innermost: it may be taken with any Runtime lock held, nothing else is taken
// while it is held, and no service or logger call runs under it. The changes that also touch
// last_error run under the status board's lock (StatusBoard::denyAccess and its neighbours), so
// that a reader sees the denial and its error in one step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class PostureState {
 public:
  // The status record's posture fields, under the record's own names.
  struct Fields {
    int64_t PostureScore = 0;
    bool PostureCompliant = false;
    std::optional<bool> PosturePolicyEnabled;
    std::string PostureVerdictSource;
    std::vector<ipc::PostureCheckResult> PostureChecks;
    bool AccessDenied = false;
    std::optional<ipc::AccessDenialInfo> AccessDenial;
  };

  // A local collection: its score and checks, and its compliance until a verdict is applied.
  void applyCollection(int64_t score, bool compliant, std::vector<ipc::PostureCheckResult> checks) EXCLUDES(mu_);
  void setPolicyEnabled(bool enabled) EXCLUDES(mu_);
  void markVerdictApplied() EXCLUDES(mu_);
  struct verdictNotes {
    bool changed = false;           // the verdict's log key differs from the last one
    bool newUnknownAction = false;  // an action not understood, other than the last such one
  };
  // Records a verdict's log key and its action when the agent does not understand it (empty
  // when it does).
  verdictNotes noteVerdict(const std::string& key, const std::string& unknownAction) EXCLUDES(mu_);
  // A posture verdict refuses access: no automatic start until the user retries.
  bool accessBlocked() const EXCLUDES(mu_);

  // The changes that go with last_error; the status board calls them with its lock held.
  void deny(ipc::AccessDenialInfo denial, bool compliant) EXCLUDES(mu_);
  // A warning record, or without one the same as clear.
  void warn(bool compliant, std::optional<ipc::AccessDenialInfo> warning) EXCLUDES(mu_);
  // Removes a posture denial or warning; with keepBlocking a standing block stays and the
  // answer is false.
  bool clear(bool compliant, bool keepBlocking) EXCLUDES(mu_);
  // Removes a blocking denial for the user's retry; a warning stays.
  void clearViolation() EXCLUDES(mu_);
  // The account is gone: its verdict, denial and checks with it (the score stays).
  void forgetAccount() EXCLUDES(mu_);

  // The status record's posture fields; a leaf read, under the board's lock.
  void fillStatus(ipc::StatusResult& s) const EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  void clearLocked(bool compliant) REQUIRES(mu_);

  mutable Mutex mu_;
  Fields fields_ GUARDED_BY(mu_);
  bool verdictApplied_ GUARDED_BY(mu_) = false;
  std::string lastVerdictLog_ GUARDED_BY(mu_);
  // The last verdict action the agent did not understand, so that it is warned of once.
  std::string lastUnknownAction_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
