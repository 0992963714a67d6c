// The notification-area item's model: what the icon, its tooltip and its menu show for one
// reading of the agent's status, and what a click on Connect/Disconnect should do. Pure
// functions; the fetcher that gathers the readings lives in tray_fetch.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/ipc/types.hpp"

namespace torvane::tray {

// The six icon states: "offline", "disconnected", "pending", "connected", "blocked", "error".
using trayVisual = std::string;

inline constexpr std::string_view kSep = " · ";
inline constexpr size_t kTooltipMax = 120;
inline constexpr size_t kDetailPartMax = 48;
inline constexpr size_t kMaxExitSlots = 8;

// Why the agent gave no status, as the window tells it: it could not be reached (not
// running), its access list turned this user away, or it did not answer in time.
enum class AgentAbsence { Down, Refused, Silent };
AgentAbsence agentAbsence(const Error& err);

struct traySnapshot {
  trayVisual Visual;
  std::string StatusTitle;
  std::string StatusDetail;
  std::string Tooltip;
  std::string ToggleTitle;
  bool ToggleEnabled = false;
  bool ToggleConnect = false;
  bool Authorized = false;
  bool DaemonReachable = false;
  bool PolicyConnectForbidden = false;
  bool PolicyDisconnectForbidden = false;
  bool AccessRefused = false;  // the agent runs but turns this user away

  bool operator==(const traySnapshot&) const = default;
};

struct trayExitEntry {
  std::string ID;
  std::string Title;
  bool Checked = false;

  bool operator==(const trayExitEntry&) const = default;
};

struct trayMenuLayout {
  std::string StatusTitle;
  std::string DetailTitle;
  std::string DeviceTitle;
  std::string DeviceCopy;
  std::string ToggleTitle;
  bool ToggleEnabled = false;
  bool ToggleConnect = false;
  bool ExitRootEnabled = false;
  bool ExitToggleVisible = false;
  bool ExitToggleChecked = false;
  std::vector<trayExitEntry> ExitNodes;

  bool operator==(const trayMenuLayout&) const = default;
};

// What a Connect/Disconnect click should do.
enum class ClickCode : int {
  Carry = 0,             // carry out the click
  AlreadyUp = 1,         // message only
  AlreadyDown = 2,       // message only
  SignInRequired = 3,    // message, then the sign-in page
  Unreachable = 4,       // message only
  PolicyForbidden = 5,   // message only
};

struct ClickDecision {
  ClickCode code = ClickCode::Carry;
  std::string message;
};

// Text helpers shared with the controller.
// Longer than n code points: the first n-1 and "…".
std::string cutText(std::string_view s, size_t n);
bool uuidShaped(std::string_view s);
bool tunnelUp(const ipc::StatusResult& st);

// `why` says, when !reachable, why no status could be had.
traySnapshot buildTraySnapshot(bool reachable, const std::optional<ipc::AccountSummary>& account, bool authorized,
                               const ipc::StatusResult& st, AgentAbsence why = AgentAbsence::Down);
trayMenuLayout buildTrayMenuLayout(std::string_view hostname, const traySnapshot& snap, const ipc::StatusResult& st);
ClickDecision decideTrayClick(bool wantConnect, const traySnapshot& snap);

std::string trayEgressLabel(const ipc::StatusResult& st);
std::string peerDisplayName(std::string_view id, const ipc::StatusResult& st);
std::string trayStatusHeadline(std::string_view visual, std::string_view title, const ipc::StatusResult& st);
std::string trayDetailLine(const std::optional<ipc::AccountSummary>& account, bool egressInHeadline,
                           const ipc::StatusResult& st);
bool farwayBlocksIPv6(const ipc::StatusResult& st);
std::string appendTrayDetail(std::string_view detail, std::string_view extra);
std::string trayExitTitle(const ipc::PeerInfo& gw);

}  // namespace torvane::tray
