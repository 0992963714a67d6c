// Who may use the agent's pipe. The decision is an access list in SDDL form, made afresh at
// every server start from the environment, the console user and managed mode, and then
// enforced on every connection from the peer's credentials: SY is uid 0, BA uid 0 or a
// member of the administrators group, a SID is the numeric uid it maps to on this machine,
// AU and WD any local user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::ipc {

inline constexpr const char* EnvIPCSDDL = "TORVANE_IPC_SDDL";
inline constexpr const char* EnvIPCSID = "TORVANE_IPC_SID";
inline constexpr const char* EnvIPCAllowAuthenticatedUsers = "TORVANE_IPC_ALLOW_AUTHENTICATED_USERS";
// The group whose members count as built-in Administrators (BA).
inline constexpr const char* EnvIPCAdminGroup = "TORVANE_IPC_ADMIN_GROUP";
inline constexpr std::string_view kDefaultAdminGroup = "sudo";

// A user these lists turn away is told whom they admit (ipcclient::kWhoMayConnect): a
// trustee added here is named there too.
inline constexpr std::string_view kUserDescriptorFormat = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;{})";
inline constexpr std::string_view kRestrictedDescriptor = "D:(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view kAuthenticatedUsersDescriptor = "D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";

inline const Error ErrNoActiveConsoleSession{"no active console session"};

struct pipeSecurityDecision {
  std::string SDDL;
  bool UserIPCAvailable = false;
  bool ReadOnly = false;
  std::string Reason;
  bool UsedExplicitOverride = false;
};

// Whether the variable holds "1", "true" or "yes" (any case, surrounding space ignored).
bool envEnabled(const char* name);

// The first matching row of the decision table; never fails.
pipeSecurityDecision decidePipeSecurityDescriptor(const std::string& activeUserSID,
                                                  const std::optional<Error>& activeUserErr, bool managedMode);

// The console user's SID (the numeric uid here); ErrNoActiveConsoleSession when nobody is
// signed in at the machine's own screen.
Result<std::string> ActiveInteractiveUserSID();
inline std::function<std::shared_ptr<platform::ConsoleUsers>()> pipeConsoleUsersHook = [] {
  return platform::systemConsoleUsers();
};

// The one log line that announces a decision.
void announceDecision(const log::Logger& logger, const pipeSecurityDecision& d);

// Who the server sees at the other end of a connection.
struct Caller {
  platform::PeerCredentials peer;
  bool administrator = false;  // uid 0 or a member of the administrators group
};

// The discretionary access list of an SDDL string, checked against a peer.
class PipeAccessList {
 public:
  // Fails with "invalid SDDL: ..." for anything this layer cannot enforce faithfully.
  static Result<PipeAccessList> parse(std::string_view sddl);

  // Whether the peer may open the pipe for reading and writing, as a client does.
  bool admits(const Caller& caller) const;

  struct Entry {
    bool allow = true;
    bool read = false;
    bool write = false;
    std::string trustee;  // "SY", "BA", "AU", "WD" or a numeric uid
  };
  const std::vector<Entry>& entries() const { return entries_; }
  bool everyone() const { return nullDacl_; }

 private:
  std::vector<Entry> entries_;
  bool nullDacl_ = false;  // no discretionary list at all: open to everyone, as on Windows
};

// The caller record for a peer: administrator when uid 0 or in adminGid.
Caller callerFor(const platform::PeerCredentials& peer, std::optional<uint32_t> adminGid);

}  // namespace torvane::ipc
