#include "internal/farway/coordinator.hpp"

#include <fmt/format.h>

namespace torvane::farway {

namespace {

constexpr Duration kOperationLockPoll = std::chrono::milliseconds(10);

}  // namespace

Result<std::unique_ptr<Coordinator>> Coordinator::New(CoordinatorConfig cfg) {
  auto missing = [](const char* field) { return fail(Error(fmt::format("{}: {}", ErrMissingDep.message(), field), ErrMissingDep)); };
  if (cfg.DeviceFingerprint.empty()) return missing("DeviceFingerprint");
  if (!cfg.Posture) return missing("Posture");
  if (!cfg.API) return missing("API");
  if (!cfg.Writer) return missing("ConfigWriter");
  if (!cfg.Tunnel) return missing("Tunnel");
  return std::make_unique<Coordinator>(std::move(cfg));
}

Coordinator::Coordinator(CoordinatorConfig cfg) : cfg_(std::move(cfg)) {}

Coordinator::~Coordinator() { events_.wait(); }

TimePoint Coordinator::now() const { return cfg_.Clock ? cfg_.Clock() : systemClock().now(); }

std::string Coordinator::nonce() const {
  return fmt::format("farway-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
}

Report Coordinator::report(const Context& ctx) { return FromSnapshot(cfg_.DeviceFingerprint, cfg_.Posture->Collect(ctx)); }

Status Coordinator::lockOperation(const Context& ctx, std::unique_lock<Mutex>& lk) {
  while (!lk.try_lock()) {
    if (ctx.waitFor(kOperationLockPoll)) return fail(*ctx.err());
  }
  return ok();
}

void Coordinator::transitionLocked(const CoordState& to, const std::string& trigger, const std::string& err) {
  Event ev{now(), state_, to, trigger, err};
  state_ = to;
  if (!cfg_.OnEvent) return;
  // Handlers run on their own and may read the coordinator; nothing waits for them.
  events_.go([h = cfg_.OnEvent, ev = std::move(ev)] { h(ev); });
}

void Coordinator::holdLocked(IssueResponse resp) {
  currentResp_ = std::move(resp);
  heldSince_ = now();
}

// An operation that completes ends the failure before it: the status shows the last error
// only while it still describes the coordinator's state.
void Coordinator::succeedLocked() { lastErr_.reset(); }

Error Coordinator::markFailed(const std::string& reason, const Error& err) {
  MutexLock l(mu_);
  lastErr_ = err;
  transitionLocked(StateFailed, reason, err.message());
  return err;
}

Status Coordinator::writeAndUp(const Context& ctx, const IssueResponse& resp) {
  if (auto w = cfg_.Writer->Write(&resp); !w) return fail(markFailed("config_write_failed", w.error()));
  if (auto st = cfg_.Tunnel->Up(ctx); !st) return fail(markFailed("tunnel_up_failed", st.error()));
  return ok();
}

Status Coordinator::Enroll(const Context& ctx) {
  std::unique_lock<Mutex> op(opMu_, std::defer_lock);
  if (auto st = lockOperation(ctx, op); !st) return st;
  {
    MutexLock l(mu_);
    if (state_ == StateActive) return fail(ErrAlreadyActive);
    transitionLocked(StateEnrolling, "manual_enroll", "");
  }
  IssueRequest req{report(ctx), cfg_.DefaultRegionHint, nonce()};
  auto resp = cfg_.API->Issue(ctx, req);
  if (!resp) return fail(markFailed("issue_failed", resp.error()));
  if (auto st = writeAndUp(ctx, *resp); !st) return st;
  MutexLock l(mu_);
  holdLocked(std::move(*resp));
  succeedLocked();
  transitionLocked(StateActive, "enroll_complete", "");
  return ok();
}

Status Coordinator::SwitchRegion(const Context& ctx, const std::string& newRegion, const std::string& trigger) {
  std::unique_lock<Mutex> op(opMu_, std::defer_lock);
  if (auto st = lockOperation(ctx, op); !st) return st;
  {
    MutexLock l(mu_);
    if (state_ != StateActive) return fail(ErrNotActive);
    transitionLocked(StateSwitching, trigger, "");
  }
  RegionSwitchRequest req{newRegion, report(ctx), nonce(), trigger};
  auto resp = cfg_.API->RegionSwitch(ctx, req);
  if (!resp) return fail(markFailed("region_switch_failed", resp.error()));
  (void)cfg_.Tunnel->Down(ctx);
  if (auto st = writeAndUp(ctx, *resp); !st) return st;
  MutexLock l(mu_);
  holdLocked(std::move(*resp));
  succeedLocked();
  transitionLocked(StateActive, "switch_complete:" + trigger, "");
  return ok();
}

Status Coordinator::Renew(const Context& ctx) {
  std::unique_lock<Mutex> op(opMu_, std::defer_lock);
  if (auto st = lockOperation(ctx, op); !st) return st;
  std::string region;
  {
    MutexLock l(mu_);
    if (state_ != StateActive) return fail(ErrNotActive);
    region = currentResp_ && !currentResp_->PopRegion.empty() ? currentResp_->PopRegion : cfg_.DefaultRegionHint;
    transitionLocked(StateSwitching, "renew", "");
  }
  IssueRequest req{report(ctx), region, nonce()};
  auto resp = cfg_.API->Issue(ctx, req);
  if (!resp) return fail(markFailed("renew_issue_failed", resp.error()));
  (void)cfg_.Tunnel->Down(ctx);
  if (auto st = writeAndUp(ctx, *resp); !st) return st;
  MutexLock l(mu_);
  holdLocked(std::move(*resp));
  succeedLocked();
  transitionLocked(StateActive, "renew_complete", "");
  return ok();
}

Status Coordinator::Revoke(const Context& ctx, const std::string& reasonIn) {
  std::unique_lock<Mutex> op(opMu_, std::defer_lock);
  if (auto st = lockOperation(ctx, op); !st) return st;
  bool held = false;
  {
    MutexLock l(mu_);
    if (state_ == StateIdle) {
      // Nothing is held, but a file from an earlier run may be: its key goes all the same.
      (void)cfg_.Writer->Remove();
      return fail(ErrNotActive);
    }
    held = currentResp_.has_value();
  }
  (void)cfg_.Tunnel->Down(ctx);
  (void)cfg_.Writer->Remove();
  const std::string reason = reasonIn.empty() ? "user_initiated" : reasonIn;
  if (held) {
    if (auto r = cfg_.API->Revoke(ctx, reason); !r) return fail(markFailed("revoke_failed", r.error()));
  }
  MutexLock l(mu_);
  currentResp_.reset();
  succeedLocked();
  transitionLocked(StateIdle, "revoked:" + reason, "");
  return ok();
}

CoordState Coordinator::State() const {
  MutexLock l(mu_);
  return state_;
}

std::optional<IssueResponse> Coordinator::LastResponse() const {
  MutexLock l(mu_);
  return currentResp_;
}

std::optional<Duration> Coordinator::HeldLifetime() const {
  MutexLock l(mu_);
  if (!currentResp_ || !currentResp_->ExpiresAt) return std::nullopt;
  return currentResp_->ExpiresAt->at - heldSince_;
}

std::optional<Error> Coordinator::LastError() const {
  MutexLock l(mu_);
  return lastErr_;
}

SwitchHandler Coordinator::WatchdogHandler(std::function<std::string(const std::string&)> selectNextRegion) {
  return [this, pick = std::move(selectNextRegion)](const Context& ctx, const SwitchSignal& sig) {
    const std::string region = pick ? pick(sig.Trigger) : std::string();
    if (region.empty()) return;
    (void)SwitchRegion(ctx, region, "watchdog:" + sig.Trigger);
  };
}

}  // namespace torvane::farway
