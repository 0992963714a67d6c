// For the tests of this folder: every platform seam of the tunnel layer replaced by an
// in-memory stand-in (routing table, engine, configuration client, resolver, ports,
// clock), restored when the environment goes out of scope.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/base/hooks.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/netlink_fake.hpp"
#include "internal/platform/uapi_fake.hpp"
#include "internal/platform/wgengine_fake.hpp"
#include "internal/wg/manager.hpp"
#include "internal/wg/routes.hpp"

namespace torvane::wg::testenv {

// Hands the Manager a client whose devices the test can see.
class SharedClient final : public platform::uapi::Client {
 public:
  explicit SharedClient(std::shared_ptr<platform::uapi::FakeClient> c) : c_(std::move(c)) {}
  Result<platform::uapi::Device> device(const std::string& name) override { return c_->device(name); }
  Status configureDevice(const std::string& name, const platform::uapi::Config& cfg) override {
    return c_->configureDevice(name, cfg);
  }
  Status close() override { return c_->close(); }

 private:
  std::shared_ptr<platform::uapi::FakeClient> c_;
};

struct FakeEnv {
  static constexpr const char* kPhysical = "eth0";
  static constexpr const char* kRouter = "192.168.1.1";

  platform::netlink::FakeNetlink net;
  std::shared_ptr<platform::uapi::FakeClient> client = std::make_shared<platform::uapi::FakeClient>();
  std::map<std::string, std::shared_ptr<platform::uapi::MemoryDevice>> devices;  // by interface
  platform::FakeWgEngine* lastEngine = nullptr;  // owned by the device
  bool configPipe = true;                        // false: the direct path
  bool clientReachesDevice = true;               // false: the client cannot see the engine
  std::map<std::string, std::string> names = {{"gw.example", "192.0.2.10"}};
  int nextPort = 40000;
  uint32_t physicalIndex = 0;
  FakeClock clock;
  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::LoggerPtr logger = std::make_shared<log::Logger>(log::kDebug, lines);

  FakeEnv() : savedOps_(netlinkOps), savedClock_(routeClock) {
    netlinkOps = net.ops();
    routeClock = &clock;
    resetRouteState();
    physicalIndex = net.addInterface(kPhysical);
    net.addSystemRoute({*platform::Prefix::parse("0.0.0.0/0"), *platform::Addr::parse(kRouter), physicalIndex, 100});
  }
  ~FakeEnv() {
    resetRouteState();
    setRouteLogger(nullptr);
    netlinkOps = savedOps_;
    routeClock = savedClock_;
  }

  ScopedOverride<Result<std::unique_ptr<platform::WgEngine>>(const std::string&, const platform::WgEngineOptions&)>
      engineHook{startEngineHook, [this](const std::string& iface, const platform::WgEngineOptions&)
                                      -> Result<std::unique_ptr<platform::WgEngine>> {
                   auto dev = std::make_shared<platform::uapi::MemoryDevice>();
                   devices[iface] = dev;
                   if (clientReachesDevice) client->add(iface, dev);
                   net.addInterface(iface);
                   auto engine = std::make_unique<platform::FakeWgEngine>(iface, dev);
                   lastEngine = engine.get();
                   return std::unique_ptr<platform::WgEngine>(std::move(engine));
                 }};
  ScopedOverride<Status(const std::string&)> pipeHook{
      openConfigPipeHook, [this](const std::string&) -> Status {
        if (configPipe) return ok();
        return fail("access denied");
      }};
  ScopedOverride<Result<std::unique_ptr<platform::uapi::Client>>()> clientHook{
      newConfigClientHook,
      [this]() -> Result<std::unique_ptr<platform::uapi::Client>> {
        return std::unique_ptr<platform::uapi::Client>(std::make_unique<SharedClient>(client));
      }};
  ScopedOverride<Result<AddrPort>(std::string_view)> resolveHook{
      resolveUDPAddrHook, [this](std::string_view hostport) -> Result<AddrPort> {
        if (auto ap = AddrPort::parse(hostport)) return *ap;
        auto hp = platform::splitHostPort(hostport);
        if (!hp) return fail(hp.error());
        auto it = names.find(hp->first);
        if (it == names.end()) return failf("lookup {}: no such host", hp->first);
        return AddrPort::parse(it->second + ":" + hp->second);
      }};
  ScopedOverride<Result<uint16_t>()> portHook{allocateUDPPortHook,
                                              [this]() -> Result<uint16_t> { return static_cast<uint16_t>(nextPort++); }};

  uint32_t ifindex(const std::string& name) { return *net.ops().interfaceIndex(name); }

 private:
  platform::netlink::Ops savedOps_;
  Clock* savedClock_;
};

}  // namespace torvane::wg::testenv
