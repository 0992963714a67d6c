#include "internal/config/config.hpp"

#include <cstdlib>
#include <limits>

#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/paths.hpp"

#ifndef TORVANE_DEFAULT_CONTROL_PLANE_URL
#error "TORVANE_DEFAULT_CONTROL_PLANE_URL is set by the build (CMake cache variable of the same name)"
#endif

namespace torvane::config {
namespace {

// Built-in defaults, applied by Validate to what the file leaves empty.
constexpr std::string_view kDefaultInterface = "tvn0";
constexpr std::string_view kDefaultLogLevel = "info";
constexpr std::string_view kDefaultMetricsAddr = "127.0.0.1:9100";
constexpr int64_t kDefaultHealthIntervalSec = 30;
constexpr int64_t kDefaultKillSwitchSafetyMin = 15;

// Token files hold one token; anything far larger is not one and is left unread.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Whole units to a Duration, saturating instead of overflowing on absurd values.
template <class Unit>
Duration toDuration(int64_t n) {
  constexpr int64_t perUnit = std::chrono::duration_cast<Duration>(Unit(1)).count();
  if (n > std::numeric_limits<int64_t>::max() / perUnit) return Duration::max();
  if (n < std::numeric_limits<int64_t>::min() / perUnit) return Duration::min();
  return Duration(n * perUnit);
}

// Lexical clean of a '/'-separated path: no empty or "." elements, ".." resolved where it can be.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinClean(std::string_view a, std::string_view b) {
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

// Steps 8 and 9 of Validate: a token the file leaves empty comes from the variable, else
// from the file the second variable names; an unreadable file leaves it empty.
void fillToken(std::string& token, bool& fromEnv, const char* var, const char* fileVar) {
  if (!token.empty()) return;
  if (std::string v = env(var); !v.empty()) {
    token = std::string(text::trimSpace(v));
    fromEnv = true;
    return;
  }
  if (std::string file = env(fileVar); !file.empty()) {
    if (auto data = files::readFile(file, kMaxTokenFileBytes)) {
      token = std::string(text::trimSpace(*data));
      fromEnv = true;
    }
  }
}

}  // namespace

std::string DefaultControlPlaneURL() { return TORVANE_DEFAULT_CONTROL_PLANE_URL; }

std::string systemStateDir() { return platform::agentDataPath(platform::kStateFolder); }

std::string DefaultPath() { return platform::agentDataPath(platform::kConfigFileName); }

std::string expandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::string home = platform::userHome();
  if (home.empty()) return std::string(path);
  if (path.size() == 1) return home;
  if (path[1] == '/' || path[1] == '\\') return joinClean(home, path.substr(2));
  return std::string(path);
}

Duration HealthConfig::Interval() const {
  return toDuration<std::chrono::seconds>(IntervalSec > 0 ? IntervalSec : kDefaultHealthIntervalSec);
}

Duration SecurityConfig::KillSwitchSafetyTimeout() const {
  return toDuration<std::chrono::minutes>(KillSwitchSafetyTimeoutMin > 0 ? KillSwitchSafetyTimeoutMin
                                                                         : kDefaultKillSwitchSafetyMin);
}

Duration ControlPlaneConfig::HeartbeatPeriod() const {
  return std::chrono::seconds(HeartbeatInterval > 0 ? HeartbeatInterval : kDefaultHeartbeatSec);
}

Duration FailoverConfig::CheckInterval() const { return toDuration<std::chrono::seconds>(CheckIntervalSec); }
Duration FailoverConfig::MinHold() const { return toDuration<std::chrono::seconds>(MinHoldSec); }
Duration FailoverConfig::StaleThreshold() const { return toDuration<std::chrono::seconds>(StaleThresholdSec); }
Duration FailoverConfig::DegradedThreshold() const {
  return toDuration<std::chrono::seconds>(DegradedThresholdSec);
}
Duration FailoverConfig::GatewayProbeTimeout() const {
  return toDuration<std::chrono::milliseconds>(GatewayProbeTimeoutMs);
}
Duration FailoverConfig::StandbyGatewayProbeInterval() const {
  return toDuration<std::chrono::seconds>(StandbyGatewayProbeSec);
}

FailoverConfig FailoverConfig::Defaults() const {
  struct Default {
    int64_t FailoverConfig::*field;
    int64_t value;
  };
  static constexpr Default kDefaults[] = {
      {&FailoverConfig::CheckIntervalSec, 1},         {&FailoverConfig::MinHoldSec, 30},
      {&FailoverConfig::StaleThresholdSec, 180},      {&FailoverConfig::DegradedThresholdSec, 90},
      {&FailoverConfig::LatencyThresholdMs, 500},     {&FailoverConfig::FailureThreshold, 2},
      {&FailoverConfig::GatewayProbeFailThreshold, 2}, {&FailoverConfig::GatewayProbeTimeoutMs, 500},
      {&FailoverConfig::GatewayProbePort, 22},        {&FailoverConfig::StandbyGatewayProbeSec, 15},
  };
  FailoverConfig out = *this;
  for (const Default& d : kDefaults) {
    if (out.*d.field <= 0) out.*d.field = d.value;
  }
  return out;
}

Status Config::Validate() {
  if (ControlPlane.URL.empty()) {
    std::string fromEnv = env("TORVANE_CONTROL_PLANE_URL");  // taken verbatim, blanks and all
    ControlPlane.URL = fromEnv.empty() ? DefaultControlPlaneURL() : fromEnv;
  }
  if (ControlPlane.HeartbeatInterval <= 0) ControlPlane.HeartbeatInterval = kDefaultHeartbeatSec;
  if (WireGuard.Interface.empty()) WireGuard.Interface = kDefaultInterface;

  if (StateDir.empty()) {
    StateDir = systemStateDir();
  } else {
    StateDir = expandTilde(StateDir);
    // An unexpanded "~user" form would otherwise become a folder named "~user" wherever
    // the service happens to run.
    if (!StateDir.empty() && StateDir.front() == '~') StateDir = systemStateDir();
  }

  if (LogLevel.empty()) LogLevel = kDefaultLogLevel;
  if (Observe.MetricsAddr.empty()) Observe.MetricsAddr = kDefaultMetricsAddr;
  Failover = Failover.Defaults();
  fillToken(Auth.EnrollmentToken, Auth.enrollmentTokenFromEnv, "TORVANE_ENROLLMENT_TOKEN",
            "TORVANE_ENROLLMENT_TOKEN_FILE");
  fillToken(Auth.OIDCToken, Auth.oidcTokenFromEnv, "TORVANE_OIDC_TOKEN", "TORVANE_OIDC_TOKEN_FILE");
  return ok();
}

Result<Config> Load(const std::string& path) {
  auto data = files::readFile(path);
  if (!data) {
    if (errors::is(data.error(), ErrNotExist)) {
      Config cfg;
      // Validate only fills defaults and environment values; it never fails.
      (void)cfg.Validate();
      return cfg;
    }
    return fail(wrap("read config", data.error()));
  }
  auto cfg = parse(*data);
  if (!cfg) return fail(cfg.error());
  // Validate only fills defaults and environment values; it never fails.
  (void)cfg->Validate();
  return cfg;
}

}  // namespace torvane::config
