#include "internal/farway/watchdog.hpp"

#include <cmath>

#include "internal/farway/prober.hpp"

namespace torvane::farway {

namespace {

WatchdogConfig withDefaults(WatchdogConfig c) {
  if (c.ProbeInterval == Duration::zero()) c.ProbeInterval = DefaultProbeInterval;
  if (c.RTTThresholdMillis == 0) c.RTTThresholdMillis = DefaultRTTThresholdMillis;
  if (c.LossThreshold == 0) c.LossThreshold = DefaultLossThreshold;
  if (c.ConsecutiveBreaches == 0) c.ConsecutiveBreaches = DefaultConsecutiveBreaches;
  if (c.LockoutAfterSwitch == Duration::zero()) c.LockoutAfterSwitch = DefaultLockoutAfterSwitch;
  if (c.EWMAAlpha == 0) c.EWMAAlpha = DefaultEWMAAlpha;
  return c;
}

}  // namespace

Watchdog::Watchdog(std::shared_ptr<Prober> prober, SwitchHandler handler, WatchdogConfig cfg)
    : cfg_(withDefaults(cfg)),
      clock_(cfg.clock ? *cfg.clock : systemClock()),
      prober_(std::move(prober)),
      handler_(std::move(handler)) {}

Watchdog::~Watchdog() { handlers_.wait(); }

Result<std::unique_ptr<Watchdog>> Watchdog::New(std::shared_ptr<Prober> prober, SwitchHandler handler,
                                                WatchdogConfig cfg) {
  if (!prober) return fail(ErrNoProber);
  return std::make_unique<Watchdog>(std::move(prober), std::move(handler), cfg);
}

void Watchdog::Run(const Context& ctx) {
  probeOnce(ctx);
  Ticker ticker = clock_.newTicker(cfg_.ProbeInterval);
  while (!ctx.isDone()) {
    bool tick = false;
    auto fired = Select()
                     .recv<TimePoint>(ticker.c(), [&](std::optional<TimePoint> t) { tick = t.has_value(); })
                     .done(ctx, [] {})
                     .wait();
    if (!fired || !tick || ctx.isDone()) break;
    probeOnce(ctx);
  }
  ticker.stop();
}

void Watchdog::probeOnce(const Context& ctx) {
  auto [probeCtx, cancel] = withTimeout(ctx, cfg_.ProbeInterval, clock_);
  CancelGuard guard(cancel);
  ProbeResult r = prober_->Probe(probeCtx);
  // A prober not yet aimed at the point of presence measured nothing: counting that as loss
  // would seed the smoothed loss at 1 and move a healthy egress before its first real probe.
  if (r.Err && r.Err->is(ErrTargetRequired)) return;
  intake(r);
}

void Watchdog::intake(const ProbeResult& r) {
  std::optional<SwitchSignal> signal;
  {
    MutexLock l(mu_);
    totalProbes_++;
    lastResultAt_ = r.At != TimePoint{} ? r.At : clock_.now();
    const double lossSample = r.Err ? 1.0 : r.Loss;
    const double rttSample = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(r.RTT).count());
    if (!seeded_) {
      rttSmoothedMillis_ = rttSample;
      lossSmoothed_ = lossSample;
      seeded_ = true;
    } else {
      rttSmoothedMillis_ = rttSmoothedMillis_ * (1 - cfg_.EWMAAlpha) + rttSample * cfg_.EWMAAlpha;
      lossSmoothed_ = lossSmoothed_ * (1 - cfg_.EWMAAlpha) + lossSample * cfg_.EWMAAlpha;
    }
    const auto rttWhole = static_cast<int64_t>(std::trunc(rttSmoothedMillis_));
    const bool lossBreach = lossSmoothed_ > cfg_.LossThreshold;
    if (rttWhole > cfg_.RTTThresholdMillis || lossBreach) {
      consecutiveBreaches_++;
      totalBreaches_++;
    } else {
      consecutiveBreaches_ = 0;
    }
    if (consecutiveBreaches_ >= cfg_.ConsecutiveBreaches) {
      const TimePoint now = clock_.now();
      // Breaches during the lockout keep counting, so the first one after it signals at once.
      if (!lastSwitchAt_ || now - *lastSwitchAt_ >= cfg_.LockoutAfterSwitch) {
        SwitchSignal s;
        s.At = now;
        s.RTTSmoothed = std::chrono::milliseconds(rttWhole);
        s.LossSmoothed = lossSmoothed_;
        s.Trigger = lossBreach ? "loss_breach" : "rtt_breach";
        s.Reason = lossBreach ? "smoothed packet loss above threshold" : "smoothed RTT above threshold";
        lastSwitchAt_ = now;
        consecutiveBreaches_ = 0;
        signal = std::move(s);
      }
    }
  }
  if (signal && handler_) {
    // The handler may wait long for the coordinator; the probes go on meanwhile.
    handlers_.go([h = handler_, s = *signal] { h(Context::background(), s); });
  }
}

WatchdogStats Watchdog::Stats() const {
  MutexLock l(mu_);
  WatchdogStats s;
  s.TotalProbes = totalProbes_;
  s.TotalBreaches = totalBreaches_;
  s.ConsecutiveBreaches = consecutiveBreaches_;
  s.RTTSmoothed = std::chrono::milliseconds(static_cast<int64_t>(std::trunc(rttSmoothedMillis_)));
  s.LossSmoothed = lossSmoothed_;
  s.LastResultAt = lastResultAt_;
  s.LastSwitchAt = lastSwitchAt_.value_or(TimePoint{});
  return s;
}

}  // namespace torvane::farway
