// What the agent applied of the web-proxy steering and the TLS-inspection trust, and the
// trust's state as the heartbeat reports it.
//
// Its lock is innermost: it may be taken with any Runtime lock held, nothing else is taken
// while it is held, and no service or logger call runs under it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/mutex.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::daemon {

namespace testing {
struct RuntimeTestAccess;
}  // namespace testing

class WebProxyState {
 public:
  // The trust fields a heartbeat carries, read together.
  struct TrustReport {
    std::string state;
    std::string fingerprint;
    int64_t generation = 0;
    std::string activeFingerprint;
    int64_t activeGeneration = 0;
    std::string pendingFingerprint;
    int64_t pendingGeneration = 0;
    std::string error;
  };
  TrustReport trustReport() const EXCLUDES(mu_);

  std::string appliedURL() const EXCLUDES(mu_);
  // The steering is being reverted: returns the proxy that was applied, none is afterwards.
  std::string takeAppliedURL() EXCLUDES(mu_);
  // After a console-user change: the steering re-checked for `applied` is kept only when it
  // still holds and nothing replaced it meanwhile; the trust is always applied again.
  void resetForNewUser(const std::string& applied, bool steered) EXCLUDES(mu_);

  // What one configuration pass reads before it acts.
  struct Applied {
    std::string url;
    std::string trust;  // fingerprint of the bundle installed for the proxy
    int64_t trustGeneration = 0;
    std::string pendingRevert;  // a rotated-out root still to remove
    std::string trustState;
    std::string trustError;
    std::string trustFingerprint;  // acknowledged
  };
  Applied applied() const EXCLUDES(mu_);
  // The configuration asks for a proxy that the last pass found no connected gateway to host
  // (the first configuration is applied before any handshake).
  bool awaitingGateway() const EXCLUDES(mu_);
  // The last trust step failed ("error"): the next pass tries it again.
  bool trustFailed() const EXCLUDES(mu_);
  void setAwaitingGateway(bool awaiting) EXCLUDES(mu_);
  void setAppliedURL(const std::string& url) EXCLUDES(mu_);
  void setAppliedTrustGeneration(int64_t generation) EXCLUDES(mu_);
  // A bundle was installed for the proxy; a different one installed before is to be removed.
  void noteTrustInstalled(const std::string& fingerprint, int64_t generation) EXCLUDES(mu_);
  // The proxy change failed and the new bundle was taken back: what was applied before holds.
  void restoreAppliedTrust(const std::string& fingerprint, int64_t generation) EXCLUDES(mu_);
  // The rotated-out root was removed, unless something else is pending by now.
  void clearPendingRevertIf(const std::string& fingerprint) EXCLUDES(mu_);

  // The trust status. Slots: every field; plain: the active slot follows an "active" state
  // and the pending slot empties; keep: both slots stay as they are.
  enum class SlotUpdate { Slots, Plain, Keep };
  using TrustStatus = TrustReport;  // `error` is the reason given with the state
  void setTrustStatus(const TrustStatus& status, SlotUpdate slots) EXCLUDES(mu_);

  // Removing the managed trust failed with message: "error", naming no root.
  void noteTrustRemovalFailed(const std::string& message) EXCLUDES(mu_);
  struct TrustRemoval {
    bool hadTrust = false;  // a trust had been applied, was active or was still to remove
    bool disabled = false;  // a trust state was reported and is now "disabled", naming no root
  };
  // The managed trust was removed: nothing applied, active or pending removal remains.
  TrustRemoval noteTrustRemoved() EXCLUDES(mu_);

  // The steering state the status shows; whether it differs from the one recorded before.
  bool setSteering(const std::string& state, const std::string& reason) EXCLUDES(mu_);
  void clearSteering() EXCLUDES(mu_);
  // The status record's steering and trust fields.
  void fillStatus(ipc::StatusResult& s) const EXCLUDES(mu_);

 private:
  friend struct testing::RuntimeTestAccess;

  // After a removal (or its failure) the status names no root, in no slot.
  void clearReportedRootLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  std::string appliedURL_ GUARDED_BY(mu_);
  std::string appliedTrust_ GUARDED_BY(mu_);
  std::string pendingTrustRevert_ GUARDED_BY(mu_);
  std::string trustState_ GUARDED_BY(mu_);
  std::string trustFingerprint_ GUARDED_BY(mu_);
  int64_t trustGeneration_ GUARDED_BY(mu_) = 0;
  std::string activeTrustFingerprint_ GUARDED_BY(mu_);
  int64_t activeTrustGeneration_ GUARDED_BY(mu_) = 0;
  std::string pendingTrustFingerprint_ GUARDED_BY(mu_);
  int64_t pendingTrustGeneration_ GUARDED_BY(mu_) = 0;
  std::string trustError_ GUARDED_BY(mu_);
  int64_t appliedTrustGeneration_ GUARDED_BY(mu_) = 0;
  bool awaitingGateway_ GUARDED_BY(mu_) = false;
  std::string steering_ GUARDED_BY(mu_);
  std::string steeringError_ GUARDED_BY(mu_);
};

}  // namespace torvane::daemon
