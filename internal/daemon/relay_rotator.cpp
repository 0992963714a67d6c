// The engine run's relay rotator: the path-probe component's, behind the interface the
// session loop and its tests use.
#include "internal/daemon/services_path.hpp"

namespace torvane::daemon {

namespace {

class pathRelayRotator final : public relayRotator {
 public:
  explicit pathRelayRotator(const log::LoggerPtr& logger) : rotator_(logger) {}
  void checkAndRotateWith(const std::vector<api::PeerConfig>& gateways,
                          const std::map<std::string, TimePoint>& handshakes,
                          const std::map<std::string, TimePoint>& configuredAt, const EndpointUpdater& update,
                          const std::function<bool(const std::string&)>& isDead, TimePoint now) override {
    rotator_.checkAndRotateWith(gateways, handshakes, configuredAt, update, isDead, now);
  }
  std::vector<std::string> escalateExhausted(const std::vector<api::PeerConfig>& gateways) override {
    return rotator_.escalateExhausted(gateways);
  }
  void resetToDirectEndpoints(const EndpointUpdater& update) override { rotator_.resetToDirectEndpoints(update); }
  std::optional<relayState> stateOf(const std::string& publicKey) override { return rotator_.stateOf(publicKey); }

 private:
  pathprobe::relayRotator rotator_;
};

}  // namespace

std::shared_ptr<relayRotator> newRelayRotator(const log::LoggerPtr& logger) {
  return std::make_shared<pathRelayRotator>(logger);
}

}  // namespace torvane::daemon
