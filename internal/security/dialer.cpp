#include "internal/security/dialer.hpp"

#include "internal/base/text.hpp"

namespace torvane::security {

dnsStore& processDNSStore() {
  static dnsStore store;
  return store;
}

dnsCache newProcessDNSCache(log::LoggerPtr logger) {
  return dnsCache(&processDNSStore(), logger ? std::move(logger) : log::Discard());
}

void dnsStore::put(const std::string& host, std::vector<std::string> addrs) {
  if (addrs.empty()) return;
  WriterLock lk(mu_);
  entries_[host] = dnsCacheEntry{std::move(addrs)};
}

std::pair<std::vector<std::string>, bool> dnsStore::get(const std::string& host) const {
  ReaderLock lk(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end() || it->second.addrs.empty()) return {{}, false};
  return {it->second.addrs, true};
}

void dnsCache::put(const std::string& host, std::vector<std::string> addrs) const {
  store_->put(host, std::move(addrs));
}

std::pair<std::vector<std::string>, bool> dnsCache::get(const std::string& host) const { return store_->get(host); }

Duration primaryDialBudgetFor(const Context& ctx) {
  auto deadline = ctx.deadline();
  if (!deadline) return primaryDialBudget;
  Duration half = systemClock().until(*deadline) / 2;
  return std::min(half, primaryDialBudget);
}

std::pair<Context, CancelFunc> primaryDialContext(const Context& ctx) {
  return withTimeout(ctx, primaryDialBudgetFor(ctx));
}

bool isLoopbackPeer(const std::string& addr) {
  std::string host = addr;
  if (auto hp = platform::splitHostPort(addr)) host = hp->first;
  auto ip = platform::parseIP(host);
  return ip && (ip->loopback || ip->unspecified);
}

std::vector<std::string> publicResolvers() {
  // Two operators, so that one service's outage or filtering does not take both.
  return {"1.1.1.1:53", "8.8.8.8:53"};
}

Result<platform::TcpConn> dnsCache::dialFallbacks(const Context& ctx, const DialFunc& base, const std::string& port,
                                                  const std::vector<std::string>& addrs) const {
  for (const auto& ip : addrs) {
    if (ctx.isDone()) break;
    // Each try is bounded by the caller's context as well, so that a stop is never held up.
    auto [fctx, cancel] = withTimeout(ctx, kFallbackDialTimeout);
    CancelGuard guard(cancel);
    auto conn = base(fctx, "tcp", platform::joinHostPort(ip, port));
    if (conn) return conn;
  }
  return fail("no fallback address answered");
}

DialFunc dnsCache::dialContext(DialFunc base) const {
  dnsCache self = *this;
  return [self, base = std::move(base)](const Context& ctx, const std::string& network,
                                        const std::string& addr) -> Result<platform::TcpConn> {
    auto hp = platform::splitHostPort(addr);
    if (!hp) return base(ctx, network, addr);
    const std::string host = hp->first;
    const std::string port = hp->second;
    if (platform::parseIP(host)) return base(ctx, network, addr);

    std::optional<Error> dialErr;
    {
      auto [pctx, cancel] = primaryDialContext(ctx);
      CancelGuard guard(cancel);
      auto conn = base(pctx, network, addr);
      if (conn) {
        const std::string remote = conn->remoteAddr();
        if (isLoopbackPeerHook(remote)) {
          conn->close();
          self.logger_->info("rejecting local control-plane resolution", {{"host", host}, {"remote", remote}});
          dialErr = Error(fmt::format("hostname {} resolved to local address {}", text::quote(host), remote));
        } else {
          self.put(host, {conn->remoteIP()});
          return conn;
        }
      } else {
        dialErr = conn.error();
      }
    }

    if (auto [cached, found] = self.get(host); found) {
      self.logger_->info("primary dial failed, trying cached IPs",
                         {{"host", host}, {"cached_ips", text::listText(cached)}, {"original_error", *dialErr}});
      if (auto conn = self.dialFallbacks(ctx, base, port, cached)) return conn;
    }
    if (!ctx.isDone()) {
      if (auto ips = self.resolveBypass(ctx, host); !ips.empty()) {
        self.logger_->info("trying bypass-resolved IPs", {{"host", host}, {"ips", text::listText(ips)}});
        if (auto conn = self.dialFallbacks(ctx, base, port, ips)) return conn;
      }
    }
    return fail(*dialErr);
  };
}

std::vector<std::string> dnsCache::resolveBypass(const Context& ctx, const std::string& host) const {
  for (const auto& resolver : publicResolversHook()) {
    if (ctx.isDone()) break;
    Duration budget = kBypassLookupTimeout;
    if (auto dl = ctx.deadline()) budget = std::min(budget, systemClock().until(*dl));
    if (budget <= Duration::zero()) break;
    auto addrs = lookupViaResolver(resolver, host, budget);
    if (addrs.empty()) continue;
    logger_->info("DNS bypass resolved via public resolver",
                  {{"host", host}, {"resolved", text::listText(addrs)}, {"resolver", resolver}});
    put(host, addrs);
    return addrs;
  }
  return {};
}

}  // namespace torvane::security
