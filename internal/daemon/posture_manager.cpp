// The engine's posture manager: the posture component over this machine's checks.
#include "internal/daemon/services_hostpolicy.hpp"
#include "internal/posture/manager.hpp"

namespace torvane::daemon {

namespace {

class componentPostureManager final : public PostureManager {
 public:
  explicit componentPostureManager(std::shared_ptr<posture::Manager> m) : m_(std::move(m)) {}
  std::shared_ptr<const PostureSnapshot> CollectSnapshot(const Context& ctx) override {
    return m_->CollectSnapshot(ctx);
  }
  std::shared_ptr<const PostureSnapshot> GetLastSnapshot() override { return m_->GetLastSnapshot(); }
  std::shared_ptr<const PostureSnapshot> CollectSnapshotIfStale(const Context& ctx, Duration maxAge) override {
    return m_->CollectSnapshotIfStale(ctx, maxAge);
  }

 private:
  std::shared_ptr<posture::Manager> m_;
};

}  // namespace

std::shared_ptr<PostureManager> NewPostureManager(const log::LoggerPtr& logger) {
  return std::make_shared<componentPostureManager>(posture::NewManager(logger));
}

}  // namespace torvane::daemon
