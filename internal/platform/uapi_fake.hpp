// In-memory stand-ins for a user-space WireGuard engine's configuration side, for tests
// that need no root: MemoryDevice applies set=1 bodies and answers get=1 as wireguard-go
// does, and FakeClient reaches such devices by name.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::platform::uapi {

class MemoryDevice {
 public:
  // Applies the lines in order; the first invalid one stops the set with errno -22 and the
  // lines before it stay applied, as the engine does.
  Status set(std::string_view body);
  // The get=1 body (without the errno line).
  Result<std::string> get() const;

  // What traffic would have produced: handshake time and counters of a peer.
  void setPeerStats(const Key& peer, TimePoint handshake, int64_t rx, int64_t tx);
  // Every body passed to set, in order.
  std::vector<std::string> setBodies() const;
  // The next set or get fails with this error instead.
  void failNextSet(Error e);
  void failNextGet(Error e);

 private:
  struct PeerState {
    Key publicKey{};
    Key presharedKey{};
    std::optional<AddrPort> endpoint;
    int keepalive = 0;
    TimePoint handshake{};
    int64_t rx = 0, tx = 0;
    std::vector<Prefix> allowedIPs;
  };
  PeerState* findLocked(const Key& k) REQUIRES(mu_);

  mutable Mutex mu_;
  Key privateKey_ GUARDED_BY(mu_){};
  int listenPort_ GUARDED_BY(mu_) = 0;
  int fwmark_ GUARDED_BY(mu_) = 0;
  std::vector<PeerState> peers_ GUARDED_BY(mu_);  // in the order they were created
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  std::optional<Error> setError_ GUARDED_BY(mu_);
  mutable std::optional<Error> getError_ GUARDED_BY(mu_);
};

class FakeClient final : public Client {
 public:
  void add(const std::string& name, std::shared_ptr<MemoryDevice> dev);
  void remove(const std::string& name);

  Result<Device> device(const std::string& name) override;
  Status configureDevice(const std::string& name, const Config& cfg) override;
  Status close() override;

  int configureCalls() const;
  bool closed() const;

 private:
  std::shared_ptr<MemoryDevice> find(const std::string& name) const;

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<MemoryDevice>> devices_ GUARDED_BY(mu_);
  int configureCalls_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace torvane::platform::uapi
