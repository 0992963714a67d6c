// agent.yaml as text: decoding into the record and writing it back. One table of keys per
// section drives both directions, so the written order is the order the record declares.
#include <charconv>
#include <functional>
#include <limits>
#include <set>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/platform/readonly.hpp"

namespace torvane::config {
namespace {

template <class S>
using Member = std::variant<std::string S::*, int64_t S::*, bool S::*, std::vector<std::string> S::*>;

template <class S>
struct Key {
  std::string_view name;
  Member<S> field;
  bool (*omit)(const S&) = nullptr;  // left out of the written file when this holds
};

const Key<ControlPlaneConfig> kControlPlaneKeys[] = {
    {"url", &ControlPlaneConfig::URL},
    {"heartbeat_interval", &ControlPlaneConfig::HeartbeatInterval},
};
const Key<WireGuardConfig> kWireGuardKeys[] = {
    {"iface", &WireGuardConfig::Interface},
    {"address_cidr", &WireGuardConfig::AddressCIDR},
    {"dns", &WireGuardConfig::DNS},
    {"listen_port", &WireGuardConfig::ListenPort},
};
const Key<HealthConfig> kHealthKeys[] = {
    {"enabled", &HealthConfig::Enabled},
    {"interval_sec", &HealthConfig::IntervalSec},
};
const Key<ObserveConfig> kObserveKeys[] = {
    {"metrics_addr", &ObserveConfig::MetricsAddr},
    {"enable_metrics", &ObserveConfig::EnableMetrics},
};
const Key<SecurityConfig> kSecurityKeys[] = {
    {"tls_pins", &SecurityConfig::TLSPins},
    {"kill_switch_safety_timeout_min", &SecurityConfig::KillSwitchSafetyTimeoutMin},
    {"managed_mode", &SecurityConfig::ManagedMode},
    {"require_tls_pins", &SecurityConfig::RequireTLSPins},
};
// A token from the environment or a token file is never written: the file keeps what it
// held itself, which was nothing (the fallbacks only fill an empty key).
const Key<AuthConfig> kAuthKeys[] = {
    {"entra_auto_login", &AuthConfig::EntraAutoLogin},
    {"entra_client_id", &AuthConfig::EntraClientID},
    {"enrollment_token", &AuthConfig::EnrollmentToken,
     [](const AuthConfig& a) { return a.EnrollmentToken.empty() || a.enrollmentTokenFromEnv; }},
    {"oidc_token", &AuthConfig::OIDCToken,
     [](const AuthConfig& a) { return a.OIDCToken.empty() || a.oidcTokenFromEnv; }},
};
const Key<FailoverConfig> kFailoverKeys[] = {
    {"check_interval_sec", &FailoverConfig::CheckIntervalSec},
    {"min_hold_sec", &FailoverConfig::MinHoldSec},
    {"stale_threshold_sec", &FailoverConfig::StaleThresholdSec},
    {"degraded_threshold_sec", &FailoverConfig::DegradedThresholdSec},
    {"latency_threshold_ms", &FailoverConfig::LatencyThresholdMs},
    {"failure_threshold", &FailoverConfig::FailureThreshold},
    {"gateway_probe_fail_threshold", &FailoverConfig::GatewayProbeFailThreshold},
    {"gateway_probe_timeout_ms", &FailoverConfig::GatewayProbeTimeoutMs},
    {"gateway_probe_port", &FailoverConfig::GatewayProbePort},
    {"standby_gateway_probe_sec", &FailoverConfig::StandbyGatewayProbeSec},
};
const Key<PreferencesConfig> kPreferencesKeys[] = {
    {"launch_on_startup", &PreferencesConfig::LaunchOnStartup},
    {"auto_connect", &PreferencesConfig::AutoConnect},
};
const Key<FarwayConfig> kFarwayKeys[] = {
    {"preferred_regions", &FarwayConfig::PreferredRegions},
    {"wg_config_dir", &FarwayConfig::WGConfigDir},
    {"enabled", &FarwayConfig::Enabled, [](const FarwayConfig& f) { return !f.Enabled; }},
};

// ---- decoding ----

std::string where(const YAML::Node& n, std::string_view path) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return std::string(path);
  return fmt::format("line {}: {}", m.line + 1, path);
}

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: return "a value";
  }
}

Error typeError(const YAML::Node& n, std::string_view path, std::string_view want) {
  if (n.IsScalar()) {
    std::string shown = n.Scalar().size() > 40 ? n.Scalar().substr(0, 40) + "..." : n.Scalar();
    return Error(fmt::format("{}: cannot read {} as {}", where(n, path), text::quote(shown), want));
  }
  return Error(fmt::format("{}: cannot read {} as {}", where(n, path), kindName(n), want));
}

// A quoted scalar is text; numbers and flags must be written plainly (or explicitly tagged).
bool quoted(const YAML::Node& n) { return n.Tag() == "!"; }

Result<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return fail("empty");
  // Parsed as unsigned so that the most negative value fits.
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (ec != std::errc() || end != s.data() + s.size()) return fail("not an integer");
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (u > kMax + 1) return fail("out of range");
    return u == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  }
  if (u > kMax) return fail("out of range");
  return static_cast<int64_t>(u);
}

Result<bool> parseBool(std::string_view s) {
  static const std::set<std::string_view> kTrue = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES",
                                                   "on", "On", "ON"};
  static const std::set<std::string_view> kFalse = {"false", "False", "FALSE", "n", "N", "no", "No", "NO",
                                                    "off", "Off", "OFF"};
  if (kTrue.contains(s)) return true;
  if (kFalse.contains(s)) return false;
  return fail("not a boolean");
}

// A null value (an empty key, "~", "null") leaves the field at its zero value.
Status decodeValue(const YAML::Node& n, std::string& out, std::string_view path) {
  if (n.IsNull()) {
    out.clear();
    return ok();
  }
  if (!n.IsScalar()) return fail(typeError(n, path, "text"));
  out = n.Scalar();
  return ok();
}

Status decodeValue(const YAML::Node& n, int64_t& out, std::string_view path) {
  if (n.IsNull()) {
    out = 0;
    return ok();
  }
  if (!n.IsScalar() || quoted(n)) return fail(typeError(n, path, "an integer"));
  auto v = parseInt(n.Scalar());
  if (!v) return fail(typeError(n, path, "an integer"));
  out = *v;
  return ok();
}

Status decodeValue(const YAML::Node& n, bool& out, std::string_view path) {
  if (n.IsNull()) {
    out = false;
    return ok();
  }
  if (!n.IsScalar() || quoted(n)) return fail(typeError(n, path, "true or false"));
  auto v = parseBool(n.Scalar());
  if (!v) return fail(typeError(n, path, "true or false"));
  out = *v;
  return ok();
}

Status decodeValue(const YAML::Node& n, std::vector<std::string>& out, std::string_view path) {
  out.clear();
  if (n.IsNull()) return ok();
  if (!n.IsSequence()) return fail(typeError(n, path, "a list of texts"));
  for (const YAML::Node& item : n) {
    std::string s;
    if (auto st = decodeValue(item, s, path); !st) return st;
    out.push_back(std::move(s));
  }
  return ok();
}

// Walks a mapping, handing each known key to `decode`; unknown keys are ignored and a key
// given twice is an error, as the agent's other YAML readers treat it.
Status decodeMap(const YAML::Node& n, std::string_view path,
                 const std::function<Result<bool>(std::string_view key, const YAML::Node& value)>& decode) {
  std::set<std::string, std::less<>> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    auto known = decode(key, it->second);
    if (!known) return fail(known.error());
    if (*known && !seen.insert(key).second) {
      std::string full = path.empty() ? key : fmt::format("{}.{}", path, key);
      return failf("{}: key {} given more than once", where(it->first, full), text::quote(key));
    }
  }
  return ok();
}

template <class S, size_t N>
Status decodeSection(const YAML::Node& n, S& out, const Key<S> (&keys)[N], std::string_view name) {
  out = S{};
  if (n.IsNull()) return ok();
  if (!n.IsMap()) return fail(typeError(n, name, "a section of keys"));
  return decodeMap(n, name, [&](std::string_view key, const YAML::Node& value) -> Result<bool> {
    for (const Key<S>& k : keys) {
      if (k.name != key) continue;
      std::string path = fmt::format("{}.{}", name, key);
      Status st = std::visit([&](auto member) { return decodeValue(value, out.*member, path); }, k.field);
      if (!st) return fail(st.error());
      return true;
    }
    return false;
  });
}

// ---- encoding ----

// yaml-cpp writes a carriage return or a Unicode line separator inside a plain scalar,
// which other YAML readers take as a line break; such text is written double-quoted.
// (Invalid UTF-8 is left to the plain form, which keeps its bytes.)
bool needsDoubleQuotes(std::string_view s) {
  if (!text::validUTF8(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xE2 && s.substr(i, 3) >= "\xE2\x80\xA8" && s.substr(i, 3) <= "\xE2\x80\xA9") return true;
  }
  return false;
}

void encodeValue(YAML::Emitter& out, const std::string& s) {
  if (needsDoubleQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}
void encodeValue(YAML::Emitter& out, int64_t v) { out << static_cast<long long>(v); }
void encodeValue(YAML::Emitter& out, bool v) { out << v; }
void encodeValue(YAML::Emitter& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& s : list) encodeValue(out, s);
  out << YAML::EndSeq;
}

template <class S, size_t N>
void encodeSection(YAML::Emitter& out, const S& section, const Key<S> (&keys)[N], std::string_view name) {
  out << YAML::Key << std::string(name) << YAML::Value << YAML::BeginMap;
  for (const Key<S>& k : keys) {
    if (k.omit && k.omit(section)) continue;
    out << YAML::Key << std::string(k.name) << YAML::Value;
    std::visit([&](auto member) { encodeValue(out, section.*member); }, k.field);
  }
  out << YAML::EndMap;
}

// The top-level keys in the record's order: two texts among the nine sections.
struct TopKey {
  std::string_view name;
  std::function<Status(const YAML::Node&, Config&)> decode;
  std::function<void(YAML::Emitter&, const Config&)> encode;
};

template <class S, size_t N>
TopKey section(std::string_view name, S Config::*member, const Key<S> (&keys)[N]) {
  return {name,
          [=, &keys](const YAML::Node& n, Config& c) { return decodeSection(n, c.*member, keys, name); },
          [=, &keys](YAML::Emitter& out, const Config& c) { encodeSection(out, c.*member, keys, name); }};
}

TopKey textKey(std::string_view name, std::string Config::*member) {
  return {name, [=](const YAML::Node& n, Config& c) { return decodeValue(n, c.*member, name); },
          [=](YAML::Emitter& out, const Config& c) {
            out << YAML::Key << std::string(name) << YAML::Value;
            encodeValue(out, c.*member);
          }};
}

const std::vector<TopKey>& topKeys() {
  static const std::vector<TopKey> keys = {
      section("control_plane", &Config::ControlPlane, kControlPlaneKeys),
      textKey("log_level", &Config::LogLevel),
      textKey("state_dir", &Config::StateDir),
      section("wg", &Config::WireGuard, kWireGuardKeys),
      section("health", &Config::Health, kHealthKeys),
      section("observe", &Config::Observe, kObserveKeys),
      section("security", &Config::Security, kSecurityKeys),
      section("auth", &Config::Auth, kAuthKeys),
      section("failover", &Config::Failover, kFailoverKeys),
      section("preferences", &Config::Preferences, kPreferencesKeys),
      section("farway", &Config::Farway, kFarwayKeys),
  };
  return keys;
}

// YAML streams are Unicode text without control characters other than tab and line
// breaks. yaml-cpp lets such bytes through and would then write them back altered, so they
// are refused up front.
bool isControl(std::string_view data, size_t i) {
  auto byte = [&](size_t k) { return k < data.size() ? static_cast<unsigned char>(data[k]) : 0; };
  unsigned char c = byte(i);
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080..U+009F (C2 80..C2 9F) except the next-line character U+0085.
  return c == 0xC2 && byte(i + 1) <= 0x9F && byte(i + 1) != 0x85;
}

Status checkCharacters(std::string_view data) {
  if (!text::validUTF8(data)) return fail("yaml: input is not valid UTF-8");
  size_t line = 1;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') ++line;
    if (isControl(data, i)) return failf("yaml: line {}: control characters are not allowed", line);
  }
  return ok();
}

Result<Config> decodeDocument(const YAML::Node& doc) {
  Config cfg;
  if (!doc.IsDefined() || doc.IsNull()) return cfg;
  if (!doc.IsMap()) return fail(typeError(doc, "agent.yaml", "a mapping of settings"));
  auto st = decodeMap(doc, "", [&](std::string_view key, const YAML::Node& value) -> Result<bool> {
    for (const TopKey& k : topKeys()) {
      if (k.name != key) continue;
      if (auto s = k.decode(value, cfg); !s) return fail(s.error());
      return true;
    }
    return false;
  });
  if (!st) return fail(st.error());
  return cfg;
}

// "parse config: <cause>" with the sentinel in the chain; the decoder's errors carry no
// identity of their own that a caller tests for, so only their text is kept.
Error parseError(const Error& cause) { return Error(fmt::format("parse config: {}", cause.message()), ErrConfigParse); }

}  // namespace

Result<Config> parse(std::string_view data) {
  // yaml-cpp reports through exceptions; none may leave this function.
  if (auto st = checkCharacters(data); !st) return fail(parseError(st.error()));
  try {
    YAML::Node doc = YAML::Load(std::string(data));
    auto cfg = decodeDocument(doc);
    if (!cfg) return fail(parseError(cfg.error()));
    return cfg;
  } catch (const std::exception& e) {
    return fail(parseError(Error(e.what())));
  }
}

Result<std::string> Marshal(const Config& cfg) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const TopKey& k : topKeys()) k.encode(out, cfg);
    out << YAML::EndMap;
    if (!out.good()) return failf("marshal config: {}", out.GetLastError());
    return std::string(out.c_str(), out.size()) + "\n";
  } catch (const std::exception& e) {
    return failf("marshal config: {}", e.what());
  }
}

Status Save(const std::string& path, const Config& cfg) {
  // Tamper protection marks agent.yaml read-only; the rename below would replace it anyway.
  auto marked = platform::systemReadOnlyMarker()->isMarked(path);
  if (marked && *marked) {
    return fail(Error(fmt::format("write config {}: {}", path, platform::ErrMarkedReadOnly.message()),
                      platform::ErrMarkedReadOnly));
  }
  auto data = Marshal(cfg);
  if (!data) return fail(data.error());
  files::WriteOptions opts;
  opts.mode = 0600;
  return files::writeAtomic(path, *data, opts);
}

}  // namespace torvane::config
