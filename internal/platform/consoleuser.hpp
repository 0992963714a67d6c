// The user at the computer's own screen (the Windows console session's user and SID; on
// Windows through the terminal services API). On this machine: the active session of the local seat from logind's state, or else the most recent
// live login on a local terminal or display from utmp. A user's id text is the numeric uid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace torvane::platform {

inline const Error ErrNoConsoleSession{"no active interactive Windows session"};

struct UserAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string name;
  std::string home;
  // On Windows the account's SID in its string form (uid then holds its last part, 0 for
  // LocalSystem); empty here.
  std::string sid{};
  std::string idText() const { return sid.empty() ? std::to_string(uid) : sid; }
};

class ConsoleUsers {
 public:
  virtual ~ConsoleUsers() = default;
  // ErrNoConsoleSession when nobody is signed in at a local seat. Remote logins never count.
  virtual Result<UserAccount> activeUser() = 0;
  // The user the process runs as.
  virtual Result<UserAccount> processUser() = 0;
  // True when the process runs with root's privilege (the service's LocalSystem).
  virtual bool processIsPrivileged() = 0;
};

// Whether the service host hears of console-session changes (Windows' service control manager
// sends them); where it does not, the agent watches the console user itself.
extern const bool kConsoleChangesReported;

// Where the session state is read from; tests point these at files of their own.
struct ConsoleUserSources {
  std::string logindSeat = "/run/systemd/seats/seat0";
  std::string utmp = "/var/run/utmp";
  std::string activeVT = "/sys/class/tty/tty0/active";
};

std::shared_ptr<ConsoleUsers> systemConsoleUsers(ConsoleUserSources sources = {});

// The account of a user id from the user database.
Result<UserAccount> lookupUser(uint32_t uid);

// The text names no account at all (neither a uid here nor a SID on Windows).
inline const Error ErrInvalidUserId{"invalid user id"};

// The account an id text names (what UserAccount::idText gives): the numeric uid here, the
// SID string on Windows, where the SID alone is the account (its user hive is under
// HKU\<sid>) and no name is looked up, since a directory lookup may wait on the network.
// ErrInvalidUserId for a text of neither form; another failure for an unknown account.
Result<UserAccount> lookupUserByIdText(std::string_view id);

}  // namespace torvane::platform
