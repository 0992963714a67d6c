#include "internal/config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/platform/readonly.hpp"

namespace torvane::config {
namespace {

using namespace std::chrono_literals;

// Every variable Load consults; each case starts with all of them unset except those it names.
constexpr const char* kEnvVars[] = {
    "PROGRAMDATA",          "USERPROFILE",         "HOME",
    "TORVANE_CONTROL_PLANE_URL", "TORVANE_ENROLLMENT_TOKEN", "TORVANE_ENROLLMENT_TOKEN_FILE",
    "TORVANE_OIDC_TOKEN",   "TORVANE_OIDC_TOKEN_FILE",
};

using Env = std::map<std::string, std::string>;

// Sets exactly the named variables among kEnvVars for the scope, the others unset.
class EnvScope {
 public:
  explicit EnvScope(const Env& values) {
    for (const char* name : kEnvVars) {
      if (!values.contains(name)) vars_.emplace_back(name, std::nullopt);
    }
    for (const auto& [k, v] : values) vars_.emplace_back(k, v);
  }

 private:
  std::list<testing::ScopedEnv> vars_;
};

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no agent.yaml at all
  std::map<std::string, std::string> env;
  std::function<void(const Result<Config>&)> check;
};

FailoverConfig defaultFailover() { return {1, 30, 180, 90, 500, 2, 2, 500, 22, 15}; }

TEST(Load, EdgeCases) {
  files::TempDir dir("config-test");
  const std::string pd = dir.file("programdata");
  const std::string tokenFile = dir.file("token.txt");
  ASSERT_TRUE(files::writeAtomic(tokenFile, "  file-token\n\n").has_value());
  const std::map<std::string, std::string> base = {{"PROGRAMDATA", pd}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };

  const LoadCase cases[] = {
      {"no file gives every default", std::nullopt, base,
       [&](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->ControlPlane.URL, DefaultControlPlaneURL());
         EXPECT_EQ(r->ControlPlane.HeartbeatInterval, 30);
         EXPECT_EQ(r->WireGuard.Interface, "tvn0");
         EXPECT_EQ(r->LogLevel, "info");
         EXPECT_EQ(r->Observe.MetricsAddr, "127.0.0.1:9100");
         EXPECT_EQ(r->Failover, defaultFailover());
         EXPECT_EQ(r->StateDir, pd + "/Torvane/state");
         EXPECT_EQ(r->Auth.EnrollmentToken, "");
         EXPECT_EQ(r->Auth.OIDCToken, "");
         EXPECT_TRUE(r->Security.TLSPins.empty());
         EXPECT_EQ(r->Health.Interval(), 30s);
       }},
      {"unset PROGRAMDATA means the system's default", std::nullopt, {},
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
#ifdef _WIN32
         EXPECT_EQ(r->StateDir, "C:/ProgramData/Torvane/state");
#else
         EXPECT_EQ(r->StateDir, "/var/lib/Torvane/state");
#endif
       }},
      {"empty file gives every default", "", base,
       [&](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->ControlPlane.HeartbeatInterval, 30);
         EXPECT_EQ(r->StateDir, pd + "/Torvane/state");
       }},
      {"only comments give every default", "# nothing here\n", base,
       [&](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->WireGuard.Interface, "tvn0");
       }},
      {"non-positive values take defaults, positive ones stay",
       "control_plane:\n  heartbeat_interval: -5\nfailover:\n  min_hold_sec: 0\n  check_interval_sec: 3\n", base,
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->ControlPlane.HeartbeatInterval, 30);
         EXPECT_EQ(r->Failover.MinHoldSec, 30);
         EXPECT_EQ(r->Failover.CheckIntervalSec, 3);
         EXPECT_EQ(r->Failover.CheckInterval(), 3s);
         EXPECT_EQ(r->Failover.StaleThresholdSec, 180);
       }},
      {"tilde slash expands to USERPROFILE", "state_dir: ~/agent\n", with({{"USERPROFILE", "/home/a"}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->StateDir, "/home/a/agent");
       }},
      {"tilde backslash expands too", "state_dir: ~\\agent\n", with({{"USERPROFILE", "/home/a/"}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->StateDir, "/home/a/agent");
       }},
      {"HOME when USERPROFILE is empty", "state_dir: \"~\"\n", with({{"USERPROFILE", ""}, {"HOME", "/root2"}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->StateDir, "/root2");
       }},
      {"tilde user form is replaced by the system folder", "state_dir: ~other\\x\n",
       with({{"USERPROFILE", "/home/a"}}),
       [&](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->StateDir, pd + "/Torvane/state");
       }},
      {"lone tilde without a home folder is replaced", "state_dir: \"~\"\n", base,
       [&](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->StateDir, pd + "/Torvane/state");
       }},
      {"a plain folder is kept", "state_dir: /srv/agent-state\n", base,
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->StateDir, "/srv/agent-state");
       }},
      {"blank enrolment token variable wins and the file is not read", std::nullopt,
       with({{"TORVANE_ENROLLMENT_TOKEN", "   "}, {"TORVANE_ENROLLMENT_TOKEN_FILE", tokenFile}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->Auth.EnrollmentToken, "");
       }},
      {"enrolment token variable is trimmed", std::nullopt, with({{"TORVANE_ENROLLMENT_TOKEN", " env-token\t"}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->Auth.EnrollmentToken, "env-token");
         EXPECT_TRUE(r->Auth.enrollmentTokenFromEnv);
       }},
      {"token files are read and trimmed", std::nullopt,
       with({{"TORVANE_ENROLLMENT_TOKEN_FILE", tokenFile}, {"TORVANE_OIDC_TOKEN_FILE", tokenFile}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->Auth.EnrollmentToken, "file-token");
         EXPECT_EQ(r->Auth.OIDCToken, "file-token");
         EXPECT_TRUE(r->Auth.oidcTokenFromEnv);
       }},
      {"unreadable token file leaves the token empty", std::nullopt,
       with({{"TORVANE_OIDC_TOKEN_FILE", dir.file("missing-token")}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->Auth.OIDCToken, "");
         EXPECT_FALSE(r->Auth.oidcTokenFromEnv);
       }},
      {"tokens in agent.yaml win over both variables",
       "auth:\n  enrollment_token: yaml-enrol\n  oidc_token: yaml-oidc\n",
       with({{"TORVANE_ENROLLMENT_TOKEN", "env"}, {"TORVANE_ENROLLMENT_TOKEN_FILE", tokenFile},
             {"TORVANE_OIDC_TOKEN", "env"}, {"TORVANE_OIDC_TOKEN_FILE", tokenFile}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->Auth.EnrollmentToken, "yaml-enrol");
         EXPECT_EQ(r->Auth.OIDCToken, "yaml-oidc");
         EXPECT_FALSE(r->Auth.enrollmentTokenFromEnv);
         EXPECT_FALSE(r->Auth.oidcTokenFromEnv);
       }},
      {"control-plane variable is taken verbatim", std::nullopt,
       with({{"TORVANE_CONTROL_PLANE_URL", "https://cp.test  "}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->ControlPlane.URL, "https://cp.test  ");
       }},
      {"control-plane address in the file wins", "control_plane:\n  url: https://file.test\n",
       with({{"TORVANE_CONTROL_PLANE_URL", "https://env.test"}}),
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->ControlPlane.URL, "https://file.test");
       }},
      {"unknown keys are ignored", "surprise: 1\nwg:\n  iface: tvn9\n  mtu: 1280\n  extra: [1, 2]\n", base,
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->WireGuard.Interface, "tvn9");
       }},
      {"kill-switch timeout 0 is stored, the accessor gives 15 min",
       "security:\n  kill_switch_safety_timeout_min: 0\n", base,
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value());
         EXPECT_EQ(r->Security.KillSwitchSafetyTimeoutMin, 0);
         EXPECT_EQ(r->Security.KillSwitchSafetyTimeout(), 15min);
       }},
      {"every kind of value",
       "security:\n  tls_pins:\n    - sha256/AAAA\n    - sha256/BBBB\n  managed_mode: yes\n"
       "wg:\n  listen_port: 0x1F\nhealth:\n  enabled: True\n  interval_sec: 7\n"
       "farway:\n  preferred_regions: [eu-west, us-east]\n  enabled: true\n"
       "preferences: ~\n",
       base,
       [](const Result<Config>& r) {
         ASSERT_TRUE(r.has_value()) << r.error().message();
         EXPECT_EQ(r->Security.TLSPins, (std::vector<std::string>{"sha256/AAAA", "sha256/BBBB"}));
         EXPECT_TRUE(r->Security.TLSPinsRequired());
         EXPECT_EQ(r->WireGuard.ListenPort, 31);
         EXPECT_TRUE(r->Health.Enabled);
         EXPECT_EQ(r->Health.Interval(), 7s);
         EXPECT_EQ(r->Farway.PreferredRegions, (std::vector<std::string>{"eu-west", "us-east"}));
         EXPECT_TRUE(r->Farway.Enabled);
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env(c.env);
    std::string path = dir.file("agent.yaml");
    ASSERT_TRUE(files::remove(path).has_value());
    if (c.file) {
      ASSERT_TRUE(files::writeAtomic(path, *c.file).has_value());
    }
    c.check(Load(path));
  }
}

TEST(Load, BadFilesFailWithTheirKindOfError) {
  files::TempDir dir("config-test");
  EnvScope env(Env{{"PROGRAMDATA", dir.path()}});
  struct Case {
    std::string name;
    std::string file;
    std::string wantPrefix;
    std::string wantPart;  // also in the message
  } cases[] = {
      {"text where an integer belongs", "control_plane:\n  heartbeat_interval: abc\n", "parse config: ",
       "control_plane.heartbeat_interval"},
      {"malformed YAML", "control_plane: [\n", "parse config: ", "yaml-cpp"},
      {"bad indentation", "wg:\n  iface: a\n iface2: b\n", "parse config: ", ""},
      {"quoted number", "control_plane:\n  heartbeat_interval: \"30\"\n", "parse config: ", "integer"},
      {"integer overflow", "wg:\n  listen_port: 99999999999999999999\n", "parse config: ", "listen_port"},
      {"float for an integer", "wg:\n  listen_port: 1.5\n", "parse config: ", "listen_port"},
      {"not a flag", "security:\n  managed_mode: maybe\n", "parse config: ", "security.managed_mode"},
      {"scalar where a section belongs", "wg: tvn0\n", "parse config: ", "wg"},
      {"list where a text belongs", "log_level: [debug]\n", "parse config: ", "log_level"},
      {"scalar where a list belongs", "security:\n  tls_pins: sha256/AAAA\n", "parse config: ", "tls_pins"},
      {"mapping inside a list", "farway:\n  preferred_regions:\n    - {a: b}\n", "parse config: ", "preferred_regions"},
      {"document that is not a mapping", "- a\n- b\n", "parse config: ", "mapping"},
      {"key given twice", "wg:\n  iface: a\n  iface: b\n", "parse config: ", "more than once"},
      {"raw control character", "log_level: a\x01b\n", "parse config: ", "control characters"},
      {"invalid UTF-8", "log_level: \xff\n", "parse config: ", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("agent.yaml");
    ASSERT_TRUE(files::writeAtomic(path, c.file).has_value());
    auto r = Load(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.wantPart), std::string::npos) << r.error().message();
    // Callers tell a broken file from an unreadable one by identity, not by text.
    EXPECT_TRUE(errors::is(r.error(), ErrConfigParse)) << r.error().message();
  }
}

TEST(Load, UnreadableFileIsAReadError) {
  files::TempDir dir("config-test");
  std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(files::mkdirAll(path).has_value());  // a folder in the file's place
  auto r = Load(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("read config: ")) << r.error().message();
  EXPECT_FALSE(errors::is(r.error(), ErrConfigParse));
}

Config sampleConfig() {
  Config c;
  c.ControlPlane = {"https://cp.example", 45};
  c.LogLevel = "debug";
  c.StateDir = "/srv/state";
  c.WireGuard = {"tvn0", "100.64.0.2/32", "100.64.0.1", 51820};
  c.Health = {true, 12};
  c.Observe = {"127.0.0.1:9100", true};
  c.Security.TLSPins = {"sha256/AAAA", "sha256/BBBB"};
  c.Security.KillSwitchSafetyTimeoutMin = 20;
  c.Security.RequireTLSPins = true;
  c.Auth.EntraAutoLogin = true;
  c.Auth.EntraClientID = "11111111-2222-3333-4444-555555555555";
  c.Auth.EnrollmentToken = "enrol-secret";
  c.Failover = defaultFailover();
  c.Preferences = {true, false};
  c.Farway.PreferredRegions = {"eu-west"};
  c.Farway.WGConfigDir = "/srv/farway";
  c.Farway.Enabled = true;
  return c;
}

TEST(Marshal, BlockStyleInTheRecordsOrder) {
  Config c = sampleConfig();
  auto text = Marshal(c);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "control_plane:\n"
            "  url: https://cp.example\n"
            "  heartbeat_interval: 45\n"
            "log_level: debug\n"
            "state_dir: /srv/state\n"
            "wg:\n"
            "  iface: tvn0\n"
            "  address_cidr: 100.64.0.2/32\n"
            "  dns: 100.64.0.1\n"
            "  listen_port: 51820\n"
            "health:\n"
            "  enabled: true\n"
            "  interval_sec: 12\n"
            "observe:\n"
            "  metrics_addr: 127.0.0.1:9100\n"
            "  enable_metrics: true\n"
            "security:\n"
            "  tls_pins:\n"
            "    - sha256/AAAA\n"
            "    - sha256/BBBB\n"
            "  kill_switch_safety_timeout_min: 20\n"
            "  managed_mode: false\n"
            "  require_tls_pins: true\n"
            "auth:\n"
            "  entra_auto_login: true\n"
            "  entra_client_id: 11111111-2222-3333-4444-555555555555\n"
            "  enrollment_token: enrol-secret\n"
            "failover:\n"
            "  check_interval_sec: 1\n"
            "  min_hold_sec: 30\n"
            "  stale_threshold_sec: 180\n"
            "  degraded_threshold_sec: 90\n"
            "  latency_threshold_ms: 500\n"
            "  failure_threshold: 2\n"
            "  gateway_probe_fail_threshold: 2\n"
            "  gateway_probe_timeout_ms: 500\n"
            "  gateway_probe_port: 22\n"
            "  standby_gateway_probe_sec: 15\n"
            "preferences:\n"
            "  launch_on_startup: true\n"
            "  auto_connect: false\n"
            "farway:\n"
            "  preferred_regions:\n"
            "    - eu-west\n"
            "  wg_config_dir: /srv/farway\n"
            "  enabled: true\n");
}

TEST(Marshal, EmptyValuesAndOmittedKeys) {
  Config c;
  auto text = Marshal(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("  tls_pins: []\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("  address_cidr: \"\"\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("enrollment_token"), std::string::npos);
  EXPECT_EQ(text->find("oidc_token"), std::string::npos);
  EXPECT_NE(text->find("farway:\n  preferred_regions: []\n  wg_config_dir: \"\"\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("enabled: false\n", text->find("farway:")), std::string::npos) << *text;
}

TEST(Marshal, TextsSurviveTheRoundTrip) {
  Config c = sampleConfig();
  const std::string tricky[] = {"",       "true",    "~",        "null",   "123",     "a: b",     "#x",
                                " lead",  "trail ",  "multi\nline", "z\u00fcrich", "- x", "'",   "\"q\"",
                                "no",     "0x10",    "cr\rx",    "tab\tx", "\x01",    "[a]",      "{b}",
                                "*a",     "&a",      "!t",       "%x",     "@x",      "a #b",     "---",
                                "...",    "? x",     "|",        ">",      "nel\u0085x", "ls\u2028x", "C:\\x\\y"};
  for (const std::string& s : tricky) {
    SCOPED_TRACE(::testing::PrintToString(s));
    c.LogLevel = s;
    c.Auth.EntraClientID = s;
    c.Farway.PreferredRegions = {s, "x"};
    auto text = Marshal(c);
    ASSERT_TRUE(text.has_value());
    auto back = parse(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
  }
}

TEST(Save, EnvironmentTokensStayOutOfTheFile) {
  files::TempDir dir("config-test");
  std::string tokenFile = dir.file("oidc.txt");
  ASSERT_TRUE(files::writeAtomic(tokenFile, "oidc-from-file").has_value());
  EnvScope env(Env{{"PROGRAMDATA", dir.path()},
                 {"TORVANE_CONTROL_PLANE_URL", "https://env-cp.test"},
                 {"TORVANE_ENROLLMENT_TOKEN", "enrol-from-env"},
                 {"TORVANE_OIDC_TOKEN_FILE", tokenFile}});
  std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(files::writeAtomic(path, "log_level: warn\nunknown_key: 1\n").has_value());

  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ(cfg->Auth.EnrollmentToken, "enrol-from-env");
  cfg->Preferences.AutoConnect = true;
  ASSERT_TRUE(Save(path, *cfg).has_value());

  auto written = files::readFile(path);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->find("enrol-from-env"), std::string::npos) << *written;
  EXPECT_EQ(written->find("oidc-from-file"), std::string::npos) << *written;
  EXPECT_NE(written->find("url: https://env-cp.test\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("heartbeat_interval: 30\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("log_level: warn\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("auto_connect: true\n"), std::string::npos) << *written;

  namespace fs = std::filesystem;
#ifndef _WIN32  // Windows has access lists instead (the kit's tests check its owner-only one)
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Only the file itself (and the token file) remain: no temporary left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);

  // A token the file holds itself is kept.
  cfg->Auth.OIDCToken = "typed-in";
  cfg->Auth.oidcTokenFromEnv = false;
  ASSERT_TRUE(Save(path, *cfg).has_value());
  auto again = parse(*files::readFile(path));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Auth.OIDCToken, "typed-in");
  EXPECT_EQ(again->Auth.EnrollmentToken, "");
}

TEST(Save, FailedWriteKeepsTheOldFile) {
  files::TempDir dir("config-test");
  std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(files::mkdirAll(path + "/keep").has_value());
  // The target is a non-empty folder, so the final rename must fail.
  EXPECT_FALSE(Save(path, sampleConfig()).has_value());
  EXPECT_TRUE(files::exists(path + "/keep"));
  EXPECT_FALSE(Save(dir.file("missing/agent.yaml"), sampleConfig()).has_value());
}

TEST(Save, RefusesAFileMarkedReadOnly) {
  files::TempDir dir("config-test");
  std::string path = dir.file("agent.yaml");
  ASSERT_TRUE(Save(path, sampleConfig()).has_value());
  auto marker = platform::systemReadOnlyMarker();
  ASSERT_TRUE(marker->mark(path).has_value());
  auto before = files::readFile(path);
  Config changed = sampleConfig();
  changed.LogLevel = "debug";
  auto st = Save(path, changed);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::is(st.error(), platform::ErrMarkedReadOnly));
  EXPECT_EQ(*files::readFile(path), *before);
  ASSERT_TRUE(marker->clear(path).has_value());
  EXPECT_TRUE(Save(path, changed).has_value());
}

TEST(Paths, Defaults) {
  EnvScope env(Env{{"PROGRAMDATA", "/pd/"}});
  EXPECT_EQ(DefaultPath(), "/pd/Torvane/agent.yaml");
  EXPECT_EQ(systemStateDir(), "/pd/Torvane/state");
}

TEST(ExpandTilde, Table) {
  struct Case {
    std::string home;
    std::string in, want;
  } cases[] = {
      {"/home/a", "~", "/home/a"},
      {"/home/a", "~/agent", "/home/a/agent"},
      {"/home/a", "~\\agent", "/home/a/agent"},
      {"/home/a", "~/", "/home/a"},
      {"/home/a", "~//x/./y/../z", "/home/a/x/z"},
      {"/home/a", "~other", "~other"},
      {"/home/a", "/abs", "/abs"},
      {"/home/a", "", ""},
      {"", "~/agent", "~/agent"},
  };
  for (const auto& c : cases) {
    EnvScope env(Env{{"USERPROFILE", c.home}});
    EXPECT_EQ(expandTilde(c.in), c.want) << "in=" << c.in << " home=" << c.home;
  }
}

TEST(FailoverConfig, AccessorsConvertWithoutDefaulting) {
  FailoverConfig f;
  f.GatewayProbeTimeoutMs = 250;
  f.StandbyGatewayProbeSec = 15;
  EXPECT_EQ(f.CheckInterval(), 0s);
  EXPECT_EQ(f.GatewayProbeTimeout(), 250ms);
  EXPECT_EQ(f.StandbyGatewayProbeInterval(), 15s);
  FailoverConfig d = f.Defaults();
  EXPECT_EQ(d.CheckIntervalSec, 1);
  EXPECT_EQ(d.GatewayProbeTimeoutMs, 250);
  FailoverConfig neg;
  neg.GatewayProbePort = -1;
  EXPECT_EQ(neg.Defaults(), defaultFailover());
}

}  // namespace
}  // namespace torvane::config
