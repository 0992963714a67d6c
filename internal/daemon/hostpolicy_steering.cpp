// The daemon's view of resolver steering and the DNS-leak guard, over their own components.
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/dnsguard/guard.hpp"
#include "internal/resolver/resolver.hpp"

namespace torvane::daemon {

namespace {

class resolverSteering final : public DNSManager {
 public:
  explicit resolverSteering(const log::LoggerPtr& logger) : m_(logger) {}
  Status SetExitDNS(const resolver::ServerAddress& server) override { return m_.SetExitDNS(server); }
  Status ClearExitDNS() override { return m_.ClearExitDNS(); }
  ResolverVerification VerifyResolver(const std::string& expected) override {
    auto v = m_.VerifyResolver(expected);
    return {std::move(v.State), std::move(v.Reason), std::move(v.Details)};
  }
  std::vector<std::string> DetectConflictingResolvers() override { return m_.DetectConflictingResolvers(); }
  void FlushCache() override { m_.FlushCache(); }
  void SetTunnelInterface(const std::string& name) override { m_.SetTunnelInterface(name); }
  Status ClearHostRecords() override { return m_.ClearHostRecords(); }

 private:
  resolver::Manager m_;
};

class leakGuard final : public DNSLeakGuard {
 public:
  explicit leakGuard(std::shared_ptr<dnsguard::Guard> g) : g_(std::move(g)) {}
  Status Enable(const std::vector<std::string>& tunnelInterfaces) override { return g_->Enable(tunnelInterfaces); }
  Status Disable() override { return g_->Disable(); }
  bool IsEnabled() override { return g_->IsEnabled(); }

 private:
  const std::shared_ptr<dnsguard::Guard> g_;
};

}  // namespace

std::shared_ptr<DNSManager> NewDNSManager(const log::LoggerPtr& logger) {
  return std::make_shared<resolverSteering>(logger);
}

std::shared_ptr<DNSLeakGuard> NewDNSLeakGuard() { return std::make_shared<leakGuard>(dnsguard::New()); }

}  // namespace torvane::daemon
