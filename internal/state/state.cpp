#include "internal/state/state.hpp"

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/indexlock.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state {
namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kStateTmpFile = "state.json.tmp";
constexpr std::string_view kLegacyAccount = "legacy";
constexpr Duration kDefaultRenewWindow = std::chrono::minutes(10);

void putString(json::Json& j, std::string_view key, const std::string& v, bool omitEmpty) {
  if (omitEmpty && v.empty()) return;
  j[std::string(key)] = v;
}

void putBool(json::Json& j, std::string_view key, bool v) {
  if (v) j[std::string(key)] = true;
}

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

Status persist(const std::string& stateDir, const std::string& accountID, AgentState& s, bool makeActive) {
  std::lock_guard lk(indexMu());
  std::string now = nowText();
  if (s.CreatedAt.empty()) s.CreatedAt = now;
  s.UpdatedAt = now;

  auto index = loadAccountsIndexLocked(stateDir);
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
  if (auto st = replaceStateFile(tmp, files::joinPath(dir, kStateFile)); !st) return st;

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
  index->UpsertAccount(std::move(summary));
  if (makeActive) index->ActiveID = id;
  if (auto st = saveAccountsIndexLocked(stateDir, std::move(*index)); !st) {
    return fail(wrap("save accounts index", st.error()));
  }
  return ok();
}

}  // namespace

void AgentState::SetTokenExpiry(std::string expiresAt) {
  AccessTokenIssuedAt = expiresAt.empty() ? std::string() : nowText();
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

json::Json toJson(const CachedDevicePolicy& p) {
  json::Json j = json::Json::object();
  putString(j, "auto_connect", p.AutoConnect, true);
  putString(j, "disable_disconnect", p.DisableDisconnect, true);
  putString(j, "tamper_protection", p.TamperProtection, true);
  putString(j, "kill_switch", p.KillSwitch, true);
  putString(j, "uninstall_token_hash", p.UninstallTokenHash, true);
  return j;
}

json::Json toJson(const AgentState& s) {
  json::Json j = json::Json::object();
  putString(j, "agent_id", s.AgentID, false);
  putString(j, "tenant_id", s.TenantID, false);
  putString(j, "access_token", s.AccessToken, true);
  putString(j, "refresh_token", s.RefreshToken, true);
  putString(j, "access_token_expires_at", s.AccessTokenExpiresAt, true);
  putString(j, "access_token_issued_at", s.AccessTokenIssuedAt, true);
  putString(j, "wg_private_key", s.WGPrivateKey, false);
  putString(j, "wg_public_key", s.WGPublicKey, false);
  putString(j, "policy_version", s.PolicyVersion, false);
  putString(j, "tunnel_cidr", s.TunnelCIDR, true);
  putString(j, "tunnel_ipv6", s.TunnelIPv6, true);
  putString(j, "tunnel_ipv6_cidr", s.TunnelIPv6CIDR, true);
  putString(j, "created_at", s.CreatedAt, true);
  putString(j, "updated_at", s.UpdatedAt, true);
  putBool(j, "ephemeral", s.Ephemeral);
  putString(j, "enrollment_method", s.EnrollmentMethod, true);
  putString(j, "org_name", s.OrgName, true);
  putString(j, "user_email", s.UserEmail, true);
  if (s.DevicePolicy) j["device_policy"] = toJson(*s.DevicePolicy);
  putBool(j, "exit_node_enabled", s.ExitNodeEnabled);
  putString(j, "selected_exit_node_id", s.SelectedExitNodeID, true);
  putBool(j, "exit_selection_auto", s.ExitSelectionAuto);
  return j;
}

Result<AgentState> parseAgentState(std::string_view data) {
  auto doc = json::parse(data);
  if (!doc) return fail(doc.error());
  AgentState s;
  json::Reader r(*doc, "AgentState");
  r.get("agent_id", s.AgentID)
      .get("tenant_id", s.TenantID)
      .get("access_token", s.AccessToken)
      .get("refresh_token", s.RefreshToken)
      .get("access_token_expires_at", s.AccessTokenExpiresAt)
      .get("access_token_issued_at", s.AccessTokenIssuedAt)
      .get("wg_private_key", s.WGPrivateKey)
      .get("wg_public_key", s.WGPublicKey)
      .get("policy_version", s.PolicyVersion)
      .get("tunnel_cidr", s.TunnelCIDR)
      .get("tunnel_ipv6", s.TunnelIPv6)
      .get("tunnel_ipv6_cidr", s.TunnelIPv6CIDR)
      .get("created_at", s.CreatedAt)
      .get("updated_at", s.UpdatedAt)
      .get("ephemeral", s.Ephemeral)
      .get("enrollment_method", s.EnrollmentMethod)
      .get("org_name", s.OrgName)
      .get("user_email", s.UserEmail)
      .get("exit_node_enabled", s.ExitNodeEnabled)
      .get("selected_exit_node_id", s.SelectedExitNodeID)
      .get("exit_selection_auto", s.ExitSelectionAuto);
  if (const json::Json* p = r.raw("device_policy"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) {
      return failf("json: cannot unmarshal {} into Go struct field AgentState.device_policy of type "
                   "state.CachedDevicePolicy",
                   p->is_array() ? "array" : p->is_string() ? "string" : p->is_boolean() ? "bool" : "number");
    }
    CachedDevicePolicy policy;
    json::Reader pr(*p, "AgentState.device_policy");
    pr.get("auto_connect", policy.AutoConnect)
        .get("disable_disconnect", policy.DisableDisconnect)
        .get("tamper_protection", policy.TamperProtection)
        .get("kill_switch", policy.KillSwitch)
        .get("uninstall_token_hash", policy.UninstallTokenHash);
    if (auto st = pr.finish(); !st) return fail(st.error());
    s.DevicePolicy = std::move(policy);
  }
  if (auto st = r.finish(); !st) return fail(st.error());
  return s;
}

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

Result<AgentState> LoadState(const std::string& stateDir) {
  auto index = LoadAccountsIndex(stateDir);
  if (!index) return fail(index.error());
  if (index->ActiveID.empty()) return AgentState{};
  return LoadStateForAccount(stateDir, index->ActiveID);
}

Status PersistState(const std::string& stateDir, AgentState& state) {
  std::string id = state.AgentID.empty() ? std::string(kLegacyAccount) : state.AgentID;
  return persist(stateDir, id, state, true);
}

Status PersistStateForAccount(const std::string& stateDir, const std::string& accountID, AgentState& state) {
  if (accountID.empty()) return fail("accountID is empty");
  return persist(stateDir, accountID, state, false);
}

std::pair<bool, Duration> IsAccessTokenNearExpiry(const AgentState& state, double fraction) {
  if (state.AccessTokenExpiresAt.empty()) return {false, Duration::zero()};
  auto expiry = text::parseRFC3339(state.AccessTokenExpiresAt);
  if (!expiry) return {false, Duration::zero()};
  TimePoint now = nowHook();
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
