// Hole punching: short "PUNCH" datagrams from the WireGuard port to every UDP candidate of
// every gateway, so the NAT mapping towards each gateway is the one WireGuard itself uses.
// They leave through the WireGuard engine; when it cannot send to the candidate's address
// family, a fallback socket bound to the same port with address reuse sends them instead.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/api/records_config.hpp"
#include "internal/api/records_heartbeat.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::nat {

inline constexpr std::string_view kPunchPayload = "PUNCH";
inline constexpr int kPunchesPerCandidate = 5;
inline constexpr Duration kPunchPause = std::chrono::milliseconds(20);

// What punching needs of the WireGuard engine of the current engine run.
class punchEngine {
 public:
  virtual ~punchEngine() = default;
  // One datagram from the engine's listen port; target is ip:port.
  virtual Status SendRawUDP(std::span<const uint8_t> payload, const std::string& target) = 0;
  virtual int ListenPort() const = 0;
};

using UDPSendFunc = std::function<Status(std::span<const uint8_t> payload, const std::string& target)>;

struct PunchResult {
  api::Candidate Candidate;
  int Attempts = 0;
  bool Success = false;  // at least one datagram was handed to the network
  std::string Error;     // the last failed send's text
};

struct PunchSummary {
  std::vector<PunchResult> Results;
  int SuccessCount() const;
  int FailureCount() const;
};

// Five datagrams to each UDP candidate, one candidate after the other, kPunchPause apart on
// clock. Fails when no datagram went out, and at once with the partial summary when the
// socket closed.
Result<PunchSummary> PunchHole(const log::LoggerPtr& logger, const UDPSendFunc& sender,
                               const std::vector<api::Candidate>& candidates, PunchSummary* partial = nullptr,
                               Clock& clock = systemClock());

bool isAddrFamilyUnsupported(const Error& err);

// One per agent process; engine runs attach their engine with SetManager.
class punchManager {
 public:
  // The pauses between datagrams pass on clock.
  punchManager(log::LoggerPtr logger, std::shared_ptr<punchEngine> engine, Clock& clock = systemClock());

  void UpdatePeers(std::vector<api::PeerConfig> peers);
  void SetManager(std::shared_ptr<punchEngine> engine);
  void ResetSession();
  void PunchAll();
  void PunchUnreachable(const std::set<std::string>& unreachableKeys);
  std::vector<api::PunchStat> CollectAndResetStats();

  // The port of the open fallback socket; 0 when none (for tests and diagnostics).
  int fallbackPort();

 private:
  void run(const std::set<std::string>* only);
  void recordStats(const std::string& pubkey, const PunchSummary& summary);
  Status sendViaFallbackUDP(const punchEngine& engine, std::span<const uint8_t> payload, const std::string& target);

  const log::LoggerPtr logger_;
  Clock& clock_;
  Mutex mu_;
  std::shared_ptr<punchEngine> engine_ GUARDED_BY(mu_);
  std::map<std::string, api::PunchStat> stats_ GUARDED_BY(mu_);
  std::vector<api::PeerConfig> peers_ GUARDED_BY(mu_);
  std::optional<platform::UdpBoundSocket> fallbackConn_ GUARDED_BY(mu_);
  int fallbackPort_ GUARDED_BY(mu_) = 0;
};

}  // namespace torvane::nat
