// Steers the console user's web traffic to an explicit proxy by writing that user's proxy
// settings, and puts the user's own settings back later. For every user it has steered it
// keeps an ownership record, saved before the user's settings are touched, so that the
// user's values can be restored after an agent restart, after another user takes the
// console, or at the user's next logon when the user's settings were out of reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/log/log.hpp"

namespace torvane::webproxy {

// The user's settings cannot be reached now (no session of that user); restore at logon.
inline const Error errUserHiveNotLoaded{"user registry hive is not loaded"};
inline const Error errSettingsKeyMissing{"WinINET settings key does not exist"};
inline const Error ErrWebProxyUnsupported{"explicit web proxy steering is unsupported on this platform"};

// A user's proxy values; the flags tell an absent value from 0 or an empty text.
struct winProxyValues {
  uint32_t ProxyEnable = 0;
  bool ProxyEnableExists = false;
  std::string ProxyServer;
  bool ProxyServerExists = false;
  bool operator==(const winProxyValues&) const = default;
};

struct winUserRecord {
  std::string SID;
  winProxyValues Saved;  // from before the agent first steered the user
  std::string Applied;   // the host-and-port value the agent wrote
  bool PendingRevert = false;
  bool operator==(const winUserRecord&) const = default;
};

// The console user's proxy settings.
class winUserRegistry {
 public:
  virtual ~winUserRegistry() = default;
  virtual Result<std::string> ActiveUserSID() = 0;
  virtual Result<winProxyValues> ReadProxy(const std::string& sid) = 0;
  // A present value is set, an absent one deleted.
  virtual Status WriteProxy(const std::string& sid, const winProxyValues& values) = 0;
  virtual void NotifyChanged() = 0;
};

// Where the ownership records live.
class winUserRecordStore {
 public:
  virtual ~winUserRecordStore() = default;
  virtual Result<std::vector<winUserRecord>> LoadAll() = 0;
  virtual Status Save(const winUserRecord& record) = 0;
  virtual Status Delete(const std::string& sid) = 0;
};

class winINETUserSteering {
 public:
  winINETUserSteering(log::LoggerPtr logger, std::shared_ptr<winUserRegistry> reg,
                      std::shared_ptr<winUserRecordStore> store);

  // Steers the console user to server ("host:port"), restoring every other recorded user.
  Status Apply(const std::string& server) EXCLUDES(mu_);
  // Restores every recorded user; a user out of reach stays pending and is no failure.
  Status Revert() EXCLUDES(mu_);
  // Keeps only the console user steered with server; answers whether it still is.
  bool ReconcileInteractiveUser(const std::string& server) EXCLUDES(mu_);
  // The users whose restore waits for their logon, ascending; empty before the first load.
  std::vector<std::string> PendingReverts() EXCLUDES(mu_);
  // Retries those restores; gives the users still pending.
  std::vector<std::string> RetryPendingReverts() EXCLUDES(mu_);

 private:
  Status ensureLoadedLocked() REQUIRES(mu_);
  Status revertLocked(const std::string& sid) REQUIRES(mu_);
  std::vector<std::string> sortedSIDsLocked() const REQUIRES(mu_);

  const log::LoggerPtr logger_;
  const std::shared_ptr<winUserRegistry> reg_;
  const std::shared_ptr<winUserRecordStore> store_;
  // Held across the registry work, so applies, reverts and retries never interleave writes.
  Mutex mu_;
  std::map<std::string, winUserRecord> records_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

// The waits before the post-logon retries of a pending restore.
inline const std::vector<Duration> pendingRetryDelays = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                         std::chrono::seconds(15), std::chrono::seconds(30)};

// The web-proxy manager of this machine: the steering engine plus the retry that runs after a
// logon for a user whose restore is pending.
class Manager {
 public:
  Manager(log::LoggerPtr logger, std::shared_ptr<winUserRegistry> reg, std::shared_ptr<winUserRecordStore> store,
          Clock& clock = systemClock());
  ~Manager();  // cancels and joins a running retry

  Status Apply(const std::string& proxyURL);
  Status Revert();
  bool ReconcileInteractiveUser(const std::string& appliedProxyURL);
  std::vector<std::string> PendingReverts();
  std::vector<std::string> RetryPendingReverts();
  // Whether a post-logon retry task runs.
  bool retrying() const { return retrying_.load(); }

 private:
  void retryPendingAfterLogon();

  const std::shared_ptr<winUserRegistry> reg_;
  winINETUserSteering steering_;
  Clock& clock_;
  std::atomic<bool> retrying_{false};
  std::pair<Context, CancelFunc> life_ = withCancel(Context::background());
  TaskGroup tasks_;
};

// The manager over this machine's console user, proxy settings and registry.
std::shared_ptr<Manager> NewManager(const log::LoggerPtr& logger);

}  // namespace torvane::webproxy
