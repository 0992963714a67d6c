#include "internal/farway/prober.hpp"

#include "internal/platform/cpnet.hpp"
#include "internal/security/transport.hpp"

namespace torvane::farway {

Status dialAndClose(const Context& ctx, const std::string& target, Duration timeout) {
  auto conn = security::dialTCP(ctx, target, timeout);
  if (!conn) return fail(conn.error());
  conn->close();
  return ok();
}

TCPConnect::TCPConnect(std::string target, Duration dialTimeout, int lossWindow)
    : dialTimeout_(dialTimeout > Duration::zero() ? dialTimeout : kDefaultDialTimeout),
      lossWindow_(lossWindow > 0 ? static_cast<size_t>(lossWindow) : kDefaultLossWindow),
      target_(std::move(target)) {}

ProbeResult TCPConnect::Probe(const Context& ctx) {
  ProbeResult r;
  r.At = systemClock().now();
  std::string target;
  {
    MutexLock l(mu_);
    target = target_;
  }
  if (target.empty()) {
    r.Err = ErrTargetRequired;
    return r;
  }
  const auto start = std::chrono::steady_clock::now();
  auto st = tcpDialHook(ctx, target, dialTimeout_);
  const auto took = std::chrono::steady_clock::now() - start;
  probes_++;
  MutexLock l(mu_);
  if (!st) {
    failures_++;
    r.Err = st.error();
    r.Loss = recordLocked(false);
    return r;
  }
  r.RTT = std::chrono::duration_cast<Duration>(took);
  r.Loss = recordLocked(true);
  return r;
}

double TCPConnect::recordLocked(bool ok) {
  window_.push_back(ok);
  while (window_.size() > lossWindow_) window_.pop_front();
  return lossLocked();
}

double TCPConnect::lossLocked() const {
  if (window_.empty()) return 0;
  size_t failed = 0;
  for (bool ok : window_) failed += ok ? 0 : 1;
  return static_cast<double>(failed) / static_cast<double>(window_.size());
}

void TCPConnect::SetTarget(const std::string& target) {
  if (target.empty()) return;
  MutexLock l(mu_);
  target_ = target;
  window_.clear();
}

ProberStats TCPConnect::Stats() const {
  MutexLock l(mu_);
  return ProberStats{probes_.load(), failures_.load(), lossLocked()};
}

}  // namespace torvane::farway
