#include "internal/nat/resolve.hpp"

#include <charconv>

#include "internal/base/context.hpp"
#include "internal/platform/cpnet.hpp"

namespace torvane::nat {

Result<std::vector<std::string>> lookupHost(const std::string& host) {
  return platform::lookupHost(Context::background(), host);
}

Result<platform::Addr> firstIPv4Of(const std::string& host) {
  auto addrs = lookupHostHook(host);
  if (!addrs) return fail(addrs.error());
  for (const auto& text : *addrs) {
    if (auto a = platform::Addr::parse(text); a && a->unmap().is4()) return a->unmap();
  }
  return failf("lookup {}: no IPv4 address", host);
}

Result<platform::AddrPort> resolveIPv4(const std::string& hostport) {
  auto hp = platform::splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || ptr != hp->second.data() + hp->second.size()) return failf("invalid port {}", hp->second);
  if (auto a = platform::Addr::parse(hp->first)) {
    if (!a->unmap().is4()) return failf("{}: not an IPv4 address", hp->first);
    return platform::AddrPort{a->unmap(), port};
  }
  auto a = firstIPv4Of(hp->first);
  if (!a) return fail(a.error());
  return platform::AddrPort{*a, port};
}

}  // namespace torvane::nat
