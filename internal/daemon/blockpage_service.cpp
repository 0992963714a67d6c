// The daemon's block page: the blockpage component's server behind the daemon's interface.
#include "internal/blockpage/server.hpp"
#include "internal/daemon/services_hostpolicy.hpp"

namespace torvane::daemon {

namespace {

class blockPageService final : public BlockPageServer {
 public:
  explicit blockPageService(std::shared_ptr<blockpage::Server> server) : server_(std::move(server)) {}

  Status Start() override { return server_->Start(); }
  Status Stop() override { return server_->Stop(); }
  void UpdateConfig(const BlockPageSettings& s) override { server_->UpdateConfig(s); }
  void RecordBlockNotice(const BlockNotice& n) override { server_->RecordBlockNotice(n); }
  std::optional<BlockNotice> LatestBlock() override { return server_->LatestBlock(); }

 private:
  const std::shared_ptr<blockpage::Server> server_;
};

}  // namespace

// The page server writes nothing to the agent's log: what it would say is in the page.
std::shared_ptr<BlockPageServer> NewBlockPageServer(const log::LoggerPtr&) {
  return std::make_shared<blockPageService>(blockpage::Server::NewServer());
}

}  // namespace torvane::daemon
