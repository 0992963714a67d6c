// An engine without a process or an interface: the configuration protocol goes to an
// in-memory device, raw sends and rebinds are recorded; once closed it refuses them all.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/platform/uapi_fake.hpp"
#include "internal/platform/wgengine.hpp"

namespace torvane::platform {

class FakeWgEngine final : public WgEngine {
 public:
  explicit FakeWgEngine(std::string name, std::shared_ptr<uapi::MemoryDevice> dev = nullptr);

  std::string name() const override { return name_; }
  // A closed engine answers nothing, as the real one whose socket is gone.
  Status ipcSet(std::string_view body) override;
  Result<std::string> ipcGet() override;
  Status bindUpdate() override;
  Status sendRawUDP(std::span<const uint8_t> payload, const AddrPort& target) override;
  Status close() override;
  std::optional<int> exited() override;

  const std::shared_ptr<uapi::MemoryDevice>& device() const { return dev_; }

  struct Sent {
    std::vector<uint8_t> payload;
    AddrPort target;
  };
  std::vector<Sent> sent() const;
  int bindUpdates() const;
  bool closed() const;
  // The next bindUpdate fails with this error.
  void failNextBindUpdate(Error e);
  // The engine ends by itself with this status, as a killed process: it answers nothing more.
  void die(int status);

 private:
  bool gone() const EXCLUDES(mu_);

  std::string name_;
  std::shared_ptr<uapi::MemoryDevice> dev_;
  mutable Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  int bindUpdates_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<int> exit_ GUARDED_BY(mu_);
  std::optional<Error> bindError_ GUARDED_BY(mu_);
};

}  // namespace torvane::platform
