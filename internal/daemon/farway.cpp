// The Daemon's Farway side: the exit policy's decision (start, enrol, renew, stand down),
// the runtime it attaches, the pipe's Farway methods and status overlay, and the upkeep of
// the egress tunnel's routes.
#include "internal/daemon/daemon.hpp"

#include <algorithm>

#include "internal/api/client.hpp"
#include "internal/base/text.hpp"
#include "internal/farway/inprocess.hpp"
#include "internal/farway/wgconfig.hpp"
#include "internal/security/transport.hpp"

namespace torvane::daemon {

void Daemon::SetFarwayTunnel(std::shared_ptr<TunnelController> controller) {
  if (auto* acceptor = dynamic_cast<bypassListAcceptor*>(controller.get())) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    acceptor->SetBypassIPsFn([weak]() -> std::vector<std::string> {
      auto d = weak.lock();
      auto r = d ? d->runtime() : nullptr;
      return r ? r->farwayBypassDestinations() : std::vector<std::string>{};
    });
  }
  if (auto* acceptor = dynamic_cast<egressAllowAcceptor*>(controller.get())) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    acceptor->SetEgressAllowFn([weak](const std::string& iface, const std::string& endpoint) -> Status {
      auto d = weak.lock();
      auto r = d ? d->runtime() : nullptr;
      return r ? r->killSwitchControl().allowEgressTunnel(iface, endpoint) : ok();
    });
  }
  MutexLock lock(farwayMu);
  farwayTunnel = std::move(controller);
}

std::shared_ptr<TunnelController> Daemon::farwayController() const {
  MutexLock lock(farwayMu);
  return farwayTunnel;
}

void Daemon::SetFarwayIdentity(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  auto r = runtime();
  if (r && !r->AuthOK()) return;
  MutexLock lock(farwayIdentMu);
  farwayTenantID = tenantID;
  farwayAgentID = agentID;
  farwayTokenFn = std::move(tokenFn);
}

void Daemon::ClearFarwayIdentity() {
  MutexLock reconcile(farwayReconcileMu);
  MutexLock lock(farwayIdentMu);
  farwayTenantID.clear();
  farwayAgentID.clear();
  farwayTokenFn = nullptr;
}

void Daemon::ReconnectFarway() {
  if (auto r = runtime(); r && r->UserDisconnected()) {
    logger->info("farway: skip reconnect — user disconnected");
    return;
  }
  auto controller = farwayController();
  if (!controller) return;
  if (auto st = controller->Reconnect(Context::background()); !st) {
    logger->warn("farway: reconnect after network change failed", {{"error", st.error()}});
    return;
  }
  logger->info("farway: network-change recovery applied");
}

bool Daemon::farwayRestoreWanted() const {
  auto controller = farwayController();
  return controller && controller->HoldsTunnel();
}

void Daemon::RestoreFarwayRoutes() {
  if (auto r = runtime(); r && r->UserDisconnected()) return;
  const bool exitActive = exitNodeActive();
  std::shared_ptr<TunnelController> controller;
  bool reassert = false;
  {
    MutexLock lock(farwayMu);
    controller = farwayTunnel;
    if (exitActive) {
      // The exit node carries the traffic; the Farway default route waits until it goes.
      farwayYieldedDefault = true;
      return;
    }
    reassert = farwayYieldedDefault;
  }
  if (!controller) return;
  if (hasUsableNetwork()) {
    if (reassert) {
      MutexLock lock(farwayMu);
      farwayYieldedDefault = false;
    }
    if (auto st = controller->ReconcileDefaultRoute(Context::background(), reassert); !st)
      logger->warn("farway: reconcile default route failed", {{"error", st.error()}});
    return;
  }
  controller->DropDefaultRouteIfStale();
}

// ---- the exit policy ----

namespace {

bool anyNonBlank(const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [](const std::string& v) { return !text::trimSpace(v).empty(); });
}

std::string normalised(const std::string& v) { return text::toLower(text::trimSpace(v)); }

// The coordinator drives the controller the service host attached.
class tunnelBridge final : public farway::TunnelController {
 public:
  explicit tunnelBridge(std::shared_ptr<daemon::TunnelController> c) : c_(std::move(c)) {}
  Status Down(const Context& ctx) override { return c_->Down(ctx); }
  Status EnsureRoutes(const Context& ctx) override { return c_->EnsureRoutes(ctx); }
  Status Up(const Context& ctx) override { return c_->Up(ctx); }

 private:
  std::shared_ptr<daemon::TunnelController> c_;
};

// Each credentials request carries a fresh collection.
class postureCollector final : public farway::PostureCollector {
 public:
  explicit postureCollector(std::shared_ptr<PostureManager> mgr) : mgr_(std::move(mgr)) {}
  farway::PostureSnapshot Collect(const Context& ctx) override {
    auto snap = mgr_ ? mgr_->CollectSnapshot(ctx) : nullptr;
    return snap ? farwayPostureSnapshot(*snap) : farway::PostureSnapshot{};
  }

 private:
  std::shared_ptr<PostureManager> mgr_;
};

// The attached egress as the region re-evaluation sees it.
class attachedSwitcher final : public farway::RegionSwitcher {
 public:
  explicit attachedSwitcher(std::shared_ptr<farwayState> st) : st_(std::move(st)) {}
  std::string CurrentRegion() override { return st_->rt->status().PopRegion; }
  Status SwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) override {
    return st_->rt->SwitchRegion(ctx, region, trigger);
  }

 private:
  std::shared_ptr<farwayState> st_;
};

constexpr const char* kDisableReason = "daemon_disable_farway";
constexpr Duration kFarwayOperationBudget = std::chrono::seconds(120);
constexpr Duration kRegionHintBudget = std::chrono::seconds(5);
constexpr Duration kDisconnectRevokeBudget = std::chrono::seconds(5);
// Renewal starts when this much of the credentials' life is left, or the given share of
// their lifetime when that is less.
constexpr Duration kRenewalLead = std::chrono::hours(24);
constexpr int kRenewalShareOfLifetime = 3;

}  // namespace

bool enforcedGatewayExit(const api::ExitPolicy& policy) {
  return normalised(policy.Mode) == "require" && anyNonBlank(policy.AllowedGatewayIDs);
}

bool farwayPolicyOptIn(const api::ExitPolicy& policy) {
  if (!anyNonBlank(policy.AllowedPublicPopIDs)) return false;
  const std::string pref = normalised(policy.PublicPathPreference);
  if (pref == "public_only" || pref == "prefer_public") return true;
  if (pref == "auto") return !enforcedGatewayExit(policy) && normalised(policy.Mode) != "disallow";
  return false;
}

std::string farwayPolicyState(bool running, const api::ExitPolicy& policy) {
  if (farwayPolicyOptIn(policy)) return running ? "active" : "required";
  const std::string pref = normalised(policy.PublicPathPreference);
  if (!policy.AllowedPublicPopIDs.empty() || pref == "public_only" || pref == "prefer_public") return "available";
  return "not_required";
}

bool farwayNeedsRenewal(std::optional<TimePoint> expiry, std::optional<Duration> lifetime, TimePoint now) {
  if (!expiry) return false;
  Duration lead = kRenewalLead;
  if (lifetime) lead = std::clamp(*lifetime / kRenewalShareOfLifetime, Duration::zero(), kRenewalLead);
  return now > *expiry - lead;
}

farway::PostureSnapshot farwayPostureSnapshot(const posture::Snapshot& snap) {
  farway::PostureSnapshot out;
  out.TrustScore = snap.TrustScore;
  if (snap.CollectedAt != TimePoint{}) out.CollectedAt = snap.CollectedAt;
  out.Platform = snap.Platform;
  out.Arch = snap.Arch;
  out.AgentVersion = snap.AgentVersion;
  out.Checks.reserve(snap.Checks.size());
  for (const auto& c : snap.Checks) {
    farway::Check check{c.Type, c.Passed, c.Value, c.Details, c.Error, std::nullopt, c.Remediation, c.RemediationURL,
                        c.Severity};
    if (c.CheckedAt != TimePoint{}) check.CheckedAt = c.CheckedAt;
    out.Checks.push_back(std::move(check));
  }
  return out;
}

bool Daemon::exitNodeActive() const {
  auto r = runtime();
  if (!r) return false;
  const exitSelection sel = r->exitRouting().state().selection();
  return sel.mode == "require" || (sel.enabled && !sel.selectedID.empty());
}

bool Daemon::farwayRunning() const {
  MutexLock lock(farwayMu);
  return farway != nullptr;
}

std::shared_ptr<farwayState> Daemon::attachedFarway() const {
  MutexLock lock(farwayMu);
  return farway;
}

std::string Daemon::farwayLastEndpoint() const {
  // Read in place: a copy of the state could outlive a detach here, in the coordinator's
  // own event task, and the runtime must never be destroyed there.
  MutexLock lock(farwayMu);
  return farway ? farway->rt->status().EndpointHostPort : std::string();
}

void Daemon::SetFarwayPostureManager(std::shared_ptr<PostureManager> mgr) {
  MutexLock lock(farwayMu);
  farwayPosture = std::move(mgr);
}

Daemon::~Daemon() {
  CancelFunc cancel;
  {
    MutexLock lock(farwayMu);
    cancel = std::move(farwayEnrollCancel);
    farwayEnrollCancel = nullptr;
  }
  if (cancel) cancel();
  farwayTasks.wait();
}

Status Daemon::EnableFarway(farway::RuntimeConfig cfg) {
  MutexLock lock(farwayMu);
  if (farway) return fail(ErrFarwayAlreadyEnabled);
  if (!cfg.Posture) {
    // Separate from the engine's posture manager: a credentials request collects afresh.
    cfg.Posture = std::make_shared<postureCollector>(farwayPosture ? farwayPosture : NewPostureManager(logger));
  }
  if (!cfg.Tunnel) {
    logger->warn("farway: no TunnelController supplied — running with NoopController (no real tunnel)");
    cfg.Tunnel = std::make_shared<farway::NoopController>();
  }
  std::shared_ptr<farway::TCPConnect> prober;
  if (!cfg.prober) {
    // Aimed at the PoP once credentials name it; until then it has no target and the
    // watchdog takes none of its probes as a measurement.
    prober = std::make_shared<farway::TCPConnect>("", std::chrono::seconds(2), 10);
    cfg.prober = prober;
  }
  // The handler runs in the coordinator's event tasks, which end before the runtime does,
  // and the runtime never outlives the Daemon's tasks: this stays valid there.
  cfg.OnEvent = [this, prober, next = std::move(cfg.OnEvent)](const farway::Event& ev) {
    if (ev.To == farway::StateActive && prober) {
      if (auto endpoint = farwayLastEndpoint(); !endpoint.empty()) prober->SetTarget(endpoint);
    }
    if (next) next(ev);
  };
  const std::string tenant = cfg.TenantID, agent = cfg.AgentID;
  auto built = farway::Runtime::Build(std::move(cfg));
  if (!built) return fail(built.error());
  auto st = std::make_shared<farwayState>();
  st->rt = std::shared_ptr<farway::Runtime>(std::move(*built));
  st->adapter = std::make_shared<farway::IPCAdapter>(*st->rt);
  st->prober = std::move(prober);
  farway = std::move(st);
  logger->info("farway: subsystem enabled", {{"tenant", tenant}, {"agent", agent}});
  return ok();
}

std::string Daemon::policyFarwayRegionHint(const config::Config& cfg, const TokenFunc& tokenFn) {
  auto client = api::NewClient(cfg.ControlPlane.URL, cfg.Security.TLSPins, cfg.Security.TLSPinsRequired(),
                               tokenFn ? tokenFn() : std::string(), logger);
  if (!client) {
    logger->warn("farway: region-hint client build failed; enrolling with nearest-PoP default",
                 {{"error", client.error()}});
    return "";
  }
  auto [ctx, cancel] = withTimeout(Context::background(), kRegionHintBudget);
  auto [answer, err] = (*client)->GetDesiredFarwayRegion(ctx, "");
  cancel();
  if (err) {
    logger->warn("farway: desired-region lookup failed; enrolling with nearest-PoP default", {{"error", *err}});
    return "";
  }
  if (answer.Degraded) {
    logger->warn("farway: desired-region resolution degraded; enrolling with nearest-PoP default");
    return "";
  }
  if (!answer.Region.empty()) {
    logger->info("farway: enrolling with policy-desired region", {{"region", answer.Region}, {"rule", answer.RuleID}});
  }
  farwayRouting.setPinned(!answer.RuleID.empty() && !answer.Region.empty());
  return answer.Region;
}

Status Daemon::MaybeStartFarway(const std::string& tenantID, const std::string& agentID, TokenFunc tokenFn) {
  if (tenantID.empty() || agentID.empty() || !tokenFn) {
    return fail("daemon: MaybeStartFarway requires tenantID, agentID, and tokenFn");
  }
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(cfg.error());
  if (farwayRunning()) return ok();
  auto controller = farwayController();
  auto transport = security::NewPinnedHTTPTransport(cfg->Security.TLSPins, cfg->Security.TLSPinsRequired(), logger);
  if (!transport) return fail(wrap("farway: configure TLS pins for credential client", transport.error()));
  farway::RuntimeConfig rc;
  rc.TenantID = tenantID;
  rc.AgentID = agentID;
  rc.DeviceFingerprint = agentID;
  rc.ControlBaseURL = cfg->ControlPlane.URL;
  rc.TokenFn = tokenFn;
  rc.Transport = *transport;
  rc.PreferredRegions = cfg->Farway.PreferredRegions;
  rc.WGConfigDir = cfg->Farway.WGConfigDir.empty() ? farway::defaultFarwayWGDir() : cfg->Farway.WGConfigDir;
  if (controller) {
    // The controller was built before the configuration was read: it learns here where the
    // runtime's writer puts the file its bring-up reads.
    controller->SetConfigPath(farway::configFilePath(rc.WGConfigDir, rc.WGInterfaceName));
    rc.Tunnel = std::make_shared<tunnelBridge>(controller);
  }
  rc.DefaultRegionHint = policyFarwayRegionHint(*cfg, tokenFn);
  if (auto st = EnableFarway(std::move(rc)); !st && !errors::is(st.error(), ErrFarwayAlreadyEnabled)) return st;
  return ok();
}

// ---- enrolment and renewal ----

std::optional<Daemon::farwayOperation> Daemon::beginFarwayOperation(const std::shared_ptr<farwayState>& state) {
  auto [ctx, cancel] = withTimeout(Context::background(), kFarwayOperationBudget);
  MutexLock lock(farwayMu);
  if (farway != state) {
    cancel();
    return std::nullopt;
  }
  farwayEnrollCancel = cancel;
  return farwayOperation{ctx, cancel, ++farwayEnrollGeneration};
}

void Daemon::endFarwayOperation(uint64_t generation) {
  MutexLock lock(farwayMu);
  if (farwayEnrollGeneration == generation) farwayEnrollCancel = nullptr;
}

void Daemon::ensureFarwayEnrolled() {
  auto st = attachedFarway();
  if (!st) return;
  const ipc::FarwayStatusResult status = st->adapter->FarwayStatus(Context::background());
  const bool renew = status.State == farway::StateActive;
  if (renew && !farwayNeedsRenewal(status.ExpiresAt, st->rt->credentialLifetime(), clock.now())) return;
  bool expected = false;
  if (!farwayEnrolling.compare_exchange_strong(expected, true)) return;
  auto op = beginFarwayOperation(st);
  if (!op) {
    farwayEnrolling = false;
    return;
  }
  farwayTasks.go([this, st, op = *op, renew] {
    if (renew) {
      logger->info("farway: credential near expiry, renewing");
      if (auto s = st->adapter->FarwayRenew(op.ctx); s) {
        logger->info("farway: credential renewed");
      } else {
        logger->warn("farway: renewal failed - will retry on next reconcile", {{"error", s.error()}});
      }
    } else {
      logger->info("farway: enrolling - requesting credential and bringing up tunnel");
      if (auto s = st->rt->Enroll(op.ctx); s) {
        logger->info("farway: enrollment complete - public egress tunnel active");
      } else if (errors::is(s.error(), farway::ErrAlreadyActive)) {
        logger->info("farway: already active");
      } else {
        logger->warn("farway: enrollment failed - will retry on next config refresh", {{"error", s.error()}});
      }
    }
    endFarwayOperation(op.generation);
    op.cancel();
    farwayEnrolling = false;
  });
}

// ---- standing down ----

std::shared_ptr<farwayState> Daemon::detachFarwayRuntime() {
  std::shared_ptr<farwayState> out;
  CancelFunc cancel;
  {
    MutexLock lock(farwayMu);
    out = std::move(farway);
    farway = nullptr;
    cancel = std::move(farwayEnrollCancel);
    farwayEnrollCancel = nullptr;
    ++farwayEnrollGeneration;
    farwayRouting.setPinned(false);
  }
  if (cancel) cancel();
  return out;
}

void Daemon::DisableFarway(const Context& ctx) {
  auto st = detachFarwayRuntime();
  if (!st) return;
  if (auto s = st->rt->Revoke(ctx, kDisableReason); !s) {
    logger->info("farway: revoke during disable returned non-fatal error", {{"error", s.error()}});
  }
}

void Daemon::standDownFarwayInBackground() {
  auto st = detachFarwayRuntime();
  if (!st) return;
  farwayTasks.go([this, st] {
    auto [ctx, cancel] = withTimeout(Context::background(), kDisconnectRevokeBudget);
    if (auto s = st->rt->Revoke(ctx, kDisableReason); !s) {
      logger->info("farway: teardown on user disconnect returned non-fatal error", {{"error", s.error()}});
    }
    cancel();
  });
}

void Daemon::standDownFarway(const std::string& line) {
  logger->info(line);
  DisableFarway(Context::background());
}

// ---- reconciling with the exit policy ----

std::string Daemon::ReconcileFarwayFromConfig(const api::ConfigResponse* cfg, const std::string& tenantID,
                                              const std::string& agentID, TokenFunc tokenFn) {
  if (cfg == nullptr || !cfg->Exit) return "not_required";
  const api::ExitPolicy& policy = *cfg->Exit;
  const bool running = farwayRunning();
  auto r = runtime();
  if (r && r->posture_.postureAccessBlocked()) {
    if (running) standDownFarway("farway: posture access denied — standing down");
    return "not_required";
  }
  if (r && r->UserDisconnected()) {
    if (running) standDownFarway("farway: user disconnected — standing down");
    return "not_required";
  }
  const bool exitActive = exitNodeActive();
  if (!farwayPolicyOptIn(policy)) {
    if (running) standDownFarway("farway: control plane policy no longer opts this node in — standing down");
    return farwayPolicyState(false, policy);
  }
  if (!running) {
    logger->info("farway: control plane policy requires public egress for this node - starting subsystem",
                 {{"public_path_preference", std::string(text::trimSpace(policy.PublicPathPreference))},
                  {"allowed_pop_count", policy.AllowedPublicPopIDs.size()}});
    if (auto st = MaybeStartFarway(tenantID, agentID, tokenFn); !st) {
      logger->warn("farway: policy-driven start failed", {{"error", st.error()}});
      return "required";
    }
  }
  ensureFarwayEnrolled();
  if (!exitActive) RestoreFarwayRoutes();
  return farwayPolicyState(farwayRunning(), policy);
}

std::string Daemon::ReconcileFarwayWithCurrentPolicy(const std::string& tenantID, const std::string& agentID,
                                                     TokenFunc tokenFn) {
  auto r = runtime();
  auto cfg = r ? r->GetLastConfig() : nullptr;
  if (!cfg) return "not_required";
  return ReconcileFarwayFromConfig(cfg.get(), tenantID, agentID, std::move(tokenFn));
}

std::string Daemon::ReconcileFarwayFromIdentity() {
  MutexLock reconcile(farwayReconcileMu);
  if (auto r = runtime(); r && !r->AuthOK()) return "";
  std::string tenantID, agentID;
  TokenFunc tokenFn;
  {
    MutexLock lock(farwayIdentMu);
    tenantID = farwayTenantID;
    agentID = farwayAgentID;
    tokenFn = farwayTokenFn;
  }
  if (tenantID.empty() || agentID.empty() || !tokenFn) return "";
  return ReconcileFarwayWithCurrentPolicy(tenantID, agentID, std::move(tokenFn));
}

// ---- region routing ----

void Daemon::handleFarwayRoutingChanged(const Context& ctx, std::shared_ptr<api::Client> client) {
  if (!client) return;
  auto query = [client](const Context& qctx, const std::string& current) -> Result<farway::DesiredRegion> {
    auto [answer, err] = client->GetDesiredFarwayRegion(qctx, current);
    if (err) return fail(*err);
    return farway::DesiredRegion{answer.Region, answer.RuleID, answer.SelectionMode, answer.Degraded};
  };
  farwayRouting.HandleRoutingChanged(ctx, query, [this]() -> std::shared_ptr<farway::RegionSwitcher> {
    auto st = attachedFarway();
    if (!st) return nullptr;
    return std::make_shared<attachedSwitcher>(std::move(st));
  });
}

FarwayPlacement Daemon::farwayPlacementStatus() {
  auto st = attachedFarway();
  if (!st) return {};
  std::string region = st->rt->status().PopRegion;
  if (region.empty()) return {};
  return {std::move(region), farwayRouting.pinned(), true};
}

// ---- the pipe ----

ipc::FarwayStatusResult Daemon::FarwayStatus(const Context& ctx) {
  auto st = attachedFarway();
  if (!st) {
    ipc::FarwayStatusResult out;
    out.State = "disabled";
    return out;
  }
  return st->adapter->FarwayStatus(ctx);
}

Status Daemon::FarwayEnroll(const Context& ctx) {
  auto st = attachedFarway();
  if (!st) return fail(ErrFarwayNotEnabled);
  return st->adapter->FarwayEnroll(ctx);
}

Status Daemon::FarwaySwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) {
  auto st = attachedFarway();
  if (!st) return fail(ErrFarwayNotEnabled);
  if (auto s = st->adapter->FarwaySwitchRegion(ctx, region, trigger); !s) return s;
  // The user chose this region: a rule no longer holds it.
  farwayRouting.setPinned(false);
  return ok();
}

Status Daemon::FarwayRevoke(const Context& ctx, const std::string& reason) {
  auto st = attachedFarway();
  if (!st) return fail(ErrFarwayNotEnabled);
  return st->adapter->FarwayRevoke(ctx, reason);
}

void overlayFarwayStatus(ipc::StatusResult& status, const std::string& farwayState, const api::ExitPolicy* policy) {
  if (policy == nullptr) {
    status.FarwayPolicyState = "not_required";
    return;
  }
  const bool up = farwayState == farway::StateActive;
  status.FarwayPolicyState = farwayPolicyState(up, *policy);
  if (!farwayPolicyOptIn(*policy) || up) return;
  const bool failed = farwayState == farway::StateFailed;
  const std::string hint = failed ? "FARWAY unavailable" : "Connecting to Kelvo Farway\u2026";
  if (status.ConnectionState == "partial") {
    status.ConnectionSubtext = hint;
  } else if (status.ConnectionState == "connected") {
    status.ConnectionSubtext = hint;
    // Not connected until the egress the policy requires carries traffic; once it failed,
    // the connection is shown as it is, with the hint.
    if (!failed) status.ConnectionState = "connecting";
  }
}

void Daemon::applyFarwayStatusOverlay(ipc::StatusResult& status) {
  // Before the Runtime exists there is no snapshot to lay anything over.
  auto r = runtime();
  if (!r) return;
  auto cfg = r->GetLastConfig();
  if (!cfg || !cfg->Exit) return overlayFarwayStatus(status, "", nullptr);
  overlayFarwayStatus(status, FarwayStatus(Context::background()).State, cfg->Exit.get());
}

}  // namespace torvane::daemon
