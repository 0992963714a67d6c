// The connected session's loop: one engine task serving its timers, the events stream, the
// network monitor and STUN results one at a time until the session ends, restarting itself
// after a handler fails unexpectedly, and tearing the session down however it ends.
#include <array>
#include <exception>
#include <set>
#include <typeinfo>

#include "internal/auth/exchanges.hpp"
#include "internal/base/text.hpp"
#include "internal/daemon/account_tokens.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/netmon/netmon.hpp"

namespace torvane::daemon {

namespace {

// The loop's fixed periods; the heartbeat and failover periods come from the configuration.
constexpr Duration kVerifyInterval = std::chrono::seconds(60);
constexpr Duration kStatusInterval = std::chrono::seconds(1);
constexpr Duration kPunchInterval = std::chrono::seconds(25);
constexpr Duration kKillSwitchInterval = std::chrono::seconds(60);
constexpr Duration kDNSDriftInterval = std::chrono::seconds(30);
constexpr Duration kFirstResolverRefresh = std::chrono::seconds(60);
constexpr Duration kEventsResubscribeDelay = std::chrono::seconds(30);

// Caught failures: this many are survived, each followed by a wait of its count times the step.
constexpr int kMaxCaughtFailures = 5;
constexpr Duration kCaughtFailureBackoffStep = std::chrono::seconds(2);

// Status-tick cadences.
constexpr int64_t kSTUNProbeEveryTicks = 300;
constexpr int64_t kStaleCheckEveryTicks = 10;
constexpr int64_t kPingEveryTicks = 5;

constexpr Duration kIdentityCheckTimeout = std::chrono::seconds(5);
constexpr Duration kDeregisterTimeout = std::chrono::seconds(5);

// What C++ leaves of the failing handler's stack once the exception reached the loop.
constexpr std::string_view kStackUnavailable = "unavailable: the exception unwound the handler's frames";

enum class loopSource : size_t {
  dnsDrift,
  dnsResolver,
  killSwitch,
  verify,
  heartbeat,
  events,
  punch,
  failover,
  status,
  stun,
  network,
  resubscribe,
  failoverByName,
  done,
};
// The names the loop's observer is told, by source.
constexpr std::array<std::string_view, 14> kSourceNames = {
    "dns_drift", "dns_resolver", "kill_switch", "verify",      "heartbeat",        "events", "punch",
    "failover",  "status",       "stun",        "network",     "resubscribe",      "failover_by_name", "done",
};

std::string describeCaught(std::exception_ptr caught) {
  try {
    std::rethrow_exception(std::move(caught));
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", typeid(e).name(), e.what());
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// The hand-over point of a connect run.
class RuntimeSessionLoop final : public SessionLoop {
 public:
  explicit RuntimeSessionLoop(Runtime& rt) : rt_(rt) {}
  Status mainLoop(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                  std::shared_ptr<api::Client> client, std::shared_ptr<wg::Manager> wgMgr,
                  const security::HTTPClient& authHTTP, loopState& ls) override {
    return rt_.mainLoop(ctx, cfg, st, client, wgMgr, authHTTP, ls);
  }

 private:
  Runtime& rt_;
};

std::shared_ptr<SessionLoop> NewSessionLoop(Runtime& rt) { return std::make_shared<RuntimeSessionLoop>(rt); }

// What one call of mainLoopInner works with: the session's arguments, its timers (created in
// the loop's order, stopped when the run ends) and its queues.
struct sessionRun {
  sessionRun(Clock& clock, const Context& ctxArg, const Context& runCtxArg, const config::Config& cfgArg,
             state::AgentState& stArg, const std::shared_ptr<api::Client>& clientArg,
             const std::shared_ptr<wg::Manager>& mgrArg, const security::HTTPClient& authHTTPArg, loopState& lsArg)
      : ctx(ctxArg),
        runCtx(runCtxArg),
        cfg(cfgArg),
        st(stArg),
        client(clientArg),
        mgr(mgrArg),
        authHTTP(authHTTPArg),
        ls(lsArg),
        heartbeat(clock.newTicker(cfg.ControlPlane.HeartbeatPeriod())),
        verify(clock.newTicker(kVerifyInterval)),
        status(clock.newTicker(kStatusInterval)),
        failover(clock.newTicker(cfg.Failover.Defaults().CheckInterval())),
        punch(clock.newTicker(kPunchInterval)),
        killSwitch(clock.newTicker(kKillSwitchInterval)),
        dnsDrift(clock.newTicker(kDNSDriftInterval)),
        dnsResolver(clock.newTimer(kFirstResolverRefresh)) {}

  ~sessionRun() {
    heartbeat.stop();
    verify.stop();
    status.stop();
    failover.stop();
    punch.stop();
    killSwitch.stop();
    dnsDrift.stop();
    dnsResolver.stop();
    if (resubscribe) resubscribe->stop();
  }
  sessionRun(const sessionRun&) = delete;
  sessionRun& operator=(const sessionRun&) = delete;

  const Context& ctx;     // the engine's
  const Context& runCtx;  // ends with this run: its subscription and monitor end with it
  const config::Config& cfg;
  state::AgentState& st;
  const std::shared_ptr<api::Client>& client;
  const std::shared_ptr<wg::Manager>& mgr;
  const security::HTTPClient& authHTTP;
  loopState& ls;

  Ticker heartbeat;
  Ticker verify;
  Ticker status;
  Ticker failover;
  Ticker punch;
  Ticker killSwitch;
  Ticker dnsDrift;
  Timer dnsResolver;
  std::optional<Timer> resubscribe;  // only while the events queue is closed

  std::optional<Chan<api::Event>> events;  // none while closed
  std::optional<Chan<bool>> netChanges;    // none once closed
  Chan<stunRefresh> stunResults{1};
  std::shared_ptr<std::atomic<bool>> netHBInFlight = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stunProbeInFlight = std::make_shared<std::atomic<bool>>(false);
  int64_t statusTickCount = 0;
};

// How old a tick handler's reading of the engine may be for the other handler of the same
// tick to use it: the two tickers fire within milliseconds of each other.
constexpr Duration kTickReadingShared = std::chrono::milliseconds(250);

Result<std::vector<wg::Peer>> peersOfThisTick(wg::Manager& mgr, loopState& ls, TimePoint now) {
  std::optional<std::vector<wg::Peer>> taken = std::exchange(ls.tickPeers, std::nullopt);
  if (taken && now >= ls.tickPeersAt && now - ls.tickPeersAt <= kTickReadingShared) return std::move(*taken);
  auto read = mgr.GetPeers();
  if (read) {
    ls.tickPeers = *read;
    ls.tickPeersAt = now;
  }
  return read;
}

gatewayRollUp rollUpGateways(const std::vector<ipc::PeerInfo>& peers) {
  gatewayRollUp r;
  for (const auto& p : peers) {
    if (p.Status == "connected") {
      ++r.connected;
      ++r.active;
    } else if (p.Status == "connecting") {
      ++r.active;
    } else if (p.Status == "unreachable" || p.Status == "connection_lost") {
      ++r.active;
      ++r.unreachable;
    }
  }
  if (r.active == 0) {
    r.state = "disconnected";
  } else if (r.connected == r.active) {
    r.state = "connected";
  } else if (r.connected > 0) {
    r.state = "partial";
  } else if (r.active == r.unreachable) {
    r.state = "unreachable";
  } else {
    r.state = "connecting";
  }
  return r;
}

// ---- the loop and its restarts ----

Status Runtime::mainLoop(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                         const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                         const security::HTTPClient& authHTTP, loopState& ls) {
  int panicCount = 0;
  Status result = ok();
  for (;;) {
    result = mainLoopInner(ctx, cfg, st, client, mgr, authHTTP, ls);
    if (!result) break;
    ++panicCount;
    if (panicCount > kMaxCaughtFailures) {
      logger->error("main loop exceeded max panic recovery attempts, exiting", {{"attempts", panicCount}});
      result = failf("main loop panicked {} times, giving up", panicCount);
      break;
    }
    const Duration backoff = panicCount * kCaughtFailureBackoffStep;
    logger->warn("main loop recovered from panic, restarting after backoff",
                 {{"attempt", panicCount}, {"backoff", backoff}});
    if (auto waited = clock.sleep(ctx, backoff); !waited) {
      result = waited;
      break;
    }
  }
  teardownSession(ctx, st, client.get(), mgr);
  return result;
}

Status Runtime::mainLoopInner(const Context& ctx, const config::Config& cfg, state::AgentState& st,
                              const std::shared_ptr<api::Client>& client, const std::shared_ptr<wg::Manager>& mgr,
                              const security::HTTPClient& authHTTP, loopState& ls) {
  // Declared before the run's context so that it is destroyed after the context ended: the
  // monitor joins its polling task.
  std::shared_ptr<netmon::Monitor> monitor;
  auto [runCtx, endRun] = withCancel(ctx);
  CancelGuard endRunGuard(endRun);
  sessionRun run(clock, ctx, runCtx, cfg, st, client, mgr, authHTTP, ls);
  noteSessionLoop("start");

  try {
    run.events = subscribeSessionEvents(*client, runCtx);
    if (watchNetworkFn) {
      run.netChanges = watchNetworkFn(runCtx);
    } else {
      monitor = netmon::New(logger, clock);
      run.netChanges = monitor->Watch(runCtx);
    }
    ls.stunProbe = [this, &ls, ctx, inFlight = run.stunProbeInFlight,
                    results = run.stunResults](const std::string& reason) {
      launchSTUNProbe(ctx, ls, inFlight, results, reason);
    };
    // The launcher sends into this run's queue: it goes when the run ends.
    struct launcherGuard {
      loopState& ls;
      ~launcherGuard() { ls.stunProbe = nullptr; }
    } forgetLauncher{ls};

    if (handleHeartbeatTick(ctx, cfg, st, client, mgr, authHTTP, ls)) return fail(ErrAgentRevoked);
    if (recovery_.consumeNetworkChangeWhileStopped()) {
      recovery_.applyNetworkChangeRecovery(ctx, cfg, st, client, mgr, ls, run.netHBInFlight, true);
    }
    return serveSession(run);
  } catch (...) {
    logger->error("main loop panic recovered",
                  {{"panic", describeCaught(std::current_exception())}, {"stack", kStackUnavailable}});
    return ok();
  }
}

// What woke the loop, with the value its queue delivered.
struct sessionWake {
  loopSource fired = loopSource::done;
  std::optional<api::Event> event;
  std::optional<stunRefresh> stun;
  std::optional<bool> slept;
  std::optional<failoverByNameRequest> failoverRequest;
};

Status Runtime::serveSession(sessionRun& run) {
  for (;;) {
    sessionWake wake;
    if (auto waited = waitForSessionSource(run, wake); !waited) return waited;
    noteSessionLoop(kSourceNames[static_cast<size_t>(wake.fired)]);
    if (std::optional<Status> end = serveSessionSource(run, wake)) return *end;
  }
}

Status Runtime::waitForSessionSource(sessionRun& run, sessionWake& wake) {
  loopSource& fired = wake.fired;
  auto tick = [&fired](loopSource s) { return [&fired, s](std::optional<TimePoint>) { fired = s; }; };

  Select sel;
  sel.recv<TimePoint>(run.dnsDrift.c(), tick(loopSource::dnsDrift));
  sel.recv<TimePoint>(run.dnsResolver.c(), tick(loopSource::dnsResolver));
  sel.recv<TimePoint>(run.killSwitch.c(), tick(loopSource::killSwitch));
  sel.recv<TimePoint>(run.verify.c(), tick(loopSource::verify));
  sel.recv<TimePoint>(run.heartbeat.c(), tick(loopSource::heartbeat));
  if (run.events) {
    sel.recv<api::Event>(*run.events, [&](std::optional<api::Event> ev) {
      fired = loopSource::events;
      wake.event = std::move(ev);
    });
  }
  sel.recv<TimePoint>(run.punch.c(), tick(loopSource::punch));
  sel.recv<TimePoint>(run.failover.c(), tick(loopSource::failover));
  sel.recv<TimePoint>(run.status.c(), tick(loopSource::status));
  sel.recv<stunRefresh>(run.stunResults, [&](std::optional<stunRefresh> r) {
    fired = loopSource::stun;
    wake.stun = std::move(r);
  });
  if (run.netChanges) {
    sel.recv<bool>(*run.netChanges, [&](std::optional<bool> v) {
      fired = loopSource::network;
      wake.slept = v;
    });
  }
  if (run.resubscribe) sel.recv<TimePoint>(run.resubscribe->c(), tick(loopSource::resubscribe));
  sel.recv<failoverByNameRequest>(failoverRequests_, [&](std::optional<failoverByNameRequest> r) {
    fired = loopSource::failoverByName;
    wake.failoverRequest = std::move(r);
  });
  sel.done(run.ctx, [&fired] { fired = loopSource::done; });

  if (!sel.poll()) {
    noteSessionLoop("idle");
    if (auto waited = sel.wait(); !waited) return fail(waited.error());
  }
  return ok();
}

std::optional<Status> Runtime::serveSessionSource(sessionRun& run, sessionWake& wake) {
  switch (wake.fired) {
    case loopSource::dnsDrift:
      dnsWatch.checkDrift(run.mgr);
      break;
    case loopSource::dnsResolver:
      dnsWatch.refreshResolverPolicy(run.ctx, *run.client);
      run.dnsResolver.reset(dnsWatch.resolverRefreshDelay());
      break;
    case loopSource::killSwitch:
      killSwitch_.handleKillSwitchMaintenance(run.cfg, run.mgr);
      break;
    case loopSource::verify:
      if (handleVerifyTick(run.ctx, *run.client, run.st, run.cfg, run.authHTTP)) return fail(ErrAgentRevoked);
      break;
    case loopSource::heartbeat:
      if (handleHeartbeatTick(run.ctx, run.cfg, run.st, run.client, run.mgr, run.authHTTP, run.ls)) {
        return fail(ErrAgentRevoked);
      }
      // The hook may keep the function past this session: it gets the token by value, and
      // every heartbeat tick hands it the current one.
      fireConfigAppliedHook(run.st.TenantID, run.st.AgentID, [token = run.st.AccessToken] { return token; });
      break;
    case loopSource::events:
      if (auto handled = serveEventsSource(run, wake.event); !handled) return handled;
      break;
    case loopSource::punch:
      startPunchRun(run.ls);
      break;
    case loopSource::failover:
      pathHealth.handleFailoverCheck(run.mgr, run.ls);
      break;
    case loopSource::status:
      if (auto alive = checkEngineAlive(run.mgr); !alive) return alive;
      sessionStatusTick(run);
      break;
    case loopSource::stun:
      if (wake.stun) {
        if (auto handled = handleSTUNResult(run, *wake.stun); !handled) return handled;
      }
      break;
    case loopSource::network:
      serveNetworkSource(run, wake.slept);
      break;
    case loopSource::resubscribe:
      logger->info("re-subscribing to SSE events");
      run.events = subscribeSessionEvents(*run.client, run.runCtx);
      run.resubscribe.reset();
      break;
    case loopSource::failoverByName:
      if (wake.failoverRequest) serveFailoverByName(run, *wake.failoverRequest);
      break;
    case loopSource::done:
      if (run.resubscribe) run.resubscribe->stop();
      return fail(run.ctx.err().value_or(ErrCanceled));
  }
  return std::nullopt;
}

void Runtime::serveFailoverByName(sessionRun& run, const failoverByNameRequest& req) {
  if (!req.take()) return;
  Status outcome = failoverToGatewayByName(run.mgr, run.ls, req.gatewayID, kRequestedByPipe);
  if (!outcome) logger->warn("failover refused", {{"gateway_id", req.gatewayID}, {"error", outcome.error()}});
  (void)req.answer.trySend(std::move(outcome));
}

Status Runtime::FailoverToGateway(const std::string& gatewayID) {
  failoverByNameRequest req;
  req.gatewayID = gatewayID;
  // Real time: a person waits for this answer, whatever clock the engine runs on.
  auto [ctx, cancel] = withTimeout(Context::background(), failoverTakeLimit_);
  CancelGuard guard(cancel);
  if (auto sent = failoverRequests_.send(ctx, req); !sent) return fail(ErrFailoverNotServed);
  if (auto answer = req.answer.recv(ctx); answer && answer->has_value()) return std::move(**answer);
  if (req.abandon()) return fail(ErrFailoverNotServed);
  // The loop took it in time: the step runs, and what it did is the answer.
  auto [served, stop] = withTimeout(Context::background(), failoverServeLimit_);
  CancelGuard stopGuard(stop);
  if (auto answer = req.answer.recv(served); answer && answer->has_value()) return std::move(**answer);
  return fail(ErrFailoverUnfinished);
}

Status Runtime::serveEventsSource(sessionRun& run, const std::optional<api::Event>& event) {
  if (event) return handleSessionEvent(run, *event);
  logger->warn("SSE event channel closed, will re-subscribe in 30s");
  run.events.reset();
  run.resubscribe.emplace(clock.newTimer(kEventsResubscribeDelay));
  return ok();
}

void Runtime::serveNetworkSource(sessionRun& run, std::optional<bool> slept) {
  if (!slept) {
    run.netChanges.reset();  // the monitor has ended
    return;
  }
  recovery_.applyNetworkChangeRecovery(run.ctx, run.cfg, run.st, run.client, run.mgr, run.ls, run.netHBInFlight,
                                       *slept);
}

void Runtime::noteSessionLoop(std::string_view what) {
  if (sessionLoopObserver) sessionLoopObserver(what);
}

Chan<api::Event> Runtime::subscribeSessionEvents(api::Client& client, const Context& ctx) {
  if (subscribeEventsFn) return subscribeEventsFn(client, ctx);
  return client.SubscribeEvents(ctx, logger);
}

// ---- handlers ----

Status Runtime::handleSessionEvent(sessionRun& run, const api::Event& ev) {
  if (ev.Type == "revoked") {
    logger->info("agent revoked via SSE, stopping");
    const std::string account = state::AccountIDOf(run.st);
    run.st.AccessToken.clear();
    run.st.RefreshToken.clear();
    run.st.AgentID.clear();
    (void)persistAccountState(run.cfg.StateDir, account, run.st, clock);
    board_.markSignInLost("revoked");
    setAuthOK(false);
    return fail(ErrAgentRevoked);
  }
  if (ev.Type == "shutdown") {
    logger->info("control plane requested shutdown via SSE");
  } else if (ev.Type == "auth_expired") {
    logger->warn("SSE auth_expired: token needs refresh");
  } else if (ev.Type == "config_changed") {
    logger->info("SSE config_changed event received", {{"data", ev.Data}});
    (void)handleReloadConfig(run.ctx, run.st, run.cfg, run.client, run.mgr, run.ls);
    if (const Duration delay = dnsWatch.resolverRefreshDelay(); delay < kFirstResolverRefresh) run.dnsResolver.reset(delay);
  } else if (ev.Type == "farway_routing_changed") {
    logger->info("SSE farway_routing_changed event received, re-evaluating egress region");
    fireFarwayRoutingChangedHook(run.ctx, run.client);
  }
  return ok();
}

void Runtime::sessionStatusTick(sessionRun& run) {
  const int64_t count = ++run.statusTickCount;
  if (run.mgr) {
    updateStatus(*run.mgr, run.ls, count);
    // The first configuration is applied before any handshake, so its apply never verifies:
    // the tunnel coming up (seen here or by the heartbeat) is what a calm session verifies
    // against. Only a situation not verified yet takes the apply lock.
    if (verifier.verificationDue()) verifyCachedConfig(run.mgr);
    // Likewise its web proxy finds no connected gateway yet: placed once one is.
    placeAwaitedWebProxy(run.ls);
  }
  if (count % kSTUNProbeEveryTicks == 0 && run.ls.stunProbe) run.ls.stunProbe("periodic");
  restoreFarwayRoutesOffLoop();
  if (recovery_.consumeNetworkChangeWhileStopped()) {
    recovery_.applyNetworkChangeRecovery(run.ctx, run.cfg, run.st, run.client, run.mgr, run.ls, run.netHBInFlight,
                                         true);
  }
  if (run.ls.netChangeAt != TimePoint{}) {
    recovery_.checkPostNetChangeRecovery(run.ctx, run.st, run.cfg, run.client, run.mgr, run.ls);
  }
  if (count % kStaleCheckEveryTicks == 0) {
    recovery_.checkStaleConnection(run.ctx, run.st, run.cfg, run.client, run.mgr, run.ls);
  }
}

Status Runtime::checkEngineAlive(const std::shared_ptr<wg::Manager>& mgr) {
  if (!mgr) return ok();
  // Asking reaps an engine that died: a killed one must not linger as a zombie.
  const std::optional<int> code = mgr->EngineExited();
  if (!code) return ok();
  const std::string name = mgr->InterfaceName();
  logger->error("wireguard engine exited unexpectedly", {{"iface", name}, {"status", static_cast<int64_t>(*code)}});
  // A failed run like any other: the engine retries with its backoff, on a new device.
  return failf("wireguard engine for {} exited with status {}", name, *code);
}

void Runtime::verifyCachedConfig(const std::shared_ptr<wg::Manager>& mgr) {
  // Under the apply lock, like the verification an apply runs: the two never interleave, and
  // the record is the one last applied.
  MutexLock whole(applyMu);
  if (const auto cfg = runRefs.config()) verifier.maybeVerify(logger, mgr, *cfg);
}

void Runtime::restoreFarwayRoutesOffLoop() {
  if (!farwayRestoreHook.get()) return;
  // Most ticks have nothing to restore (no Farway tunnel up): no task for those.
  if (auto wanted = farwayRestoreWanted.get(); wanted && !wanted()) return;
  // A restore still waiting for the Farway controller (which may hold its lock through a
  // whole bring-up) must not hold the loop: this tick leaves the restore to that one.
  bool idle = false;
  if (!farwayRestoreRunning.compare_exchange_strong(idle, true)) return;
  goTracked([this] {
    fireFarwayRestoreHook();
    farwayRestoreRunning.store(false);
  });
}

void Runtime::startPunchRun(const loopState& ls) {
  const std::shared_ptr<punchManager> punch = runRefs.punch();
  if (!punch) return;
  if (ls.allUnreachableSince != TimePoint{}) {
    std::set<std::string> keys;
    for (const auto& p : ls.peerConfigs) keys.insert(p.PublicKey);
    goTracked([punch, keys = std::move(keys)] { punch->PunchUnreachable(keys); });
  } else {
    goTracked([punch] { punch->PunchAll(); });
  }
}

// ---- status roll-up ----

void Runtime::updateStatus(wg::Manager& mgr, loopState& ls, int64_t tickCount) {
  if (!board_.engineRunning()) return;
  const TimePoint now = clock.now();
  auto observed = peersOfThisTick(mgr, ls, now);
  if (!observed) return;
  recovery_.updatePeerTraffic(*observed, ls);

  std::vector<ipc::PeerInfo> peers =
      buildPeerInfoList(ls.peerConfigs, ls.peerGeoCache, *observed, ls.peerConfiguredAt, now);
  const std::shared_ptr<failoverSupervisor> supervisor = runRefs.supervisor();
  // The probes' verdict counts at once: the state and the counts come from the rows shown.
  showGatewaysFailingProbes(peers, supervisor.get());
  const gatewayRollUp roll = rollUpGateways(peers);

  if (roll.connected > 0 && ls.sessionStart == TimePoint{}) {
    ls.sessionStart = now;
    logger->info("session started", {{"time", text::formatRFC3339(now)}});
  } else if (roll.connected == 0) {
    ls.sessionStart = TimePoint{};
  }
  std::string duration;
  int64_t startTime = 0;
  if (ls.sessionStart != TimePoint{}) {
    duration = formatDuration(now - ls.sessionStart);
    startTime = std::chrono::duration_cast<std::chrono::seconds>(ls.sessionStart.time_since_epoch()).count();
  }

  // Named by the heartbeat's rule, from this tick's reading: never a gateway the rows lack.
  // The latency shown beside it is its own, not that of whichever gateway the rows list first;
  // none while no gateway is connected.
  const gatewayView carrier = viewGateway(*observed, supervisor.get(), ls, now);
  const int64_t latency = roll.connected > 0 ? carrierLatency(carrier, supervisor.get()) : 0;
  fillPeerLatency(peers, supervisor.get());
  if (tickCount % kPingEveryTicks == 1) exitRouting_.pingAndMeasureGatewayLatency(logger, ls.peerConfigs);

  const int64_t degraded = dns.degradedSeconds();
  std::optional<ipc::DNSProxyStats> proxyStats = dns.proxyStats();

  board_.publishRollUp({roll.state, roll.connected, std::move(peers), std::move(duration), startTime, latency, degraded,
                        std::move(proxyStats), carrier.gatewayID, carrier.region, carrier.lat, carrier.lon});
}

// ---- STUN ----

void Runtime::launchSTUNProbe(const Context& ctx, loopState& ls, const std::shared_ptr<std::atomic<bool>>& inFlight,
                              const Chan<stunRefresh>& results, const std::string& reason) {
  if (ls.stunServers.empty()) return;
  bool idle = false;
  if (!inFlight->compare_exchange_strong(idle, true)) return;
  std::vector<std::string> servers = ls.stunServers;
  std::string source = ls.egressPin ? ls.egressPin->SourceFor(servers.front()) : std::string();
  const uint64_t generation = ls.stunGeneration;
  const int localPort = ls.stunLocalPort;
  goTracked([log = logger, discover = discoverPublicEndpoint, ctx, inFlight, results, reason,
             servers = std::move(servers), source = std::move(source), generation, localPort] {
    stunRefresh r;
    r.generation = generation;
    if (auto found = discover(servers, localPort, source); !found) {
      log->debug("STUN re-discovery failed",
                 {{"reason", reason}, {"servers", text::listText(servers)}, {"error", found.error()}});
      r.err = found.error();
    } else if (auto candidate = ParseEndpointToCandidate(found->endpoint); !candidate) {
      r.err = candidate.error();
    } else {
      r.endpoint = found->endpoint;
      r.candidate = *candidate;
      if (auto natType = DetectNATType(*found, localPort, source)) r.natType = *natType;
    }
    inFlight->store(false);
    (void)results.send(ctx, std::move(r));
  });
}

Status Runtime::handleSTUNResult(sessionRun& run, const stunRefresh& result) {
  loopState& ls = run.ls;
  if (result.generation != ls.stunGeneration) {
    if (ls.stunProbe) ls.stunProbe("discarded previous network result");
    return ok();
  }
  if (result.err) return ok();
  const endpointDecision decision = applySTUNRefresh(ls, clock.now(), result);
  logEndpointFlap(decision, ls.publicEndpoint());
  if (!decision.Accepted) return ok();
  setPublicIPFromEndpoint(result.endpoint);
  logger->info("public endpoint changed, notifying control plane",
               {{"endpoint", result.endpoint}, {"nat_type", ls.natType}});
  reapplyCachedConfig(run.mgr, "public endpoint changed");
  dnsWatch.checkDrift(run.mgr);
  if (handleHeartbeatTick(run.ctx, run.cfg, run.st, run.client, run.mgr, run.authHTTP, ls)) {
    return fail(ErrAgentRevoked);
  }
  return ok();
}

// ---- identity check ----

bool Runtime::handleVerifyTick(const Context& ctx, api::Client& client, state::AgentState& st,
                               const config::Config& cfg, const security::HTTPClient& authHTTP) {
  Result<api::AgentIdentityResponse> identity = [&] {
    auto [ictx, cancel] = withTimeout(ctx, kIdentityCheckTimeout);
    CancelGuard guard(cancel);
    return client.FetchAgentIdentity(ictx);
  }();
  if (identity) {
    setAuthOK(true);
    noteControlPlaneAnswered();
    return false;
  }
  if (!isUnauthorizedIdentityError(identity.error())) return false;

  if (!st.RefreshToken.empty()) {
    logger->info("identity check failed with auth error, attempting token refresh");
    auto refreshed = auth::RefreshDeviceAuth(cfg.ControlPlane.URL, st.RefreshToken, authHTTP);
    if (refreshed && !refreshed->AuthToken.empty()) {
      (void)adoptRefreshedTokens(cfg.StateDir, st, *refreshed, &client, clock);
      logger->info("token refreshed after auth error on verify tick");
      setAuthOK(true);
      return false;
    }
    // An answer without an access token is no rejection: the next identity tick tries again.
    const bool permanent = !refreshed && isPermanentRefreshError(refreshed.error());
    const Error err = refreshed ? Error("refresh answer carries no access token") : refreshed.error();
    if (!permanent) {
      logger->warn("token refresh failed transiently on verify tick, will retry", {{"error", err}});
      setAuthOK(false);
      board_.setLastError("unauthorized");
      return false;
    }
    logger->warn("token refresh permanently rejected on verify tick", {{"error", err}});
  }

  logger->info("identity unauthorized (periodic); login required");
  clearPersistedSessionState(cfg.StateDir, &st);
  noteSignInLost("login_required");
  return true;
}

// ---- teardown ----

void Runtime::teardownSession(const Context& ctx, const state::AgentState& st, api::Client* client,
                              const std::shared_ptr<wg::Manager>& mgr) {
  logger->info("mainLoop exiting, cleaning up WireGuard, DNS, and kill switch");
  if (st.Ephemeral && ctx.isDone() && client != nullptr) {
    logger->info("ephemeral agent deregistering on shutdown", {{"agent_id", st.AgentID}});
    // The engine context has ended: the deregistration gets a context of its own.
    auto [dctx, cancel] = withTimeout(Context::background(), kDeregisterTimeout);
    CancelGuard guard(cancel);
    if (auto done = client->Deregister(dctx); !done) {
      logger->warn("failed to deregister ephemeral agent", {{"error", done.error()}});
    } else {
      logger->info("ephemeral agent deregistered successfully");
    }
  }
  dns.clearAppliedDNSOnTeardown();
  webProxy.revertOnTeardown();
  // A kill switch the device policy enforces stays raised across reconnects.
  killSwitch_.lowerKillSwitchUnlessEnforced("disabling kill switch on mainLoop exit");
  if (!mgr) return;
  (void)mgr->Close();
  runRefs.forgetManager(mgr);
}

}  // namespace torvane::daemon
