// lab: the agent lab as a program.
//
//   lab up --wardend PATH [--devcp PATH] [--kelvoctl PATH] [--sign-in device|token] --log-dir DIR
//       builds the lab, starts devcp, the gateways and wardend (signed out: kelvoctl signs
//       it in through the device flow and the lab approves the code on devcp; or with an
//       enrolment token), waits until the agent is connected, says where to look (the
//       kelvoctl command line that reaches this agent among it), and removes everything
//       but DIR on Ctrl-C.
//   lab bench [--wardend PATH] [--runs N] [--hold 30s] [--cpu-window 60s] [--keep-logs DIR]
//                [--baseline-wardend PATH] [--anchor PATH] [--idle-floor PATH]
//       the connect benchmark: wardend from engine start to the first ping through the
//       tunnel beside the floor (a bare wireguard-go pair, plus one configuration fetch),
//       its memory beside the anchor program's (one TLS fetch with the same libraries).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/text.hpp"
#include "internal/pathprobe/liveness.hpp"
#include "internal/platform/uapi.hpp"
#include "tests/lab/lab.hpp"
#include "tests/lab/private_machine.hpp"

using namespace torvane;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::atomic<bool> gotSignal{false};
void onSignal(int) { gotSignal = true; }

void installSignals() {
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Connected as far as the lab can tell without asking the agent: a ping from its namespace
// is answered by the host behind the gateway, which only answers through the tunnel.
enum class Outcome { connected, exited, timeout, interrupted };

Outcome waitConnected(lab::Lab& l, Duration limit) {
  auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (gotSignal) return Outcome::interrupted;
    if (!l.agentRunning()) return Outcome::exited;
    if (l.pingBehindOnce(std::chrono::milliseconds(300))) return Outcome::connected;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Outcome::timeout;
}

std::unique_ptr<lab::Lab> buildLab(const lab::Options& o) {
  auto built = lab::Lab::build(o);
  if (!built) {
    std::cerr << built.error().message() << "\n";
    return nullptr;
  }
  return std::move(*built);
}

// --- up ---

// The private name of the lab's resolver as the agent's namespace resolves it: with the
// system's resolver (which the agent points at its local proxy) and, while that is not
// steered, asking the local proxy itself; either way through the tunnel.
void showPrivateName(const lab::Lab& l) {
  auto answered = [&](const std::vector<std::string>& server) -> std::optional<std::string> {
    std::vector<std::string> args = server;
    args.insert(args.end(), {"+short", "+tries=1", "+time=2", lab::Lab::kPrivateName});
    auto out = l.inAgent("dig", args, std::chrono::seconds(10));
    if (!out) return std::nullopt;
    std::string addr(text::trimSpace(*out));
    if (addr != lab::Lab::kPrivateNameAddr) return std::nullopt;
    return addr;
  };
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (SteadyClock::now() < deadline && !gotSignal) {
    for (const auto& server : {std::vector<std::string>{}, std::vector<std::string>{"@127.0.0.1"}}) {
      if (auto addr = answered(server)) {
        std::cout << fmt::format("lab: dig {}{} in namespace {}: {} (local DNS proxy, tunnel, gateway resolver)\n",
                                 server.empty() ? "" : server.front() + " ", lab::Lab::kPrivateName, l.agentNs(),
                                 *addr);
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::cout << fmt::format("lab: {} did not resolve in namespace {} within 30 s; see the agent's log\n",
                           lab::Lab::kPrivateName, l.agentNs());
}

// The agent's device posture as kelvoctl shows it over the pipe. The control plane's verdict
// comes with a heartbeat answer; until one has arrived the agent shows its own checks'
// verdict, so the posture is shown once devcp's verdict is in (or after one heartbeat
// interval and a margin, with whatever the agent has then), and the demo shows the same
// verdict however fast the agent connected.
void showPosture(const lab::Lab& l, const std::string& kelvoctl, std::chrono::seconds heartbeatInterval) {
  process::Options po;
  po.env = {"PROGRAMDATA=" + l.programData(), "TORVANE_IPC_SOCKET=", "NO_COLOR=1"};
  const auto verdictDeadline = SteadyClock::now() + heartbeatInterval + std::chrono::seconds(10);
  while (SteadyClock::now() < verdictDeadline) {
    auto [sctx, scancel] = withTimeout(Context::background(), std::chrono::seconds(5));
    CancelGuard sguard(scancel);
    auto st = process::run(sctx, kelvoctl, {"status", "--json"}, po);
    if (st && st->exitCode == 0) {
      const auto status = nlohmann::json::parse(st->out, nullptr, false);
      if (status.is_object() && status.value("posture_verdict_source", "") == "control_plane") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(20));
  CancelGuard guard(cancel);
  auto r = process::run(ctx, kelvoctl, {"posture"}, po);
  if (!r || r->exitCode != 0) {
    std::cout << "lab: kelvoctl posture did not answer; see the agent's log\n";
    return;
  }
  // Its summary and one line per check; `kelvoctl posture` shows each check's details.
  std::cout << "lab: device posture (kelvoctl posture):\n";
  const auto lines = text::split(std::string(text::trimSpace(r->out)), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text::trimSpace(lines[i]);
    if (i < 2 || line.starts_with("✓") || line.starts_with("✗") || line.starts_with("!")) {
      std::cout << "    " << line << "\n";
    }
  }
}

// Gateway 1 goes off the network: the agent's liveness probes of it fail, it is declared dead,
// and the route behind both gateways moves to gateway 2, through which the host answers
// again. Gateway 1 then comes back and, once it has answered the agent's probes for its
// recovery time, is a live gateway again; the route stays where it is, since a route only
// ever moves away from a gateway that fails.
void showFailover(lab::Lab& l) {
  std::cout << fmt::format("lab: failover: gateway 1 carries {}; taking it off the network (its link down)\n",
                           lab::Lab::kBehindNet);
  std::cout.flush();
  auto onGateway2 = [&] { return l.keyCarrying(lab::Lab::kBehindNet) == l.gateway2().publicKey; };
  const auto start = SteadyClock::now();
  Status st = l.setGatewayLink(1, false);
  if (st) st = lab::Lab::waitFor([&] { return gotSignal || onGateway2(); }, std::chrono::seconds(30),
                                 "the route to move to gateway 2");
  if (st && !gotSignal) st = l.waitFirstPing(std::chrono::seconds(30));
  if (gotSignal) return;
  if (!st) {
    std::cout << "lab: failover: " << st.error().message() << "; see the agent's log\n";
  } else {
    std::cout << fmt::format("lab: failover: {} moved to gateway 2 in {:.1f} s and {} answers through it "
                             "(agent log: \"failover triggered\")\n",
                             lab::Lab::kBehindNet, ms(SteadyClock::now() - start) / 1000, lab::Lab::kBehindAddr);
  }
  const size_t from = l.agentLog().size();
  const auto back = SteadyClock::now();
  if (auto up = l.setGatewayLink(1, true); !up) {
    std::cout << "lab: failover: " << up.error().message() << "\n";
    return;
  }
  std::cout << "lab: failover: gateway 1 is back on the network; it is dead to the agent until it has answered its "
               "probes for its recovery time (30 s)\n";
  std::cout.flush();
  // The first recovery time, the probes around it and a busy machine's slack.
  st = lab::Lab::waitFor(
      [&] {
        const std::string log = l.agentLog();
        return gotSignal ||
               (from <= log.size() && lab::lastLineWith(log.substr(from), {"gateway recovered on direct endpoint"}));
      },
      std::chrono::seconds(90), "gateway 1 to recover", std::chrono::milliseconds(200));
  if (gotSignal) return;
  if (!st) {
    std::cout << "lab: failover: " << st.error().message() << "; see the agent's log\n";
    return;
  }
  const bool stayed = onGateway2();
  std::cout << fmt::format(
      "lab: failover: gateway 1 recovered {:.1f} s after its return (agent log: \"gateway recovered on direct "
      "endpoint\"); {} {}\n",
      ms(SteadyClock::now() - back) / 1000, lab::Lab::kBehindNet,
      stayed ? "stays on gateway 2: a route moves only away from a gateway that fails, so it goes back to gateway 1 "
               "when gateway 2 fails, or when the agent connects anew"
             : "is on gateway 1 again");
}

// The secure web gateway: the agent installed the gateway's inspection root (in the lab's own
// copy of the trust store) and pointed the desktop user's proxy at the gateway; curl in the
// agent's namespace reaches the HTTPS site behind the gateway through the proxy those
// settings name, verifying squid's certificates against the system store.
void showWebGateway(const lab::Lab& l, lab::PrivateMachine& machine) {
  ipc::StatusResult last;
  auto st = l.waitForStatus(
      [](const ipc::StatusResult& s) {
        return gotSignal || (s.TLSInspectionTrustState == "active" && s.WebProxySteering == "applied");
      },
      std::chrono::seconds(60), "the inspection root and the proxy steering", &last);
  if (gotSignal) return;
  if (!st) {
    std::cout << fmt::format(
        "lab: web gateway: the inspection root and the proxy are not in place (trust: {} {}; steering: {} {}); see "
        "the agent's log\n",
        last.TLSInspectionTrustState, last.TLSInspectionTrustError,
        last.WebProxySteering.empty() ? "-" : last.WebProxySteering, last.WebProxySteeringError);
    return;
  }
  const std::string proxy = machine.steeredProxy();
  std::cout << fmt::format("lab: web gateway: inspection root {} installed; proxy steering: {} (the desktop user "
                           "{}'s proxy: {})\n",
                           last.TLSInspectionTrustFingerprint.substr(0, 23) + "...", last.WebProxySteering,
                           lab::kDesktopUser, proxy.empty() ? "none" : proxy);
  if (proxy.empty()) return;
  const auto [code, answer] = l.fetchSiteThrough(proxy);
  std::cout << fmt::format("lab: web gateway: curl --proxy {} {} in namespace {}: {} (squid inspects TLS; the system "
                           "store verifies it)\n",
                           proxy, lab::Lab::kSiteURL, l.agentNs(), code == 0 ? "HTTP " + answer : "failed: " + answer);
}

// devcp's register hook with two gateways: `lab admit NS IFACE... PUBLIC_KEY TUNNEL_IP` hands
// the agent to each gateway interface in namespace NS, as a control plane programs its
// gateways.
int admit(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    std::cerr << "usage: lab admit NAMESPACE IFACE... PUBLIC_KEY TUNNEL_IP\n";
    return 2;
  }
  const std::string& ns = args.front();
  const std::string& key = args[args.size() - 2];
  const std::string allowed = args.back() + "/32";
  for (size_t i = 1; i + 2 < args.size(); ++i) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
    CancelGuard guard(cancel);
    auto r = process::run(ctx, "ip", {"netns", "exec", ns, "wg", "set", args[i], "peer", key, "allowed-ips", allowed});
    if (!r || r->exitCode != 0) {
      std::cerr << "lab admit: wg set " << args[i] << ": " << (r ? r->out : r.error().message()) << "\n";
      return 1;
    }
  }
  return 0;
}

int up(const std::vector<std::string>& args) {
  flags::FlagSet fs("lab up");
  std::string wardend, devcpPath, kelvoctl, logDir, signIn, dnsFailureMode;
  Duration timeout = std::chrono::seconds(90);
  fs.stringVar(&wardend, "wardend", "", "the wardend program");
  fs.stringVar(&kelvoctl, "kelvoctl", "kelvoctl", "the kelvoctl program that signs in and is named in the status line");
  fs.stringVar(&signIn, "sign-in", "device",
               "how wardend signs in: device (kelvoctl login, the code approved on devcp) or token (an enrolment "
               "token in its agent.yaml)");
  fs.stringVar(&devcpPath, "devcp", "", "the devcp program (empty: devcp inside this process)");
  fs.stringVar(&logDir, "log-dir", "", "folder for the logs, kept afterwards");
  fs.durationVar(&timeout, "timeout", timeout, "how long to wait for the agent to connect");
  fs.stringVar(&dnsFailureMode, "dns-failure-mode", "",
               "the configuration's dns_failure_mode: strict raises the DNS leak guard while the resolver "
               "steering is not verified (empty: left out, the agent's availability mode)");
  // Short, so that a command queued on devcp is carried out while one watches, rather than
  // after the agent's default 30 s.
  int64_t heartbeat = 5;
  fs.intVar(&heartbeat, "heartbeat-interval", heartbeat, "seconds between the agent's heartbeats (0: its default)");
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;
  if (wardend.empty() || logDir.empty()) {
    std::cerr << "lab up: --wardend and --log-dir are required\n";
    return 2;
  }
  if (signIn != "device" && signIn != "token") {
    std::cerr << "lab up: --sign-in is device or token\n";
    return 2;
  }
  // Before anything starts a thread.
  auto machine = lab::PrivateMachine::enter();
  if (!machine) {
    std::cerr << "lab: the private machine: " << machine.error().message() << "\n";
    return 1;
  }
  if (auto st = (*machine)->startSession(); !st) {
    std::cerr << "lab: " << st.error().message() << "\n";
    return 1;
  }
  installSignals();
  lab::Options o;
  o.wardendPath = wardend;
  o.devcpPath = devcpPath;
  o.logDir = logDir;
  o.deviceSignIn = signIn == "device";
  o.heartbeatIntervalSec = static_cast<int>(std::clamp<int64_t>(heartbeat, 0, 3600));
  o.resolver = true;
  o.dnsFailureMode = dnsFailureMode;
  // Both gateways serve the network behind them, so that the demo can show a failover.
  o.sharedRoute = true;
  o.failover = lab::kFastFailover;
  o.webGateway = true;
  std::error_code ec;
  o.admitProgram = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  auto built = buildLab(o);
  if (!built) return 1;
  lab::Lab& l = *built;
  const std::string log = l.agentLogPath();
  std::cout << fmt::format(
      "lab: devcp on {} in namespace {}\n"
      "lab: gateway {} (wireguard-go, {}:{}) in namespace {}; host {} behind it in {}\n"
      "lab: starting wardend in namespace {} (interface {}){}\n",
      l.controlPlaneURL(), l.cpNs(), l.gateway1().iface, lab::Lab::kGatewayPublicAddr, lab::Lab::kGateway1Port,
      l.routerNs(), lab::Lab::kBehindAddr, l.behindNs(), l.agentNs(), l.agentIface(),
      o.deviceSignIn ? ", signed out" : ", with an enrolment token");
  std::cout.flush();
  auto start = SteadyClock::now();
  if (auto st = l.startAgent(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  if (o.deviceSignIn) {
    if (auto st = l.signInWithKelvoctl(kelvoctl, timeout, std::cout, [] { return gotSignal.load(); }); !st) {
      if (gotSignal) {
        std::cout << "lab: interrupted; removing the lab\n";
        return 130;
      }
      std::cerr << "lab: " << st.error().message() << "; see " << l.logDir() << "\n";
      return 1;
    }
  }
  Outcome out = waitConnected(l, timeout);
  // kelvoctl finds the agent's socket in the agent's program-data folder; any namespace
  // reaches it, since it is a file. The lab's network namespaces are named only inside its own
  // mount namespace, where another terminal's `ip netns exec` finds none of them: nsenter
  // enters wardend's network namespace and its mount namespace (in which the agent's own
  // resolver file stands), from anywhere.
  const std::string enter = fmt::format("nsenter -t {} -m -n", l.agentPid().value_or(0));
  std::string seeStatus = fmt::format(
      "  log:      {}/agent.log (devcp.out and wardend.out beside it)\n"
      "  status:   PROGRAMDATA={} {} status\n"
      "  tunnel:   {} wg show {}\n"
      "  traffic:  {} ping -c 3 {}\n"
      "  names:    {} dig {}\n"
      "  posture:  PROGRAMDATA={} {} posture\n",
      l.logDir(), l.programData(), kelvoctl, enter, l.agentIface(), enter, lab::Lab::kBehindAddr, enter,
      lab::Lab::kPrivateName, l.programData(), kelvoctl);
  switch (out) {
    case Outcome::connected:
      std::cout << fmt::format("lab: wardend connected {:.1f} s after its start{}: {} answers through the tunnel\n",
                               ms(SteadyClock::now() - start) / 1000, o.deviceSignIn ? " (sign-in included)" : "",
                               lab::Lab::kBehindAddr);
      showPrivateName(l);
      showPosture(l, kelvoctl, std::chrono::seconds(o.heartbeatIntervalSec > 0 ? o.heartbeatIntervalSec : 30));
      showFailover(l);
      showWebGateway(l, **machine);
      break;
    case Outcome::exited:
      std::cerr << "lab: wardend ended; see " << l.logDir() << "\n";
      return 1;
    case Outcome::timeout:
      std::cerr << fmt::format("lab: wardend did not connect within {} s; see {}\n",
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), l.logDir());
      return 1;
    case Outcome::interrupted:
      std::cout << "lab: interrupted; removing the lab\n";
      return 130;
  }
  std::cout << seeStatus << "Ctrl-C removes the lab (the log folder stays).\n";
  std::cout.flush();
  while (!gotSignal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Ctrl-C reaches wardend too; only an end of its own is a failure.
    if (!gotSignal && !l.agentRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (gotSignal) break;
      std::cerr << "lab: wardend ended; see " << l.logDir() << "\n";
      return 1;
    }
  }
  std::cout << "lab: removing the lab; logs stay in " << l.logDir() << "\n";
  return 0;
}

// --- bench ---

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::ranges::sort(v);
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {v.front(), med, v.back()};
}

// A bare wireguard-go pair brought up by wg and ip, from the engine's start to the first
// answered ping: what any agent must at least spend.
Result<double> bareTunnel(lab::Lab& l, int run) {
  const std::string addr = fmt::format("100.64.0.{}", 200 + run % 50);
  auto keys = lab::keyPair();
  if (!keys) return fail(keys.error());
  if (auto st = l.gateway1().addPeer(keys->second, {addr + "/32"}); !st) return fail(st.error());
  auto took = l.bareTunnel(keys->first, addr);
  (void)l.gateway1().removePeer(keys->second);
  if (!took) return fail(took.error());
  return std::chrono::duration<double, std::milli>(*took).count();
}

// One configuration fetch over a new TLS connection from the agent's namespace.
Result<double> configFetch(lab::Lab& l, const std::string& token) {
  auto start = SteadyClock::now();
  auto res = l.requestFromAgent("GET", "/v1/agent/config", token);
  if (!res) return fail(res.error());
  if (res->first != 200) return failf("config fetch: status {}", res->first);
  return ms(SteadyClock::now() - start);
}

// Resident memory, its peak, and the part of it only this process holds and has written
// (the rest is mostly shared libraries' pages, shared with every other process using them).
struct Mem {
  long rssKB = 0, hwmKB = 0, privateDirtyKB = 0;
};

Mem memOf(pid_t pid) {
  Mem m;
  std::string line;
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) m.rssKB = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) m.hwmKB = std::atol(line.c_str() + 6);
  }
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  while (std::getline(rollup, line)) {
    if (line.starts_with("Private_Dirty:")) m.privateDirtyKB = std::atol(line.c_str() + 14);
  }
  return m;
}

// A process's processor time in clock ticks: its own (utime and stime) and, with
// `withChildren`, also that of the children it has reaped (cutime and cstime, which already
// hold what those children reaped in turn). The agent's short-lived programs (the posture
// probes) are reaped within the collection that starts them, so this counts them whole; a
// child still running (the engine) is not in it.
double cpuSeconds(pid_t pid, bool withChildren = false) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  auto fields = text::fields(all.substr(close + 2));
  // After the name: state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
  if (fields.size() < 15) return 0;
  long long ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
  if (withChildren) ticks += std::atoll(fields[13].c_str()) + std::atoll(fields[14].c_str());
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The on-CPU time of a process's live threads, to the nanosecond (the scheduler's own
// count), for a process whose threads all live as long as it does.
double cpuSecondsExact(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(task.path() / "schedstat");
    long long ns = 0;
    if (f >> ns) sum += static_cast<double>(ns) / 1e9;
  }
  return sum;
}

std::optional<pid_t> engineChildOf(lab::Lab& l) {
  auto pids = netns::run("ip", {"netns", "pids", l.agentNs()});
  if (!pids) return std::nullopt;
  for (const auto& f : text::fields(*pids)) {
    pid_t p = std::atoi(f.c_str());
    if (p == *l.agentPid()) continue;
    std::ifstream comm(fmt::format("/proc/{}/comm", p));
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("wireguard-go")) return p;
  }
  return std::nullopt;
}

// A program started in the agent's namespace, its output in the log folder, once it has
// written `word` there (within 30 s). The child is killed when it goes.
Result<process::Child> startInAgent(lab::Lab& l, const std::string& program, std::vector<std::string> args,
                                    const std::string& outName, const std::string& word, const std::string& what) {
  const std::string out = l.logDir() + "/" + outName;
  process::Child::SpawnOptions so;
  so.logFile = out;
  args.insert(args.begin(), {"netns", "exec", l.agentNs(), program});
  auto child = process::Child::spawn("ip", args, so);
  if (!child) return fail(child.error());
  auto said = lab::Lab::waitFor(
      [&] {
        auto text = files::readFile(out, 4096);
        return text && text->find(word) != std::string::npos;
      },
      std::chrono::seconds(30), what);
  if (!said) return fail(said.error());
  return std::move(*child);
}

// The anchor program's memory once it has made its one fetch from the agent's namespace (to
// devcp, over a new TLS connection) and stays with the connection kept.
Result<Mem> anchorMem(lab::Lab& l, const std::string& program) {
  auto p = startInAgent(l, program, {l.controlPlaneURL() + "/v1/agent/config", l.rootCAFile()}, "anchor.out",
                        "fetched", "the anchor's fetch");
  if (!p) return fail(p.error());
  return memOf(p->pid());
}

bool sleepUnlessInterrupted(Duration d) {
  auto until = SteadyClock::now() + d;
  while (SteadyClock::now() < until) {
    if (gotSignal) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The idle floor's CPU seconds over one window, run in the agent's namespace beside the
// connected agent, dialling the gateway the agent probes and reading the agent's own engine.
Result<double> idleFloorCpu(lab::Lab& l, const std::string& program, Duration window) {
  auto p = startInAgent(l, program,
                        {lab::Lab::kGateway1TunnelAddr, std::to_string(pathprobe::kDefaultProbePort),
                         platform::uapi::socketPath(l.agentIface()), l.controlPlaneURL() + "/v1/agent/config",
                         l.rootCAFile()},
                        "idle-floor.out", "ready", "the idle floor's first request");
  if (!p) return fail(p.error());
  // Its one thread spends a few clock ticks a minute, too few to count in ticks.
  const double cpu0 = cpuSecondsExact(p->pid());
  if (!sleepUnlessInterrupted(window)) return failf("interrupted");
  return cpuSecondsExact(p->pid()) - cpu0;
}

int bench(const std::vector<std::string>& args) {
  flags::FlagSet fs("lab bench");
  std::string wardend;
  int64_t runs = 10;
  Duration hold = std::chrono::seconds(30), cpuWindow = std::chrono::seconds(60);
  fs.stringVar(&wardend, "wardend", "", "the wardend program (empty: the floor only)");
  fs.intVar(&runs, "runs", runs, "connects measured");
  fs.durationVar(&hold, "hold", hold, "how long the agent stays connected before its memory is read");
  fs.durationVar(&cpuWindow, "cpu-window", cpuWindow, "how long its CPU time is counted, idle and connected");
  std::string keepLogs, baseline;
  fs.stringVar(&baseline, "baseline-wardend", "",
               "another wardend build (an earlier commit's, say), started alternately with --wardend for "
               "before-and-after figures");
  std::string anchor;
  fs.stringVar(&anchor, "anchor", "",
               "a program that makes one TLS fetch (URL CA_FILE) and stays: its memory is the anchor of the "
               "agent's");
  std::string idleFloor;
  fs.stringVar(&idleFloor, "idle-floor", "",
               "a program that does, in one thread, the per-second work the idle agent cannot skip "
               "(GATEWAY_IP PORT UAPI_SOCKET URL CA_FILE): its CPU time, in a window after the agent's, is the "
               "floor of the agent's");
  fs.stringVar(&keepLogs, "keep-logs", "",
               "keep the agent's and the lab's logs in this folder (to see where a connect's time goes)");
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;
  installSignals();
  lab::Options o;
  o.wardendPath = wardend;
  o.logDir = keepLogs;
  auto built = buildLab(o);
  if (!built) return 1;
  lab::Lab& l = *built;

  // The floor.
  std::vector<double> bare, fetch;
  const std::string token = l.devcp()->issueAccessToken();
  for (int i = 0; i < runs && !gotSignal; ++i) {
    auto b = bareTunnel(l, i);
    if (!b) {
      std::cerr << "connect: bare tunnel: " << b.error().message() << "\n";
      return 1;
    }
    bare.push_back(*b);
    auto f = configFetch(l, token);
    if (!f) {
      std::cerr << "connect: " << f.error().message() << "\n";
      return 1;
    }
    fetch.push_back(*f);
  }
  if (gotSignal) return 130;
  Spread sb = spread(bare), sf = spread(fetch);
  std::vector<double> floor;
  for (size_t i = 0; i < bare.size(); ++i) floor.push_back(bare[i] + fetch[i]);
  Spread sfl = spread(floor);

  std::cout << fmt::format("Connect benchmark: {} runs, {} cores, load {}\n", runs, ::sysconf(_SC_NPROCESSORS_ONLN),
                           [] {
                             std::ifstream f("/proc/loadavg");
                             std::string s;
                             f >> s;
                             return s;
                           }());
  std::cout << fmt::format("{:<44} {:>9} {:>9} {:>9}\n", "connect time (ms)", "min", "median", "max");
  auto row = [](const std::string& name, const Spread& s) {
    std::cout << fmt::format("{:<44} {:>9.1f} {:>9.1f} {:>9.1f}\n", name, s.min, s.median, s.max);
  };
  row("floor: wireguard-go pair by wg+ip, to ping", sb);
  row("floor: one configuration fetch over TLS", sf);
  row("floor: both", sfl);
  std::cout.flush();

  if (wardend.empty()) {
    std::cout << "wardend: not measured (no --wardend)\n";
    return 0;
  }
  // Idle and disconnected: started without auto-connect, nothing asks it to connect.
  if (auto st = l.startAgent(false); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  if (!sleepUnlessInterrupted(hold)) return 130;
  Mem idle = memOf(*l.agentPid());
  if (auto st = l.stopAgent(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  // Sign in once, so that every measured start finds a stored identity.
  if (auto st = l.startAgent(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  Outcome first = waitConnected(l, std::chrono::seconds(60));
  if (first != Outcome::connected) {
    std::cerr << "connect: wardend did not connect for its sign-in; see " << l.agentLogPath() << "\n";
    return 1;
  }
  std::vector<double> agent, before;
  // One timed start of the given program, from its start to the first ping.
  auto timedStart = [&](const std::string& program, int i, std::vector<double>& into) -> bool {
    if (auto st = l.stopAgent(); !st) {
      std::cerr << st.error().message() << "\n";
      return false;
    }
    l.setWardendPath(program);
    auto start = SteadyClock::now();
    if (auto st = l.startAgent(); !st) {
      std::cerr << st.error().message() << "\n";
      return false;
    }
    if (auto st = l.waitFirstPing(std::chrono::seconds(60)); !st) {
      std::cerr << "connect: " << program << " run " << i + 1 << ": " << st.error().message() << "\n";
      return false;
    }
    into.push_back(ms(SteadyClock::now() - start));
    return true;
  };
  for (int i = 0; i < runs && !gotSignal; ++i) {
    // Alternating, so that drift in the machine's load hits both builds alike.
    if (!baseline.empty() && !timedStart(baseline, i, before)) return 1;
    if (!timedStart(wardend, i, agent)) return 1;
  }
  if (gotSignal) return 130;
  if (!baseline.empty()) {
    Spread sb0 = spread(before);
    row("baseline wardend: start to first ping", sb0);
    std::cout << fmt::format("{:<44} {:>8.2f}x {:>8.2f}x {:>8.2f}x\n", "baseline / floor", sb0.min / sfl.min,
                             sb0.median / sfl.median, sb0.max / sfl.max);
  }
  Spread sa = spread(agent);
  row("wardend: start to first ping through tunnel", sa);
  std::cout << fmt::format("{:<44} {:>8.2f}x {:>8.2f}x {:>8.2f}x\n", "wardend / floor", sa.min / sfl.min,
                           sa.median / sfl.median, sa.max / sfl.max);

  pid_t pid = *l.agentPid();
  if (!sleepUnlessInterrupted(hold)) return 130;
  Mem m = memOf(pid);
  auto child = engineChildOf(l);
  Mem cm = child ? memOf(*child) : Mem{};
  const auto holdS = std::chrono::duration_cast<std::chrono::seconds>(hold).count();
  auto memRow = [](const std::string& what, const Mem& mem) {
    std::cout << fmt::format("{:<44} {:>9} {:>9} {:>9}\n", what, mem.rssKB, mem.hwmKB, mem.privateDirtyKB);
  };
  std::cout << fmt::format("{:<44} {:>9} {:>9} {:>9}\n", "memory (KiB)", "VmRSS", "VmHWM", "private");
  memRow(fmt::format("wardend idle, disconnected, after {} s", holdS), idle);
  memRow(fmt::format("wardend connected, idle, after {} s", holdS), m);
  memRow("  its wireguard-go child (not counted above)", cm);
  if (!anchor.empty()) {
    auto a = anchorMem(l, anchor);
    if (!a) {
      std::cerr << "connect: anchor: " << a.error().message() << "\n";
      return 1;
    }
    memRow("anchor: libcurl+OpenSSL, one TLS fetch, held", *a);
  }
  // The anchor: the engine process in the same window, which keeps the same tunnel alive
  // (its keep-alives and the agent's probes through it) and nothing else.
  double cpu0 = cpuSeconds(pid, true), own0 = cpuSeconds(pid), childCpu0 = child ? cpuSeconds(*child) : 0;
  if (!sleepUnlessInterrupted(cpuWindow)) return 130;
  double cpu1 = cpuSeconds(pid, true), own1 = cpuSeconds(pid), childCpu1 = child ? cpuSeconds(*child) : 0;
  const double agentCpu = cpu1 - cpu0, ownCpu = own1 - own0, engineCpu = childCpu1 - childCpu0;
  std::cout << fmt::format(
      "CPU over {} s idle and connected: wardend with its reaped children {:.2f} s (itself {:.2f} s), "
      "its wireguard-go child {:.2f} s",
      std::chrono::duration_cast<std::chrono::seconds>(cpuWindow).count(), agentCpu, ownCpu, engineCpu);
  if (engineCpu > 0) std::cout << fmt::format(" ({:.2f}x)", agentCpu / engineCpu);
  std::cout << "\n";
  if (!idleFloor.empty()) {
    auto floorCpu = idleFloorCpu(l, idleFloor, cpuWindow);
    if (!floorCpu) {
      std::cerr << "connect: idle floor: " << floorCpu.error().message() << "\n";
      return 1;
    }
    std::cout << fmt::format("CPU over {} s of the floor (one thread: peers read and probe each second, heartbeat): "
                             "{:.3f} s",
                             std::chrono::duration_cast<std::chrono::seconds>(cpuWindow).count(), *floorCpu);
    if (*floorCpu > 0) std::cout << fmt::format(" (wardend with its children {:.2f}x)", agentCpu / *floorCpu);
    std::cout << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto usage = [] {
    std::cerr << "usage: lab up --wardend PATH --log-dir DIR [--devcp PATH] [--kelvoctl PATH] [--sign-in device|token]\n"
                 "              [--timeout 90s]\n"
                 "       lab bench [--wardend PATH] [--runs 10] [--hold 30s] [--cpu-window 60s] [--keep-logs DIR]\n"
                 "                  [--baseline-wardend PATH] [--anchor PATH] [--idle-floor PATH]\n"
                 "(root; everything runs in network namespaces the lab makes and removes)\n";
  };
  if (args.empty()) {
    usage();
    return 2;
  }
  if (auto why = netns::unavailableReason()) {
    std::cerr << "lab: cannot run: " << *why << "\n";
    return 1;
  }
  std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "admit") return admit(args);
  if (cmd == "up") return up(args);
  if (cmd == "bench") return bench(args);
  usage();
  return 2;
}
