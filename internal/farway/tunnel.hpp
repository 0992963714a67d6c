// What the coordinator needs of an egress tunnel controller, and the controller without a
// tunnel that the daemon uses when no real one is attached.
#pragma once

#include <atomic>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"

namespace torvane::farway {

class TunnelController {
 public:
  virtual ~TunnelController() = default;
  // Takes the tunnel down before the file is rewritten or removed; its result is ignored,
  // so it must be harmless when the tunnel is down already.
  virtual Status Down(const Context& ctx) = 0;
  virtual Status EnsureRoutes(const Context& ctx) = 0;
  // Brings the tunnel up from the file just written; an error means it is not usable.
  virtual Status Up(const Context& ctx) = 0;
};

// The settings a controller holds: its interface and the file it reads.
struct TunnelConfig {
  std::string InterfaceName;
  std::string ConfigPath;
};

// Enrols, switches and revokes like a real one, and steers no traffic.
class NoopController final : public TunnelController {
 public:
  Status Down(const Context& ctx) override;
  Status EnsureRoutes(const Context&) override { return ok(); }
  Status Up(const Context& ctx) override;

  void SetUpError(std::optional<Error> err) EXCLUDES(mu_);
  void SetDownError(std::optional<Error> err) EXCLUDES(mu_);
  int UpCalls() const { return upCalls_.load(); }
  int DownCalls() const { return downCalls_.load(); }

 private:
  Mutex mu_;
  std::optional<Error> upErr_ GUARDED_BY(mu_);
  std::optional<Error> downErr_ GUARDED_BY(mu_);
  std::atomic<int> upCalls_{0};
  std::atomic<int> downCalls_{0};
};

}  // namespace torvane::farway
