#include "internal/platform/ifdns.hpp"

#include <fmt/format.h>

namespace torvane::platform::ifdns {
namespace {

Error notOffered(std::string_view what) { return Error(fmt::format("{}: {}", what, ErrNotOffered.message()), ErrNotOffered); }

}  // namespace

Result<uint64_t> luidOf(uint32_t ifindex) { return uint64_t{ifindex}; }

Status setServers(uint64_t /*luid*/, Family /*family*/, const std::vector<std::string>& /*servers*/) {
  return fail(notOffered("per-interface name servers"));
}

Status setMetric(uint64_t /*luid*/, Family /*family*/, uint32_t /*metric*/) {
  return fail(notOffered("interface metric for name queries"));
}

Status flushResolverCache() { return fail(notOffered("system resolver cache")); }

}  // namespace torvane::platform::ifdns
