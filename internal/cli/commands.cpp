#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/dashboard.hpp"
#include "internal/cli/format.hpp"
#include "internal/cli/logs.hpp"
#include "internal/cli/posture.hpp"
#include "internal/ipc/methods.hpp"

namespace torvane::cli {

namespace {

// The platform whose verify commands the posture card prints: the agent's checks measure
// this machine, so the commands that repeat them are this machine's.
constexpr std::string_view kPosturePlatform = "linux";

template <class T>
json::Json toJ(const T& v) {
  return json::Json(v);
}

Status ack(const Context& ctx, App& app, const std::string& name, const std::vector<std::string>& args,
           Status (Daemon::*op)(const Context&), const std::string& message) {
  if (auto st = noArgs(name, args); !st) return st;
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    if (auto st = (d.*op)(ctx); !st) return st;
    app.ok(message);
    return ok();
  });
}

// What the kill switch still holds, as the status says; nullopt when it holds nothing.
std::optional<std::string> killSwitchStanding(const ipc::StatusResult& st) {
  if (!st.KillSwitchLowerError.empty()) {
    return fmt::format("{} {} (retrying)", kKillSwitchNotLowered, st.KillSwitchLowerError);
  }
  if (st.KillSwitchActive) return std::string(kKillSwitchStillRaised);
  if (st.KillSwitchKeptRules) return std::string(kKillSwitchRulesHold);
  return std::nullopt;
}

// The tunnel's state and what the kill switch holds, for a disconnect whose outcome is not
// known.
std::string disconnectStanding(const ipc::StatusResult& st) {
  std::string tunnel(kTunnelDownNow);
  if (st.ConnectionState == "partial") {
    tunnel = "Now the tunnel is partly connected.";
  } else if (!st.ConnectionState.empty() && st.ConnectionState != "disconnected") {
    tunnel = fmt::format("Now the tunnel is {}.", st.ConnectionState);
  }
  return fmt::format("{} {}", tunnel, killSwitchStanding(st).value_or(std::string(kKillSwitchHoldsNothing)));
}

}  // namespace

Status cmdUp(const Context& ctx, App& app, const std::vector<std::string>& args) {
  return ack(ctx, app, "up", args, &Daemon::Start, "Tunnel connecting…");
}
Status cmdDown(const Context& ctx, App& app, const std::vector<std::string>& args) {
  if (auto st = noArgs("down", args); !st) return st;
  // The agent answers once the engine is down and the kill switch lowered, which a slow
  // firewall can make longer than an exchange's usual bound.
  const Duration limit = ipc::method::Stop.spec.timeout;
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto [asked, cancel] = withTimeout(ctx, limit);
    CancelGuard guard(cancel);
    if (auto st = d.Stop(asked); !st) {
      if (!st.error().is(ipcclient::ErrNoAnswer)) return st;
      // No answer is no failure of the disconnect: it may be lowering the switch still. What
      // holds now is read on a connection of its own, the one the request was on being spent.
      auto status = d.GetStatus(ctx);
      const std::string now = status ? disconnectStanding(*status)
                                     : fmt::format("Its status could not be read either: {}", status.error().message());
      return failf("the agent did not answer the disconnect within {}; it may still be under way\n{}",
                   text::formatDuration(limit), now);
    }
    // The disconnect's answer comes after the lowering of the kill switch: rules it could not
    // take away still block everything, and "disconnected" alone would hide that.
    auto status = d.GetStatus(ctx);
    if (!status) {
      return failf("Tunnel disconnected. Whether the kill switch's rules still hold could not be read: {}",
                   status.error().message());
    }
    if (auto holds = killSwitchStanding(*status)) return failf("Tunnel disconnected. {}", *holds);
    app.ok("Tunnel disconnected");
    return ok();
  });
}
Status cmdLogout(const Context& ctx, App& app, const std::vector<std::string>& args) {
  return ack(ctx, app, "logout", args, &Daemon::Logout, "Signed out");
}
Status cmdRefresh(const Context& ctx, App& app, const std::vector<std::string>& args) {
  return ack(ctx, app, "refresh", args, &Daemon::RefreshPolicy, "Policy re-sync requested");
}

Status cmdStatus(const Context& ctx, App& app, const std::vector<std::string>& args) {
  flags::FlagSet fs("status");
  bool watch = false;
  fs.boolVar(&watch, "watch", false, "refresh continuously (opens dashboard)");
  if (auto st = parseFlags(fs, args); !st) return st;
  if (auto st = noArgs("status", fs.args()); !st) return st;
  if (watch && app.IsTTY) {
    auto it = commands().find("dashboard");
    if (it != commands().end()) return it->second.run(ctx, app, {});
  }
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto st = d.GetStatus(ctx);
    if (!st) return fail(st.error());
    auto login = d.LoginStatus(ctx);
    const ipc::LoginStatusResult l = login ? *login : ipc::LoginStatusResult{};
    return app.emit(toJ(*st), [&] { return app.RenderStatusCard(*st, l); });
  });
}

Status cmdPosture(const Context& ctx, App& app, const std::vector<std::string>& args) {
  flags::FlagSet fs("posture");
  if (auto st = parseFlags(fs, args); !st) return st;
  if (auto st = noArgs("posture", fs.args()); !st) return st;
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto st = d.GetStatus(ctx);
    if (!st) return fail(st.error());
    const std::string platform(kPosturePlatform);
    return app.emit(toJson(buildPostureReport(*st, platform)), [&] { return app.RenderPosture(*st, platform); });
  });
}

Status cmdGateways(const Context& ctx, App& app, const std::vector<std::string>& args) {
  if (auto st = noArgs("gateways", args); !st) return st;
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto st = d.GetStatus(ctx);
    if (!st) return fail(st.error());
    json::Json peers = toJ(*st).value("peers", json::Json());
    return app.emit(peers, [&] { return app.RenderGateways(*st); });
  });
}

// The id given on the command line, or one the user picks from the enrolled accounts.
Result<std::string> pickAccount(const Context& ctx, App& app, Daemon& d, const std::vector<std::string>& args,
                                const std::string& title);

Status cmdAccounts(const Context& ctx, App& app, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args.front();
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (sub.empty() || sub == "list") {
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      auto list = d.ListAccounts(ctx);
      if (!list) return fail(list.error());
      return app.emit(toJ(*list), [&] { return app.RenderAccounts(*list); });
    });
  }
  struct Change {
    std::string title;
    Status (Daemon::*op)(const Context&, const std::string&);
    std::string done;
  };
  Change change;
  if (sub == "switch") {
    change = {"Switch to which account?", &Daemon::SwitchAccount, "Switched to "};
  } else if (sub == "remove") {
    change = {"Remove which account?", &Daemon::RemoveAccount, "Removed "};
  } else {
    return usagef("unknown accounts subcommand {}; usage: kelvoctl accounts [list | switch <id> | remove <id>]",
                  quoteQ(sub));
  }
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto id = pickAccount(ctx, app, d, rest, change.title);
    if (!id) return fail(id.error());
    if (auto st = (d.*change.op)(ctx, *id); !st) return st;
    app.ok(change.done + *id);
    return ok();
  });
}

Status cmdFailover(const Context& ctx, App& app, const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return usagef("usage: kelvoctl failover <gateway_id>");
  const std::string id = args.front();
  // The agent answers once the move is done or refused, which can take longer than an
  // exchange's usual bound: a late answer would leave the user with a time-out while the move
  // still happens.
  auto [asked, cancel] = withTimeout(ctx, ipc::kFailoverAnswerLimit);
  CancelGuard guard(cancel);
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    if (auto st = d.Failover(asked, id); !st) return st;
    app.ok("Failing over to " + id);
    return ok();
  });
}

Status cmdExitNode(const Context& ctx, App& app, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args.front();
  if (sub.empty()) {
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      auto st = d.GetStatus(ctx);
      if (!st) return fail(st.error());
      return app.emit(toJ(*st), [&] {
        return Block(app.kv("Exit", app.Theme.Value(fmt::format("{} ({})", st->ExitNodeRegion,
                                                                firstNonEmpty({st->ExitNodeStatus, "disabled"})))));
      });
    });
  }
  if (sub == "on" || sub == "enable" || sub == "off" || sub == "disable") {
    const bool on = sub == "on" || sub == "enable";
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      if (auto st = d.SetExitNodeEnabled(ctx, on); !st) return st;
      app.ok(on ? "Exit-node routing enabled" : "Exit-node routing disabled");
      return ok();
    });
  }
  if (sub == "use" || sub == "select") {
    if (args.size() < 2 || args[1].empty()) return usagef("usage: kelvoctl exit-node use <id>");
    const std::string id = args[1];
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      if (auto st = d.SelectExitNode(ctx, id); !st) return st;
      app.ok("Exit node set to " + id);
      return ok();
    });
  }
  return usagef("unknown exit-node subcommand {}; usage: kelvoctl exit-node [on | off | use <id>]", quoteQ(sub));
}

Status cmdFarway(const Context& ctx, App& app, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args.front();
  const std::vector<std::string> rest = args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  if (sub.empty() || sub == "status") {
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      auto f = d.FarwayStatus(ctx);
      if (!f) return fail(f.error());
      return app.emit(toJ(*f), [&] { return app.RenderFarway(*f); });
    });
  }
  if (sub == "enroll") {
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      if (auto st = d.FarwayEnroll(ctx); !st) return st;
      app.ok("Farway enrollment started");
      return ok();
    });
  }
  if (sub == "revoke") {
    flags::FlagSet fs("farway revoke");
    std::string reason;
    fs.stringVar(&reason, "reason", "operator", "audit reason");
    if (auto st = parseFlags(fs, rest); !st) return st;
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      if (auto st = d.FarwayRevoke(ctx, reason); !st) return st;
      app.ok("Farway egress revoked");
      return ok();
    });
  }
  if (sub == "switch-region") {
    flags::FlagSet fs("farway switch-region");
    std::string region, trigger;
    fs.stringVar(&region, "region", "", "target region");
    fs.stringVar(&trigger, "trigger", "operator", "audit reason");
    if (auto st = parseFlags(fs, rest); !st) return st;
    if (region.empty() && !fs.args().empty()) region = fs.args().front();
    if (region.empty()) return usagef("usage: kelvoctl farway switch-region <region>");
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      if (auto st = d.FarwaySwitchRegion(ctx, region, trigger); !st) return st;
      app.ok("Switching Farway egress to " + region);
      return ok();
    });
  }
  return usagef("unknown farway subcommand {}; usage: kelvoctl farway [status | enroll | switch-region <r> | revoke]",
                quoteQ(sub));
}

Status cmdSettings(const Context& ctx, App& app, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args.front();
  if (sub.empty()) {
    return app.withDaemon(ctx, [&](Daemon& d) -> Status {
      auto s = d.GetSettings(ctx);
      if (!s) return fail(s.error());
      return app.emit(toJ(*s), [&] { return app.RenderSettings(*s); });
    });
  }
  if (sub != "set") {
    return usagef(
        "unknown settings subcommand {}; usage: kelvoctl settings [set --log-level L | --auto-connect b | "
        "--on-startup b]",
        quoteQ(sub));
  }
  flags::FlagSet fs("settings set");
  std::string level, pins;
  optBool autoConnect, onStartup;
  fs.stringVar(&level, "log-level", "", "log level (debug|info|warn|error)");
  boolFlag(fs, autoConnect, "auto-connect", "connect automatically");
  boolFlag(fs, onStartup, "on-startup", "launch on startup");
  fs.stringVar(&pins, "tls-pins", "", "comma-separated TLS pins");
  if (auto st = parseFlags(fs, std::vector<std::string>(args.begin() + 1, args.end())); !st) return st;
  if (auto st = noArgs("settings set", fs.args()); !st) return st;
  ipc::ApplySettingsArgs req;
  req.LogLevel = level;
  if (!pins.empty()) req.TLSPins = text::split(pins, ",");
  req.AutoConnect = autoConnect.val;
  req.LaunchOnStartup = onStartup.val;
  if (level.empty() && !autoConnect.val && !onStartup.val && pins.empty()) {
    return usagef("nothing to change; usage: kelvoctl settings set [--log-level L] [--auto-connect b] [--on-startup b]");
  }
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    if (auto st = d.ApplySettings(ctx, req); !st) return st;
    app.ok("Settings applied");
    return ok();
  });
}

// ---- the command table ----

const std::vector<command>& commandList() {
  static const std::vector<command> list{
      {"status", "Show connection status", "[--watch]", {}, cmdStatus},
      {"dashboard", "Open the live TUI dashboard", "", {"top", "ui"}, cmdDashboard},
      {"up", "Connect the tunnel", "", {"connect"}, cmdUp},
      {"down", "Disconnect the tunnel", "", {"disconnect"}, cmdDown},
      {"login", "Sign in and enroll this device",
       // The forms that keep a token out of the process list come first.
       "[--headless | --token-file PATH | --token-file - | --token T | --oidc-token T [--tenant ID]]", {}, cmdLogin},
      {"logout", "Sign out the active account", "", {}, cmdLogout},
      {"accounts", "Manage enrolled accounts", "[list | switch <id> | remove <id>]", {"account"}, cmdAccounts},
      {"posture", "Explain the device posture score, check by check", "", {"compliance", "checks"}, cmdPosture},
      {"gateways", "List gateways and peers", "", {"gw", "peers"}, cmdGateways},
      {"failover", "Force failover to a gateway", "<gateway_id>", {}, cmdFailover},
      {"exit-node", "Control exit-node routing", "[on | off | use <id>]", {"exit"}, cmdExitNode},
      {"farway", "Kelvo Farway public egress", "[status | enroll | switch-region <r> | revoke]", {}, cmdFarway},
      {"logs", "Show agent logs", "[--tail N] [--follow]", {"log"}, cmdLogs},
      {"diagnostics", "Export a support diagnostics bundle", "[-o path] [--tail N]", {"diag", "bugreport"},
       cmdDiagnostics},
      {"settings", "View or change settings", "[set --log-level L | --auto-connect b | --on-startup b]", {},
       cmdSettings},
      {"refresh", "Force a policy re-sync", "", {"sync"}, cmdRefresh},
      {"version", "Show version", "", {"--version"}, cmdVersion},
      {"help", "Show help", "[command]", {"--help"}, cmdHelp},
  };
  return list;
}

const std::map<std::string, command>& commands() {
  static const std::map<std::string, command> table = [] {
    std::map<std::string, command> m;
    for (const auto& c : commandList()) {
      m[c.name] = c;
      for (const auto& a : c.aliases) m[a] = c;
    }
    return m;
  }();
  return table;
}

const std::vector<group>& helpOrder() {
  static const std::vector<group> order{
      {"Connection", {"status", "dashboard", "up", "down"}},
      {"Identity", {"login", "logout", "accounts"}},
      {"Device", {"posture"}},
      {"Network", {"gateways", "failover", "exit-node", "farway"}},
      {"Operations", {"logs", "settings", "refresh", "version"}},
  };
  return order;
}

}  // namespace torvane::cli
