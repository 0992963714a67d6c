#include "internal/farway/runtime.hpp"

#include "internal/base/text.hpp"

namespace torvane::farway {

namespace {

// Answers every probe with an empty result, so a watchdog over it never breaches.
class noopProber final : public Prober {
 public:
  ProbeResult Probe(const Context&) override { return {}; }
};

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::Build(RuntimeConfig cfg) {
  if (cfg.TenantID.empty() || cfg.AgentID.empty()) return fail("kelvofarway/runtime: TenantID + AgentID required");
  if (cfg.DeviceFingerprint.empty()) return fail("kelvofarway/runtime: DeviceFingerprint required");
  if (cfg.ControlBaseURL.empty()) return fail("kelvofarway/runtime: ControlBaseURL required");
  if (!cfg.TokenFn) return fail("kelvofarway/runtime: TokenFn required");
  if (cfg.WGConfigDir.empty()) return fail("kelvofarway/runtime: WGConfigDir required");
  if (!cfg.Tunnel) return fail("kelvofarway/runtime: Tunnel required");
  if (!cfg.Posture) return fail("kelvofarway/runtime: Posture required");

  std::shared_ptr<CredentialsAPI> api = cfg.API;
  if (!api) {
    auto client = CredentialsClient::New(
        CredentialsConfig{cfg.ControlBaseURL, cfg.TenantID, cfg.AgentID, cfg.TokenFn, Duration::zero(), cfg.Transport});
    if (!client) return fail(client.error());
    api = *client;
  }
  auto writer = Writer::New(WGConfig{cfg.WGConfigDir, cfg.WGInterfaceName, cfg.WGLocalAddress, cfg.WGPostUp, cfg.WGPostDown});
  if (!writer) return fail(writer.error());
  auto sharedWriter = std::make_shared<Writer>(std::move(*writer));

  auto rt = std::make_unique<Runtime>();
  rt->cfg_ = cfg;
  rt->configPath_ = sharedWriter->Path();
  rt->selector_ = std::make_unique<Selector>(SelectorConfig{cfg.PreferredRegions, 3});
  Runtime* self = rt.get();
  auto coord = Coordinator::New(CoordinatorConfig{cfg.DeviceFingerprint, cfg.DefaultRegionHint, cfg.Posture, api,
                                                  sharedWriter, cfg.Tunnel,
                                                  [self](const Event& ev) { self->onEvent(ev); }, nullptr});
  if (!coord) return fail(coord.error());
  rt->coord_ = std::move(*coord);
  std::shared_ptr<Prober> prober = cfg.prober ? cfg.prober : std::make_shared<noopProber>();
  auto wd = Watchdog::New(prober, rt->coord_->WatchdogHandler([self](const std::string& t) {
                            return self->selector_->Pick(t);
                          }),
                          cfg.Watchdog);
  if (!wd) return fail(wd.error());
  rt->watchdog_ = std::move(*wd);
  return rt;
}

Runtime::~Runtime() {
  stopWatchdog();
  tasks_.wait();
  // The watchdog's handler tasks call the coordinator, and the coordinator's event tasks
  // call back into this runtime (onEvent reads coord_): both end while everything stands.
  watchdog_.reset();
  if (coord_) coord_->drainEvents();
}

void Runtime::onEvent(const Event& ev) {
  if (ev.To == StateActive) {
    if (auto resp = coord_->LastResponse()) selector_->MarkActive(resp->PopRegion);
  }
  if (cfg_.OnEvent) cfg_.OnEvent(ev);
}

void Runtime::startWatchdog() {
  MutexLock l(mu_);
  if (cancelWatchdog_) return;
  auto [ctx, cancel] = withCancel(Context::background());
  cancelWatchdog_ = cancel;
  tasks_.go([this, ctx = ctx] { watchdog_->Run(ctx); });
}

void Runtime::stopWatchdog() {
  CancelFunc cancel;
  {
    MutexLock l(mu_);
    cancel = std::move(cancelWatchdog_);
    cancelWatchdog_ = nullptr;
  }
  if (cancel) cancel();
}

bool Runtime::watchdogRunning() const {
  MutexLock l(mu_);
  return static_cast<bool>(cancelWatchdog_);
}

Status Runtime::Enroll(const Context& ctx) {
  auto st = coord_->Enroll(ctx);
  if (st) startWatchdog();
  return st;
}

Status Runtime::SwitchRegion(const Context& ctx, const std::string& region, const std::string& trigger) {
  return coord_->SwitchRegion(ctx, region, trigger);
}

Status Runtime::Renew(const Context& ctx) { return coord_->Renew(ctx); }

Status Runtime::Revoke(const Context& ctx, const std::string& reason) {
  stopWatchdog();
  return coord_->Revoke(ctx, reason);
}

RuntimeStatus Runtime::status() const {
  RuntimeStatus s;
  s.State = coord_->State();
  if (auto resp = coord_->LastResponse()) {
    s.PeerID = resp->PeerID;
    s.PopID = resp->PopID;
    s.PopRegion = resp->PopRegion;
    s.EndpointHostPort = resp->EndpointHostPort;
    if (resp->ExpiresAt) s.ExpiresAt = text::formatRFC3339(*resp->ExpiresAt);
  }
  if (auto err = coord_->LastError()) s.LastError = err->message();
  return s;
}

IPCStatus IPCAdapter::FarwayStatus(const Context&) const {
  RuntimeStatus s = rt_.status();
  IPCStatus out{s.State, s.PeerID, s.PopID, s.PopRegion, s.EndpointHostPort, std::nullopt, s.LastError};
  if (!s.ExpiresAt.empty()) {
    if (auto t = text::parseRFC3339(s.ExpiresAt)) out.ExpiresAt = *t;
  }
  return out;
}

}  // namespace torvane::farway
