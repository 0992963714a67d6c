#include "internal/nat/punch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/nat/udp.hpp"

namespace torvane::nat {

int PunchSummary::SuccessCount() const {
  return static_cast<int>(std::count_if(Results.begin(), Results.end(), [](const PunchResult& r) { return r.Success; }));
}
int PunchSummary::FailureCount() const { return static_cast<int>(Results.size()) - SuccessCount(); }

bool isAddrFamilyUnsupported(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    std::string lower = e->message();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("address family not supported") != std::string::npos) return true;
  }
  return false;
}

Result<PunchSummary> PunchHole(const log::LoggerPtr& logger, const UDPSendFunc& sender,
                               const std::vector<api::Candidate>& candidates, PunchSummary* partial, Clock& clock) {
  PunchSummary summary;
  auto done = [&](Result<PunchSummary> r) {
    if (partial) *partial = summary;
    return r;
  };
  if (candidates.empty()) return done(fail("no candidates provided for hole punching"));
  if (!sender) return done(fail("no UDP sender provided for hole punching"));

  for (const auto& c : candidates) {
    if (c.Proto != "udp") continue;
    auto ip = platform::Addr::parse(c.IP);
    if (!ip) {
      logger->warn("invalid candidate IP", {{"ip", c.IP}});
      continue;
    }
    // IPv6 candidates get brackets: the engine and the fallback only parse them that way.
    const std::string target = platform::joinHostPort(ip->str(), std::to_string(c.Port));
    PunchResult result{c, kPunchesPerCandidate, false, ""};
    logger->info("punching NAT hole to candidate", {{"target", target}});
    int sent = 0;
    for (int attempt = 1; attempt <= kPunchesPerCandidate; ++attempt) {
      const std::vector<uint8_t> datagram(kPunchPayload.begin(), kPunchPayload.end());
      if (auto st = sender(datagram, target); st) {
        result.Success = true;
        ++sent;
      } else {
        result.Error = st.error().message();
        logger->warn("failed to send punch packet", {{"target", target}, {"attempt", attempt}, {"error", st.error()}});
        if (IsClosedConnErr(st.error())) {
          result.Attempts = attempt;
          summary.Results.push_back(result);
          return done(fail(wrap("punch socket closed", st.error())));
        }
      }
      (void)clock.sleep(Context::background(), kPunchPause);
    }
    logger->info("sent punch packets to candidate",
                 {{"target", target}, {"sent", sent}, {"failed", kPunchesPerCandidate - sent}});
    summary.Results.push_back(result);
  }
  if (summary.SuccessCount() == 0) return done(fail("all hole-punch attempts failed"));
  return done(summary);
}

punchManager::punchManager(log::LoggerPtr logger, std::shared_ptr<punchEngine> engine, Clock& clock)
    : logger_(logger ? std::move(logger) : log::Discard()), clock_(clock), engine_(std::move(engine)) {}

void punchManager::UpdatePeers(std::vector<api::PeerConfig> peers) {
  MutexLock lock(mu_);
  peers_ = std::move(peers);
}

void punchManager::SetManager(std::shared_ptr<punchEngine> engine) {
  MutexLock lock(mu_);
  if (engine == engine_) return;
  engine_ = std::move(engine);
  fallbackConn_.reset();
  fallbackPort_ = 0;
}

void punchManager::ResetSession() {
  MutexLock lock(mu_);
  engine_.reset();
  peers_.clear();
  stats_.clear();
  fallbackConn_.reset();
  fallbackPort_ = 0;
}

std::vector<api::PunchStat> punchManager::CollectAndResetStats() {
  MutexLock lock(mu_);
  std::vector<api::PunchStat> out;
  out.reserve(stats_.size());
  for (auto& [key, stat] : stats_) out.push_back(std::move(stat));
  stats_.clear();
  return out;
}

int punchManager::fallbackPort() {
  MutexLock lock(mu_);
  return fallbackPort_;
}

void punchManager::PunchAll() { run(nullptr); }
void punchManager::PunchUnreachable(const std::set<std::string>& unreachableKeys) { run(&unreachableKeys); }

void punchManager::run(const std::set<std::string>* only) {
  std::vector<api::PeerConfig> peers;
  std::shared_ptr<punchEngine> engine;
  {
    MutexLock lock(mu_);
    peers = peers_;
    engine = engine_;
  }
  if (!engine) {
    logger_->warn("punch: no WireGuard manager available");
    return;
  }
  // The run keeps the engine it started with, even if the session attaches another.
  UDPSendFunc sender = [this, engine](std::span<const uint8_t> payload, const std::string& target) -> Status {
    auto st = engine->SendRawUDP(payload, target);
    if (!st && isAddrFamilyUnsupported(st.error())) return sendViaFallbackUDP(*engine, payload, target);
    return st;
  };
  const bool again = only != nullptr;
  for (const auto& gw : peers) {
    if (gw.Candidates.empty()) continue;
    if (only && !only->contains(gw.PublicKey)) continue;
    if (again) logger_->info("re-punching unreachable gateway", {{"gateway", gw.ID}});
    PunchSummary summary;
    auto r = PunchHole(logger_, sender, gw.Candidates, &summary, clock_);
    recordStats(gw.PublicKey, summary);
    if (!r) {
      if (IsClosedConnErr(r.error())) {
        logger_->warn(again ? "re-punch run aborted: socket closed" : "punch run aborted: socket closed",
                      {{"gateway", gw.ID}});
        return;
      }
      if (again) {
        logger_->warn("re-punch failed", {{"gateway", gw.ID}, {"error", r.error()}});
      } else {
        logger_->warn("punch failed", {{"gateway", gw.ID}, {"error", r.error()}});
      }
      continue;
    }
    if (!again) {
      logger_->info("punch packets sent", {{"gateway", gw.ID},
                                           {"candidates_sent", r->SuccessCount()},
                                           {"candidates_failed", r->FailureCount()}});
    }
  }
}

void punchManager::recordStats(const std::string& pubkey, const PunchSummary& summary) {
  MutexLock lock(mu_);
  auto [it, fresh] = stats_.try_emplace(pubkey);
  api::PunchStat& stat = it->second;
  if (fresh) stat.PeerPublicKey = pubkey;
  for (const auto& r : summary.Results) {
    stat.Candidates.push_back({r.Candidate.IP, r.Candidate.Port, r.Candidate.Proto, r.Attempts, r.Success, r.Error});
    (r.Success ? stat.Successes : stat.Failures) += 1;
  }
}

Status punchManager::sendViaFallbackUDP(const punchEngine& engine, std::span<const uint8_t> payload,
                                        const std::string& target) {
  const int port = engine.ListenPort();
  if (port <= 0) return fail("no wireguard listen port for punch fallback");
  MutexLock lock(mu_);
  if (fallbackConn_ && fallbackPort_ == port) return SendUDP(*fallbackConn_, payload, target);
  fallbackConn_.reset();
  fallbackPort_ = 0;
  auto conn = ListenUDPWithReuse(port);
  if (!conn) return fail(conn.error());
  fallbackConn_.emplace(std::move(*conn));
  fallbackPort_ = port;
  return SendUDP(*fallbackConn_, payload, target);
}

}  // namespace torvane::nat
