#include "internal/cli/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/cli/app_testing.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/platform/localsocket.hpp"

namespace torvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Globals, ModeAndCommandWords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;  // variables present
    Mode mode;
    std::vector<std::string> kept;
  } cases[] = {
      {{"status", "-h"}, {}, ModeAuto, {"help", "status"}},
      {{"logs", "--version"}, {}, ModeAuto, {"version", "logs"}},
      {{"a", "-h", "b"}, {}, ModeAuto, {"help", "a", "b"}},
      {{"--json", "--plain", "status"}, {}, ModePlain, {"status"}},
      {{"--plain", "--json", "status"}, {}, ModeJSON, {"status"}},
      {{"--no-color", "--json"}, {}, ModeJSON, {}},
      {{"--json", "--no-color"}, {}, ModeJSON, {}},
      {{"--rich", "-no-color"}, {}, ModeRich, {}},
      {{"-no-color"}, {}, ModePlain, {}},
      {{"--", "--json", "status"}, {}, ModeJSON, {"--", "status"}},
      {{"--json=true", "-JSON", "-help"}, {}, ModeAuto, {"--json=true", "-JSON", "-help"}},
      {{"status"}, {"NO_COLOR"}, ModePlain, {"status"}},
      {{"--rich"}, {"NO_COLOR"}, ModeRich, {}},
  };
  for (const auto& c : cases) {
    App app;
    std::map<std::string, std::string> env;
    for (const auto& e : c.env) env[e] = "";
    app.getenv = [&](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(app.parseGlobals(c.args), c.kept) << text::join(c.args, " ");
    EXPECT_EQ(app.Mode, c.mode) << text::join(c.args, " ");
  }
}

// One row per command line: what reaches standard output, standard error and the exit code.
TEST(Execute, UsageErrorsAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"nosuch"}, 2, "unknown command: nosuch\nrun kelvoctl help for usage\n"},
      {{"--json", "--", "status"}, 2, "unknown command: --\nrun kelvoctl help for usage\n"},
      {{"uninstall"}, 2, "unknown command: uninstall\nrun kelvoctl help for usage\n"},
      {{"gw", "extra"}, 2, "error: kelvoctl gateways takes no arguments (got \"extra\")\nrun kelvoctl help gw for usage\n"},
      {{"up", "--force"}, 2, "error: kelvoctl up takes no arguments (got \"--force\")\nrun kelvoctl help up for usage\n"},
      {{"status", "a", "b"}, 2, "error: kelvoctl status takes no arguments (got \"a b\")\nrun kelvoctl help status for usage\n"},
      {{"status", "--bogus"}, 2, "error: unknown flag: -bogus\nrun kelvoctl help status for usage\n"},
      {{"status", "-help"}, 2, "error: flag: help requested\nrun kelvoctl help status for usage\n"},
      {{"posture", "--x"}, 2, "error: unknown flag: -x\nrun kelvoctl help posture for usage\n"},
      {{"version", "extra"}, 2, "error: kelvoctl version takes no arguments (got \"extra\")\nrun kelvoctl help version for usage\n"},
      {{"logs", "--version"}, 2, "error: kelvoctl version takes no arguments (got \"logs\")\nrun kelvoctl help version for usage\n"},
      {{"accounts", "frob"}, 2,
       "error: unknown accounts subcommand \"frob\"; usage: kelvoctl accounts [list | switch <id> | remove <id>]\n"
       "run kelvoctl help accounts for usage\n"},
      {{"failover"}, 2, "error: usage: kelvoctl failover <gateway_id>\nrun kelvoctl help failover for usage\n"},
      {{"exit", "select"}, 2, "error: usage: kelvoctl exit-node use <id>\nrun kelvoctl help exit for usage\n"},
      {{"exit-node", "frob"}, 2,
       "error: unknown exit-node subcommand \"frob\"; usage: kelvoctl exit-node [on | off | use <id>]\n"
       "run kelvoctl help exit-node for usage\n"},
      {{"farway", "frob"}, 2,
       "error: unknown farway subcommand \"frob\"; usage: kelvoctl farway [status | enroll | switch-region <r> | "
       "revoke]\nrun kelvoctl help farway for usage\n"},
      {{"farway", "switch-region"}, 2,
       "error: usage: kelvoctl farway switch-region <region>\nrun kelvoctl help farway for usage\n"},
      {{"settings", "show"}, 2,
       "error: unknown settings subcommand \"show\"; usage: kelvoctl settings [set --log-level L | --auto-connect b | "
       "--on-startup b]\nrun kelvoctl help settings for usage\n"},
      {{"settings", "set"}, 2,
       "error: nothing to change; usage: kelvoctl settings set [--log-level L] [--auto-connect b] [--on-startup b]\n"
       "run kelvoctl help settings for usage\n"},
      {{"settings", "set", "--tls-pins="}, 2,
       "error: nothing to change; usage: kelvoctl settings set [--log-level L] [--auto-connect b] [--on-startup b]\n"
       "run kelvoctl help settings for usage\n"},
      {{"settings", "set", "--auto-connect"}, 2,
       "error: flag needs an argument: -auto-connect\nrun kelvoctl help settings for usage\n"},
      {{"settings", "set", "--auto-connect", "maybe"}, 2,
       "error: invalid value \"maybe\" for flag -auto-connect: want true or false, got \"maybe\"\n"
       "run kelvoctl help settings for usage\n"},
      // Every occurrence is checked, not only the last.
      {{"settings", "set", "--auto-connect", "maybe", "--auto-connect", "yes"}, 2,
       "error: invalid value \"maybe\" for flag -auto-connect: want true or false, got \"maybe\"\n"
       "run kelvoctl help settings for usage\n"},
      {{"settings", "set", "--on-startup=maybe", "--on-startup=off"}, 2,
       "error: invalid value \"maybe\" for flag -on-startup: want true or false, got \"maybe\"\n"
       "run kelvoctl help settings for usage\n"},
      {{"help", "nosuch"}, 2,
       "error: unknown help topic \"nosuch\"; usage: kelvoctl help [command]\nrun kelvoctl help help for usage\n"},
      {{"settings", "set", "--log-level", "debug", "extra"}, 2,
       "error: kelvoctl settings set takes no arguments (got \"extra\")\nrun kelvoctl help settings for usage\n"},
      {{"login", "---token"}, 2, "error: bad flag syntax: ---token\nrun kelvoctl help login for usage\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto r = h.run(c.args);
    EXPECT_EQ(r.code, c.code) << text::join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << text::join(c.args, " ");
    EXPECT_EQ(r.out, "") << text::join(c.args, " ");
    EXPECT_EQ(r.dials, 0) << "a usage error never reaches the agent: " << text::join(c.args, " ");
  }
}

TEST(Execute, AcknowledgementsAndTheCallsBehindThem) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string call;
    std::string then = "";  // a second call, after the first
  } cases[] = {
      {{"up"}, "✓ Tunnel connecting…\n", "Start"},
      {{"connect"}, "✓ Tunnel connecting…\n", "Start"},
      // The disconnect's lowering of the kill switch is read back at once.
      {{"down"}, "✓ Tunnel disconnected\n", "Stop", "GetStatus"},
      {{"logout"}, "✓ Signed out\n", "Logout"},
      {{"sync"}, "✓ Policy re-sync requested\n", "RefreshPolicy"},
      {{"failover", "gw1", "extra"}, "✓ Failing over to gw1\n", "Failover gw1"},
      {{"exit-node", "on", "x"}, "✓ Exit-node routing enabled\n", "SetExitNodeEnabled true"},
      {{"exit", "disable"}, "✓ Exit-node routing disabled\n", "SetExitNodeEnabled false"},
      {{"exit-node", "use", "ex-1"}, "✓ Exit node set to ex-1\n", "SelectExitNode ex-1"},
      {{"accounts", "switch", "acct-2", "x"}, "✓ Switched to acct-2\n", "SwitchAccount acct-2"},
      {{"account", "remove", "acct-3"}, "✓ Removed acct-3\n", "RemoveAccount acct-3"},
      {{"farway", "enroll"}, "✓ Farway enrollment started\n", "FarwayEnroll"},
      {{"farway", "revoke", "--reason", "lost laptop", "x"}, "✓ Farway egress revoked\n", "FarwayRevoke lost laptop"},
      {{"farway", "revoke"}, "✓ Farway egress revoked\n", "FarwayRevoke operator"},
      {{"farway", "switch-region", "eu-west"}, "✓ Switching Farway egress to eu-west\n",
       "FarwaySwitchRegion eu-west operator"},
      {{"farway", "switch-region", "--region", "eu-west"}, "✓ Switching Farway egress to eu-west\n",
       "FarwaySwitchRegion eu-west operator"},
      {{"farway", "switch-region", "--region", "a", "b"}, "✓ Switching Farway egress to a\n",
       "FarwaySwitchRegion a operator"},
      {{"farway", "switch-region", "eu-west", "--trigger", "x"}, "✓ Switching Farway egress to eu-west\n",
       "FarwaySwitchRegion eu-west operator"},
      {{"farway", "switch-region", "--trigger=ops", "us"}, "✓ Switching Farway egress to us\n",
       "FarwaySwitchRegion us ops"},
      {{"settings", "set", "--log-level", "debug"}, "✓ Settings applied\n", "ApplySettings"},
  };
  for (const auto& c : cases) {
    Harness h;
    const auto r = h.run(c.args);
    EXPECT_EQ(r.code, 0) << text::join(c.args, " ") << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << text::join(c.args, " ");
    std::vector<std::string> calls = {c.call};
    if (!c.then.empty()) calls.push_back(c.then);
    EXPECT_EQ(h.daemon->calls, calls) << text::join(c.args, " ");
    EXPECT_EQ(r.dials, 1);
    EXPECT_TRUE(h.daemon->closed) << "the connection is closed when the command ends";
  }
}

// The agent answers a failover once the move is done or refused, after waiting for its
// engine to take the request and then to carry it out: the command waits longer than that,
// so a late answer is never taken for a time-out while the move still happens.
TEST(Execute, AFailoverWaitsLongerThanTheAgentDoes) {
  Harness h;
  const TimePoint before = std::chrono::system_clock::now();
  const auto r = h.run({"failover", "gw-2"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(h.daemon->failoverDeadline) << "no deadline: the pipe client's 10 s exchange bound applies";
  EXPECT_GT(*h.daemon->failoverDeadline - before, ipc::kFailoverTakeLimit + ipc::kFailoverServeLimit);
}

// An empty sub-command is no sub-command: each command with sub-commands shows its record.
TEST(Execute, EmptySubcommandShows) {
  const std::pair<std::string, std::string> cases[] = {
      {"accounts", "ListAccounts"}, {"exit-node", "GetStatus"}, {"farway", "FarwayStatus"}, {"settings", "GetSettings"}};
  for (const auto& [name, call] : cases) {
    Harness h;
    const auto r = h.run({"--json", name, ""});
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(h.daemon->calls, std::vector<std::string>{call}) << name;
  }
}

// A disconnect is one answer: "disconnected" only when nothing else holds the computer, and
// otherwise, in every output mode, one error that says both what happened and what still
// holds, with nothing on standard output that a script could take for success.
TEST(Execute, ADisconnectSaysWhatHappenedAndWhatStillHolds) {
  const std::string lowerError = "rules still in force (Torvane-KillSwitch-BlockAll): nftables refused it";
  const std::string noAnswer = "error: the agent did not answer the disconnect within 1m0s; it may still be under way\n";
  struct Case {
    std::string what;
    std::function<void(FakeDaemon&)> agent;
    std::string err;
  } cases[] = {
      {"the lowering left the switch's rules",
       [&](FakeDaemon& d) { d.status.KillSwitchLowerError = lowerError; },
       "error: Tunnel disconnected. Kill switch not lowered, its rules still hold: " + lowerError + " (retrying)\n"},
      {"the switch is raised after the disconnect", [](FakeDaemon& d) { d.status.KillSwitchActive = true; },
       "error: Tunnel disconnected. Kill switch still raised, its rules block this computer's traffic.\n"},
      {"the switch's status cannot be read", [](FakeDaemon& d) { d.errors.emplace("GetStatus", Error("EOF")); },
       "error: Tunnel disconnected. Whether the kill switch's rules still hold could not be read: EOF\n"},
      {"no answer while the lowering goes on",
       [](FakeDaemon& d) {
         d.errors.emplace("Stop", ipcclient::ErrNoAnswer);
         d.status.ConnectionState = "disconnected";
         d.status.KillSwitchActive = true;
       },
       noAnswer + "Now the tunnel is down. Kill switch still raised, its rules block this computer's traffic.\n"},
      {"no answer, and the lowering left the rules",
       [&](FakeDaemon& d) {
         d.errors.emplace("Stop", ipcclient::ErrNoAnswer);
         d.status.ConnectionState = "disconnected";
         d.status.KillSwitchKeptRules = true;
         d.status.KillSwitchLowerError = lowerError;
       },
       noAnswer + "Now the tunnel is down. Kill switch not lowered, its rules still hold: " + lowerError +
           " (retrying)\n"},
      {"no answer before the engine is down",
       [](FakeDaemon& d) {
         d.errors.emplace("Stop", ipcclient::ErrNoAnswer);
         d.status.ConnectionState = "connected";
       },
       noAnswer + "Now the tunnel is connected. No rule of the kill switch holds.\n"},
      {"no answer, and no status either",
       [](FakeDaemon& d) {
         d.errors.emplace("Stop", ipcclient::ErrNoAnswer);
         d.errors.emplace("GetStatus", ipcclient::ErrNoAnswer);
       },
       noAnswer + "Its status could not be read either: i/o timeout\n"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"down"}, {"--json", "down"}}) {
      SCOPED_TRACE(c.what + ": " + text::join(args, " "));
      Harness h;
      c.agent(*h.daemon);
      const auto r = h.run(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "") << "an answer on standard output besides the error";
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(h.daemon->calls, (std::vector<std::string>{"Stop", "GetStatus"}));
    }
  }
}

// The agent answers a disconnect once the kill switch is lowered, which a slow firewall makes
// longer than an exchange's usual bound: the command waits for it as long as the method
// table says.
TEST(Execute, ADisconnectWaitsForTheLowering) {
  Harness h;
  const TimePoint before = std::chrono::system_clock::now();
  const auto r = h.run({"down"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(h.daemon->stopDeadline) << "no deadline: the pipe client's exchange bound applies";
  EXPECT_GT(*h.daemon->stopDeadline - before, ipcclient::kExchangeBound);
  EXPECT_GE(*h.daemon->stopDeadline - before, ipc::method::Stop.spec.timeout);
}

TEST(Execute, JSONAcknowledgementIsOneCompactLine) {
  Harness h;
  const auto r = h.run({"--json", "down"});
  EXPECT_EQ(r.out, "{\"message\":\"Tunnel disconnected\",\"ok\":true}\n");
}

TEST(Execute, AgentErrorsPassThroughWithExitCodeOne) {
  Harness h;
  h.daemon->errors.emplace("Stop", Error("disconnect blocked by device policy"));
  auto r = h.run({"--json", "down"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: disconnect blocked by device policy\n");

  Harness unreachable;
  unreachable.dialError = Error("dial pipe: connect /run/x.sock: No such file or directory");
  r = unreachable.run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: cannot reach the Torvane agent: dial pipe: connect /run/x.sock: No such file or directory\n" +
                std::string(kAgentStartHint));
}

TEST(Execute, RefusedConnectionIsOneClearLine) {
  struct Case {
    Error err;
    bool root;
    bool clear;
    bool folder = false;  // told as the folder in the way, not as whom the agent admits
  } cases[] = {
      // A folder on the socket's way that the user may not enter: the agent never saw them.
      {Error("dial pipe: connect /tmp/d/Torvane/agent.sock: permission denied: the folder /tmp/d on its way does not "
             "let this user in",
             platform::ErrSocketFolderDenied),
       false, true, true},
      // What a refused client meets, by kind; the texts are the system's own.
      {Error("EOF", ipcclient::ErrRefused), false, true},
      {Error("read: Connection reset by peer", ipcclient::ErrRefused), false, true},
      {Error("write: Broken pipe", ipcclient::ErrRefused), false, true},
      {Error("dial pipe: connect /run/torvane/agent.sock: Permission denied", ErrPermission), false, true},
      {Error("EOF", ipcclient::ErrRefused), true, false},
      // A connection the agent answered on and then closed (it stopped) is no refusal, nor
      // is a socket nobody listens on or that is not there.
      {ipcclient::ErrEOF, false, false},
      {Error("read: Connection reset by peer", platform::ErrConnectionReset), false, false},
      {Error("write: Broken pipe", platform::ErrConnectionReset), false, false},
      {Error("dial pipe: connect /run/torvane/agent.sock: Connection refused"), false, false},
      {Error("dial pipe: connect /run/torvane/agent.sock: No such file or directory", ErrNotExist), false, false},
      // An answer from the agent is no refusal, whatever its text says.
      {Error("EOF"), false, false},
      {Error("the agent closed the connection without answering"), false, false},
      {Error("disconnect blocked by device policy"), false, false},
  };
  for (const auto& c : cases) {
    auto line = refusedConnectionLine(c.err, c.root);
    EXPECT_EQ(line.has_value(), c.clear) << c.err.message();
    if (line) {
      EXPECT_THAT(*line, HasSubstr("run kelvoctl with sudo"));
      if (c.folder) {
        EXPECT_EQ(*line, c.err.message() + ": run kelvoctl with sudo");
      } else {
        EXPECT_THAT(*line, HasSubstr(std::string(ipcclient::kWhoMayConnect)));
      }
    }
  }
}

// Output that is no console, or plain or JSON output on one, gets the status card: with no
// command, for status --watch and for the dashboard itself.
TEST(Execute, DefaultCommandIsStatusOffTheConsole) {
  struct Case {
    bool tty;
    std::vector<std::string> args;
  } cases[] = {
      {false, {}}, {false, {"status", "--watch"}}, {false, {"--rich"}}, {false, {"dashboard", "extra"}},
      {true, {"--plain"}}, {true, {"--json"}}, {true, {"--no-color", "status", "--watch"}}, {true, {"top", "--json"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.tty = c.tty;
    const auto r = h.run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(h.daemon->calls, (std::vector<std::string>{"GetStatus", "LoginStatus"})) << text::join(c.args, " ");
  }
  Harness env;
  env.tty = true;
  env.env["NO_COLOR"] = "1";
  EXPECT_EQ(env.run({}).code, 0);
  EXPECT_EQ(env.daemon->calls, (std::vector<std::string>{"GetStatus", "LoginStatus"}));
}

TEST(Settings, ChangeRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string wantJSON;
  } cases[] = {
      {{"--auto-connect", "YES"}, R"({"log_level":"","tls_pins":null,"auto_connect":true})"},
      {{"--auto-connect=off", "--on-startup", "1"},
       R"({"log_level":"","tls_pins":null,"launch_on_startup":true,"auto_connect":false})"},
      {{"--auto-connect=on", "--auto-connect=no"},
       R"({"log_level":"","tls_pins":null,"auto_connect":false})"},
      {{"--tls-pins", "a, b,"},
       R"({"log_level":"","tls_pins":["a"," b",""]})"},
      {{"--log-level", "LOUD"}, R"({"log_level":"LOUD","tls_pins":null})"},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<std::string> args{"settings", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = h.run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ipc::marshal(h.daemon->lastSettings), c.wantJSON) << text::join(c.args, " ");
  }
}

TEST(Posture, ReportsThisMachinesChecksWithTheirVerifyCommands) {
  Harness h;
  ipc::PostureCheckResult firewall;
  firewall.Type = "firewall";
  firewall.Details = "No firewall drops incoming traffic";
  h.daemon->status.PostureChecks = {firewall};
  auto r = h.run({"--plain", "posture"});
  ASSERT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("verify  ufw status"));
  EXPECT_THAT(r.out, HasSubstr("nft list ruleset"));
  r = h.run({"--json", "posture"});
  EXPECT_THAT(r.out, HasSubstr(R"("platform": "linux")"));
}

TEST(JSONOutput, RecordsIndentedAndParsedBack) {
  Harness h;
  h.daemon->status.ConnectionState = "connected";
  h.daemon->status.TunnelIP = "100.64.0.7";
  h.daemon->status.LastError = "<&>";
  h.daemon->loginStatus.Authorized = true;
  auto r = h.run({"status", "--json"});
  ASSERT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("{\n  \""));
  EXPECT_THAT(r.out, HasSubstr("\\u003c\\u0026\\u003e"));
  auto back = ipc::unmarshal<ipc::StatusResult>(r.out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->TunnelIP, "100.64.0.7");
  EXPECT_EQ(back->LastError, "<&>");
  EXPECT_EQ(json::parse(r.out)->count("authorized"), 0u) << "only the status record";

  Harness none;
  r = none.run({"--json", "gateways"});
  EXPECT_EQ(r.out, "null\n");
  ipc::PeerInfo peer;
  peer.ID = "gw-1";
  peer.Status = "online";
  none.daemon->status.Peers.push_back(peer);
  r = none.run({"gateways", "--json"});
  EXPECT_THAT(r.out, StartsWith("[\n  {\n    \"id\": \"gw-1\""));

  Harness v;
  r = v.run({"--json", "version"});
  auto j = json::parse(r.out);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->size(), 4u);
  for (const char* key : {"arch", "compiler", "os", "version"}) EXPECT_TRUE(j->contains(key)) << key;
}

TEST(Status, LoginFailureStillDrawsTheCard) {
  Harness h;
  h.daemon->errors.emplace("LoginStatus", Error("boom"));
  const auto r = h.run({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("not logged in  (kelvoctl login)"));
}

TEST(Help, PagesAndTheirPlainForm) {
  Harness h;
  const auto overview = h.run({"help"});
  EXPECT_EQ(overview.code, 0);
  EXPECT_THAT(overview.out, StartsWith("Torvane · kelvoctl\n"));
  EXPECT_EQ(overview.out.find('`'), std::string::npos);
  EXPECT_EQ(overview.out.find("```"), std::string::npos);
  EXPECT_THAT(overview.out, HasSubstr("\n- status [--watch] — Show connection status\n"));
  EXPECT_EQ(h.run({"help", ""}).out, overview.out);
  EXPECT_EQ(h.run({"--json", "help"}).out, overview.out);
  int items = 0;
  for (const auto& l : text::split(overview.out, "\n")) items += l.starts_with("- ") && !l.starts_with("- --");
  EXPECT_EQ(items, 16);
  EXPECT_EQ(overview.out.find("diagnostics"), std::string::npos);

  const auto topic = h.run({"gateways", "-h"});
  EXPECT_EQ(topic.out, h.run({"help", "gw"}).out);
  EXPECT_EQ(topic.out,
            "kelvoctl gateways\n\nList gateways and peers\n\nkelvoctl gateways\n\nAliases: gw, peers\n");
  EXPECT_THAT(h.run({"help", "posture"}).out, HasSubstr("Aliases: checks, compliance"));
  EXPECT_THAT(h.run({"help", "help"}).out, HasSubstr("Aliases: --help"));
}

TEST(Help, StyledPageIsRenderedNotStripped) {
  Harness h;
  h.env["TERM"] = "xterm-256color";
  const auto r = h.run({"--rich", "help"});
  EXPECT_THAT(r.out, HasSubstr("\x1b["));
  EXPECT_EQ(r.out.find('`'), std::string::npos);
  for (const auto& l : text::split(stripSGR(r.out), "\n")) EXPECT_LE(displayWidth(l), 80) << l;
}

TEST(Strip, MarkdownToPlainText) {
  EXPECT_EQ(stripMarkdown("### ## # x"), "x");
  EXPECT_EQ(stripMarkdown("# a\n```\ncode `x`\n```\n\n"), "a\ncode x");
}

}  // namespace
}  // namespace torvane::cli
