#include "internal/state/state.hpp"

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/indexlock.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state {

using json::always;
using json::omit;

TORVANE_RECORD_DEFINE(CachedDevicePolicy, "state.CachedDevicePolicy", [](auto& r, auto&& f) {
  f("auto_connect", r.AutoConnect, omit);
  f("disable_disconnect", r.DisableDisconnect, omit);
  f("tamper_protection", r.TamperProtection, omit);
  f("kill_switch", r.KillSwitch, omit);
  f("uninstall_token_hash", r.UninstallTokenHash, omit);
})

TORVANE_RECORD_DEFINE(AgentState, "state.AgentState", [](auto& r, auto&& f) {
  f("agent_id", r.AgentID, always);
  f("tenant_id", r.TenantID, always);
  f("access_token", r.AccessToken, omit);
  f("refresh_token", r.RefreshToken, omit);
  f("access_token_expires_at", r.AccessTokenExpiresAt, omit);
  f("access_token_issued_at", r.AccessTokenIssuedAt, omit);
  f("wg_private_key", r.WGPrivateKey, always);
  f("wg_public_key", r.WGPublicKey, always);
  f("policy_version", r.PolicyVersion, always);
  f("tunnel_cidr", r.TunnelCIDR, omit);
  f("tunnel_ipv6", r.TunnelIPv6, omit);
  f("tunnel_ipv6_cidr", r.TunnelIPv6CIDR, omit);
  f("created_at", r.CreatedAt, omit);
  f("updated_at", r.UpdatedAt, omit);
  f("ephemeral", r.Ephemeral, omit);
  f("enrollment_method", r.EnrollmentMethod, omit);
  f("org_name", r.OrgName, omit);
  f("user_email", r.UserEmail, omit);
  f("device_policy", r.DevicePolicy, omit);
  f("exit_node_enabled", r.ExitNodeEnabled, omit);
  f("selected_exit_node_id", r.SelectedExitNodeID, omit);
  f("exit_selection_auto", r.ExitSelectionAuto, omit);
})

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kStateTmpFile = "state.json.tmp";
constexpr std::string_view kLegacyAccount = "legacy";
constexpr Duration kDefaultRenewWindow = std::chrono::minutes(10);

// One decoded UTF-8 character's length at s[i] (1 for an invalid byte, as Go's range loop
// counts it).
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

Status persist(const std::string& stateDir, const std::string& accountID, AgentState& s, bool makeActive,
               Clock& clock) {
  MutexLock lk(indexMu);
  std::string now = nowText(clock);
  if (s.CreatedAt.empty()) s.CreatedAt = now;
  s.UpdatedAt = now;

  auto index = loadAccountsIndexLocked(stateDir, clock);
  if (!index) return fail(index.error());

  // Two identities that sanitise alike would share one file and overwrite each other.
  std::string folder = sanitizeAccountID(accountID);
  for (const auto& e : index->Accounts) {
    if (e.ID != accountID && sanitizeAccountID(e.ID) == folder) {
      return fail(Error(fmt::format("persist account {}: folder {} already holds account {}", text::quote(accountID),
                                    text::quote(folder), text::quote(e.ID)),
                        ErrAccountFolderTaken));
    }
  }

  std::string dir = accountDir(stateDir, accountID);
  if (auto st = files::mkdirAll(dir, 0700); !st) return fail(wrap("create account dir", st.error()));
  std::string plain = json::marshalIndent(toJson(s), "", "  ");
  auto sealed = encryptStatePlatform(plain, stateDir);
  if (!sealed) return fail(wrap("encrypt state", sealed.error()));
  std::string tmp = files::joinPath(dir, kStateTmpFile);
  if (auto st = writeStateTmp(tmp, *sealed); !st) return fail(wrap("write tmp state", st.error()));
  if (auto st = replaceStateFile(tmp, files::joinPath(dir, kStateFile), clock); !st) return st;

  AccountSummary summary{
      .ID = s.AgentID.empty() ? accountID : s.AgentID,
      .TenantID = s.TenantID,
      .OrgName = s.OrgName,
      .UserEmail = s.UserEmail,
      .EnrollmentMethod = s.EnrollmentMethod,
      .CreatedAt = s.CreatedAt,
      .LastUsed = now,
  };
  std::string id = summary.ID;
  index->UpsertAccount(std::move(summary), clock);
  if (makeActive) index->ActiveID = id;
  if (auto st = saveAccountsIndexLocked(stateDir, std::move(*index), clock); !st) {
    return fail(wrap("save accounts index", st.error()));
  }
  return ok();
}

}  // namespace

void AgentState::SetTokenExpiry(std::string expiresAt, Clock& clock) {
  AccessTokenIssuedAt = expiresAt.empty() ? std::string() : nowText(clock);
  AccessTokenExpiresAt = std::move(expiresAt);
}

std::string sanitizeAccountID(std::string_view accountID) {
  if (accountID.empty()) return std::string(kLegacyAccount);
  std::string out;
  for (size_t i = 0; i < accountID.size();) {
    char c = accountID[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? c : '_';
    i += keep ? 1 : utf8Length(accountID, i);
  }
  return out;
}

std::string accountDir(const std::string& stateDir, std::string_view accountID) {
  return files::joinPath(files::joinPath(stateDir, "accounts"), sanitizeAccountID(accountID));
}

json::Json toJson(const AgentState& s) {
  json::Json j;
  to_json(j, s);
  return j;
}

Result<AgentState> parseAgentState(std::string_view data) { return json::unmarshalRecord<AgentState>(data); }

Result<AgentState> LoadStateForAccount(const std::string& stateDir, const std::string& accountID) {
  if (accountID.empty()) return AgentState{};
  std::string path = files::joinPath(accountDir(stateDir, accountID), kStateFile);
  auto raw = files::readFile(path);
  if (!raw) {
    if (errors::is(raw.error(), ErrNotExist)) return AgentState{};
    return fail(wrap("read state", raw.error()));
  }
  std::string plain;
  if (isStateEnvelope(*raw)) {
    auto opened = DecryptState(*raw, stateDir);
    if (!opened) return fail(wrap("decrypt state", opened.error()));
    plain = std::move(*opened);
  } else {
    plain = std::move(*raw);
  }
  auto s = parseAgentState(plain);
  if (!s) return fail(wrap("parse state", s.error()));
  return s;
}

Result<AgentState> LoadState(const std::string& stateDir, Clock& clock) {
  auto index = LoadAccountsIndex(stateDir, clock);
  if (!index) return fail(index.error());
  if (index->ActiveID.empty()) return AgentState{};
  return LoadStateForAccount(stateDir, index->ActiveID);
}

std::string AccountIDOf(const AgentState& state) {
  return state.AgentID.empty() ? std::string(kLegacyAccount) : state.AgentID;
}

Status PersistState(const std::string& stateDir, AgentState& state, Clock& clock) {
  return persist(stateDir, AccountIDOf(state), state, true, clock);
}

Status PersistStateForAccount(const std::string& stateDir, const std::string& accountID, AgentState& state,
                              Clock& clock) {
  if (accountID.empty()) return fail("accountID is empty");
  return persist(stateDir, accountID, state, false, clock);
}

std::pair<bool, Duration> IsAccessTokenNearExpiry(const AgentState& state, double fraction, Clock& clock) {
  if (state.AccessTokenExpiresAt.empty()) return {false, Duration::zero()};
  auto expiry = text::parseRFC3339(state.AccessTokenExpiresAt);
  if (!expiry) return {false, Duration::zero()};
  TimePoint now = clock.now();
  Duration remaining = std::chrono::duration_cast<Duration>(*expiry - now);
  if (remaining <= Duration::zero()) return {true, remaining};
  if (!state.AccessTokenIssuedAt.empty()) {
    if (auto issued = text::parseRFC3339(state.AccessTokenIssuedAt)) {
      Duration lifetime = std::chrono::duration_cast<Duration>(*expiry - *issued);
      if (lifetime > Duration::zero()) {
        auto threshold = Duration(static_cast<int64_t>(static_cast<double>(lifetime.count()) * (1.0 - fraction)));
        return {remaining < threshold, remaining};
      }
    }
  }
  return {remaining < kDefaultRenewWindow, remaining};
}

}  // namespace torvane::state
