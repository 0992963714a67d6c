// Desktop notifications about the agent's status: the tunnel coming up or going down, a
// mandatory update, an exit-node switch, posture blocks and warnings, and web sites blocked
// by the organisation's gateway. Each kind has a cooldown so a flapping state does not flood
// the user.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/tray/tray_shell.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/mutex.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::tray {

inline constexpr Duration kNotifyPollEvery = std::chrono::seconds(2);
inline constexpr Duration kStateToastCooldown = std::chrono::seconds(60);
inline constexpr Duration kBlockToastCooldown = std::chrono::minutes(10);

struct Toast {
  std::string title;
  std::string message;
  bool operator==(const Toast&) const = default;
};

bool shouldNotifyDNSBlock(const std::optional<ipc::DNSBlockNotice>& notice);
std::string dnsBlockNotificationKey(const std::optional<ipc::DNSBlockNotice>& notice);

// Last-shown times per key.
class CooldownTable {
 public:
  explicit CooldownTable(Clock& clock) : clock_(clock) {}
  // False while the key was shown less than `window` ago; otherwise records now and is true.
  bool pass(const std::string& key, Duration window);

 private:
  Clock& clock_;
  Mutex mu_;
  std::map<std::string, TimePoint> shown_ GUARDED_BY(mu_);
};

// The decisions of the notification task, one successful status reading at a time.
class StatusToasts {
 public:
  explicit StatusToasts(Clock& clock) : cooldowns_(clock) {}
  std::vector<Toast> observe(const ipc::StatusResult& st);

 private:
  void offer(std::vector<Toast>& out, Toast t);

  CooldownTable cooldowns_;
  // Only the notification task touches these.
  std::string prevState_;
  bool prevUpgrade_ = false;
  int64_t prevExitSwitchAt_ = 0;
  std::string prevDenial_;
};

// Polls the status every 2 s (the first poll 2 s after the start) and shows what
// StatusToasts decides, until ctx ends. The shell starts it in a task of its own.
void watchNotifications(const Context& ctx, Shell& shell, Notifier& notifier, Clock& clock);

}  // namespace torvane::tray
