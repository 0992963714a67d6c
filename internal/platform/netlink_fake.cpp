#include "internal/platform/netlink_fake.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace torvane::platform::netlink {
namespace {

bool familyMatches(const Prefix& p, Family f) {
  return f == Family::any || (f == Family::v4 && p.addr().is4()) || (f == Family::v6 && p.addr().is6());
}

Error notFound(std::string_view what) { return Error(fmt::format("{}: no such process", what), ErrNotFound); }

}  // namespace

uint32_t FakeNetlink::addInterface(const std::string& name) {
  MutexLock lock(mu_);
  uint32_t idx = nextIndex_++;
  ifaces_[idx] = Iface{.name = name, .addresses = {}};
  return idx;
}

void FakeNetlink::removeInterface(const std::string& name) {
  MutexLock lock(mu_);
  for (auto it = ifaces_.begin(); it != ifaces_.end(); ++it) {
    if (it->second.name == name) {
      uint32_t idx = it->first;
      ifaces_.erase(it);
      std::erase_if(routes_, [&](const Route& r) { return r.ifindex == idx; });
      return;
    }
  }
}

Ops FakeNetlink::ops() {
  Ops o;
  o.interfaceIndex = [this](const std::string& name) -> Result<uint32_t> {
    MutexLock lock(mu_);
    for (const auto& [idx, ifc] : ifaces_) {
      if (ifc.name == name) return idx;
    }
    return fail(Error(fmt::format("no such network interface {}", name), ErrNotFound));
  };
  o.interfaceName = [this](uint32_t ifindex) -> Result<std::string> {
    MutexLock lock(mu_);
    auto it = ifaces_.find(ifindex);
    if (it == ifaces_.end()) return fail(Error(fmt::format("no network interface with index {}", ifindex), ErrNotFound));
    return it->second.name;
  };
  o.flushAddresses = [this](uint32_t ifindex, Family f) -> Status {
    MutexLock lock(mu_);
    auto it = ifaces_.find(ifindex);
    if (it == ifaces_.end()) return fail(Error("flush addresses: no such device", ErrNotFound));
    std::erase_if(it->second.addresses, [&](const Prefix& p) { return familyMatches(p, f); });
    return ok();
  };
  o.addAddress = [this](uint32_t ifindex, const Prefix& p) -> Status {
    MutexLock lock(mu_);
    auto it = ifaces_.find(ifindex);
    if (it == ifaces_.end()) return fail(Error("add address: no such device", ErrNotFound));
    if (std::ranges::find(it->second.addresses, p) != it->second.addresses.end()) {
      return fail(Error(fmt::format("add address {}: file exists", p.str()), ErrExists));
    }
    it->second.addresses.push_back(p);
    return ok();
  };
  o.setMtu = [this](uint32_t ifindex, uint32_t mtu) -> Status {
    MutexLock lock(mu_);
    auto it = ifaces_.find(ifindex);
    if (it == ifaces_.end()) return fail(Error("set mtu: no such device", ErrNotFound));
    it->second.mtu = mtu;
    return ok();
  };
  o.setLinkUp = [this](uint32_t ifindex) -> Status {
    MutexLock lock(mu_);
    auto it = ifaces_.find(ifindex);
    if (it == ifaces_.end()) return fail(Error("set link up: no such device", ErrNotFound));
    it->second.up = true;
    return ok();
  };
  o.routes = [this](Family f) -> Result<std::vector<Route>> {
    MutexLock lock(mu_);
    ++routeReads_;
    if (readFailure_) {
      Error e = *readFailure_;
      readFailure_.reset();
      return fail(e);
    }
    std::vector<Route> out;
    for (const auto& r : routes_) {
      if (familyMatches(r.dst, f)) out.push_back(r);
    }
    return out;
  };
  o.addRoute = [this](const Route& r0) -> Status {
    Route r = r0;
    r.dst = r.dst.masked();
    MutexLock lock(mu_);
    if (auto it = addFailures_.find(r.dst.str()); it != addFailures_.end()) return fail(it->second);
    if (!ifaces_.contains(r.ifindex)) return fail(Error(fmt::format("add route {}: no such device", r.dst.str())));
    for (const auto& e : routes_) {
      if (e.dst == r.dst && e.ifindex == r.ifindex && e.gateway == r.gateway && e.metric == r.metric) {
        return fail(Error(fmt::format("add route {}: file exists", r.dst.str()), ErrExists));
      }
    }
    routes_.push_back(r);
    return ok();
  };
  o.deleteRoute = [this](const Route& r) -> Status {
    Prefix dst = r.dst.masked();
    MutexLock lock(mu_);
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (it->dst == dst && (r.ifindex == 0 || it->ifindex == r.ifindex) &&
          (!r.gateway.valid() || it->gateway == r.gateway) && (r.metric == 0 || it->metric == r.metric)) {
        routes_.erase(it);
        return ok();
      }
    }
    return fail(notFound(fmt::format("delete route {}", dst.str())));
  };
  return o;
}

void FakeNetlink::addSystemRoute(const Route& r) {
  MutexLock lock(mu_);
  routes_.push_back(r);
}

std::vector<Route> FakeNetlink::routes() const {
  MutexLock lock(mu_);
  return routes_;
}

bool FakeNetlink::hasRoute(const std::string& dst, uint32_t ifindex, const std::string& gw) const {
  MutexLock lock(mu_);
  for (const auto& r : routes_) {
    if (r.dst.str() == dst && r.ifindex == ifindex && (gw.empty() || (r.gateway.valid() && r.gateway.str() == gw))) {
      return true;
    }
  }
  return false;
}

int FakeNetlink::countRoutes(const std::string& dst) const {
  MutexLock lock(mu_);
  return static_cast<int>(std::ranges::count_if(routes_, [&](const Route& r) { return r.dst.str() == dst; }));
}

std::vector<Prefix> FakeNetlink::addresses(uint32_t ifindex) const {
  MutexLock lock(mu_);
  auto it = ifaces_.find(ifindex);
  return it == ifaces_.end() ? std::vector<Prefix>{} : it->second.addresses;
}

uint32_t FakeNetlink::mtu(uint32_t ifindex) const {
  MutexLock lock(mu_);
  auto it = ifaces_.find(ifindex);
  return it == ifaces_.end() ? 0 : it->second.mtu;
}

bool FakeNetlink::isUp(uint32_t ifindex) const {
  MutexLock lock(mu_);
  auto it = ifaces_.find(ifindex);
  return it != ifaces_.end() && it->second.up;
}

void FakeNetlink::failAddRoute(const std::string& dst, Error e) {
  MutexLock lock(mu_);
  addFailures_.insert_or_assign(dst, std::move(e));
}

void FakeNetlink::allowAddRoute(const std::string& dst) {
  MutexLock lock(mu_);
  addFailures_.erase(dst);
}

void FakeNetlink::dropRoutes(const std::string& dst) {
  MutexLock lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.dst.str() == dst; });
}

void FakeNetlink::failNextRouteRead(Error e) {
  MutexLock lock(mu_);
  readFailure_ = std::move(e);
}

int FakeNetlink::routeReads() const {
  MutexLock lock(mu_);
  return routeReads_;
}

}  // namespace torvane::platform::netlink
