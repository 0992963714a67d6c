#include "internal/dns/proxy_diag.hpp"

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/dns/proxy_sizing.hpp"
#include "internal/platform/sockets.hpp"

#include <ldns/ldns.h>

namespace torvane::dns {

std::string_view outcomeText(attemptOutcome o) {
  switch (o) {
    case attemptOutcome::ok: return "ok";
    case attemptOutcome::timeout: return "timeout";
    case attemptOutcome::netError: return "net_error";
    case attemptOutcome::servfail: return "servfail";
    case attemptOutcome::refused: return "refused";
    case attemptOutcome::unusable: return "unusable";
  }
  return "net_error";
}

Duration roundMs(Duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return std::chrono::duration_cast<Duration>(ms);
}

std::string attemptRecord::String() const {
  return fmt::format("{}={}/{}", upstream, outcomeText(outcome), text::formatDuration(roundMs(elapsed)));
}

std::string summarizeAttempts(const std::vector<attemptRecord>& attempts) {
  std::string out;
  for (const auto& a : attempts) {
    if (!out.empty()) out += ' ';
    out += a.String();
  }
  return out;
}

attemptOutcome classifyAttempt(const ldns_struct_pkt* reply, const Error* err) {
  if (err != nullptr) {
    if (err->is(errUnusableAnswer)) return attemptOutcome::unusable;
    if (err->is(ErrDeadlineExceeded) || err->is(platform::ErrNetTimeout)) return attemptOutcome::timeout;
    return attemptOutcome::netError;
  }
  if (reply == nullptr) return attemptOutcome::netError;
  switch (ldns_pkt_get_rcode(reply)) {
    case LDNS_RCODE_SERVFAIL: return attemptOutcome::servfail;
    case LDNS_RCODE_REFUSED: return attemptOutcome::refused;
    default: return attemptOutcome::ok;
  }
}

void recordAttempt(proxyCounters& c, std::string_view, attemptOutcome outcome, Duration elapsed) {
  c.attempts.fetch_add(1, std::memory_order_relaxed);
  switch (outcome) {
    case attemptOutcome::ok: break;
    case attemptOutcome::timeout: c.timeouts.fetch_add(1, std::memory_order_relaxed); break;
    case attemptOutcome::netError: c.netErrors.fetch_add(1, std::memory_order_relaxed); break;
    case attemptOutcome::servfail: c.servfails.fetch_add(1, std::memory_order_relaxed); break;
    case attemptOutcome::refused: c.refused.fetch_add(1, std::memory_order_relaxed); break;
    case attemptOutcome::unusable: c.unusable.fetch_add(1, std::memory_order_relaxed); break;
  }
  using namespace std::chrono_literals;
  std::atomic<uint64_t>* bucket = &c.gt2500;
  if (elapsed <= 100ms) bucket = &c.le100;
  else if (elapsed <= 500ms) bucket = &c.le500;
  else if (elapsed <= 1s) bucket = &c.le1s;
  else if (elapsed <= 2500ms) bucket = &c.le2500;
  bucket->fetch_add(1, std::memory_order_relaxed);
}

episodeTracker::Noted episodeTracker::note(const std::string& key, TimePoint now, Duration cost) {
  MutexLock lock(mu_);
  auto it = windows_.find(key);
  if (it != windows_.end() && now - it->second.start < window_) {
    auto& w = it->second;
    w.suppressed++;
    w.total++;
    w.last = now;
    w.worst = std::max(w.worst, cost);
    return {};
  }
  Noted out;
  out.log = true;
  if (it != windows_.end() && it->second.suppressed > 0) {
    const auto& w = it->second;
    out.previous = episodeSummary{w.last - w.start, w.total, w.suppressed, w.worst};
  }
  windows_[key] = logWindow{now, now, 0, 1, cost};
  open_.store(true, std::memory_order_release);
  return out;
}

std::optional<episodeSummary> episodeTracker::close(const std::string& key, TimePoint now) {
  if (!open_.load(std::memory_order_acquire)) return std::nullopt;
  MutexLock lock(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return std::nullopt;
  const auto& w = it->second;
  episodeSummary s{now - w.start, w.total, w.suppressed, w.worst};
  windows_.erase(it);
  if (windows_.empty()) open_.store(false, std::memory_order_release);
  return s;
}

}  // namespace torvane::dns
