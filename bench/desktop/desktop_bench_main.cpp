// What the desktop window costs at rest: Torvane on an X server of its own (Xvfb, the
// end-to-end tests' session) against a scripted agent. For a fixed time it counts the CPU of
// Torvane and every process below it (WebKit's web and network processes), from /proc:
// utime + stime of each, plus what their ended children left in cutime + cstime, in total
// and per process. Cases: the disconnected dashboard (the user signed in but denied access,
// so the window opens at once on the dashboard with its globe turning) with WebKit's
// defaults, with WebKit's compositing disabled (as the tests run it), and hidden by a close
// request; the connected dashboard (two gateways up, their arcs and markers beating) with
// WebKit's defaults. The floor, in the same run: a window of the same size holding a web
// view with a static page in the page's background colour (webview_floor), with WebKit's
// defaults.
//   desktop_bench -torvane PATH -floor PATH [-seconds 20] [-only TEXT]  (only the cases whose
//   name holds TEXT, beside the floor)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apps/desktop/agent_testing.hpp"
#include "apps/desktop/tray/e2e/panel_testing.hpp"
#include "apps/desktop/xsession_testing.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"

namespace {

using namespace torvane;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "Torvane Network";
constexpr const char* kFloorTitle = "Torvane bench floor";
constexpr const char* kPageBackground = "#111111";
// A point of the title bar's drag strip, painted in the page's background.
constexpr int kProbeX = 700, kProbeY = 22;
constexpr auto kStartLimit = 60s;
// Start-up work (WebKit's processes, the first paints, the map's decoding) is over by then.
constexpr auto kSettle = 5s;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "desktop_bench: %s\n", what.c_str());
  std::exit(1);
}

struct ProcStat {
  pid_t ppid = 0;
  std::string name;     // the kernel's command name, at most 15 characters
  long long ticks = 0;  // utime + stime + cutime + cstime
};

// Every process's parent and CPU ticks; the command name may hold spaces and parentheses,
// so the fields are read after its last ')'.
std::map<pid_t, ProcStat> readProcs() {
  std::map<pid_t, ProcStat> out;
  DIR* d = opendir("/proc");
  if (!d) die("cannot read /proc");
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field && fields.size() < 15) fields.push_back(field);
    if (fields.size() < 15) continue;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
    ProcStat s;
    s.ppid = std::atoi(fields[1].c_str());
    s.name = line.substr(open + 1, close - open - 1);
    s.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str()) + std::atoll(fields[13].c_str()) +
              std::atoll(fields[14].c_str());
    out[pid] = s;
  }
  closedir(d);
  return out;
}

// Where a window's CPU goes: the program itself, WebKit's web process (which lays out,
// scripts and paints the page), and the rest below it (WebKit's network process, ...).
struct Ticks {
  long long own = 0, web = 0, rest = 0;
  long long total() const { return own + web + rest; }
};

// The kernel cuts command names to 15 characters: "WebKitWebProcess" reads "WebKitWebProces".
bool webProcess(const std::string& name) { return name.starts_with("WebKitWebProces"); }

// CPU ticks of root and every process below it.
Ticks treeTicks(pid_t root) {
  const auto procs = readProcs();
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, s] : procs) children[s.ppid].push_back(pid);
  Ticks sum;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (auto it = procs.find(p); it != procs.end()) {
      (p == root ? sum.own : webProcess(it->second.name) ? sum.web : sum.rest) += it->second.ticks;
    }
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return sum;
}

// Cores used over the window (CPU seconds divided by wall seconds), in total and per part.
struct Cores {
  double total = 0, own = 0, web = 0, rest = 0;
};

Cores measureCores(pid_t root, std::chrono::seconds window) {
  const auto t0 = std::chrono::steady_clock::now();
  const Ticks c0 = treeTicks(root);
  std::this_thread::sleep_for(window);
  const Ticks c1 = treeTicks(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double perTick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
  return {static_cast<double>(c1.total() - c0.total()) * perTick, static_cast<double>(c1.own - c0.own) * perTick,
          static_cast<double>(c1.web - c0.web) * perTick, static_cast<double>(c1.rest - c0.rest) * perTick};
}

struct Case {
  std::string name;
  bool floor = false;       // the static page instead of Torvane
  bool compositing = true;  // WebKit's default; false sets WEBKIT_DISABLE_COMPOSITING_MODE
  bool hidden = false;      // closed (hidden) before the measurement
  bool connected = false;   // the agent connected with two gateways instead of denied access
};

// What the agent answers: signed in, and either denied access (disconnected, no markers)
// or connected through two gateways, so that the globe beats markers and arcs to both.
void script(ipc::FakeHandler& h, bool connected) {
  h.loginStatus.Authorized = true;
  h.loginStatus.AgentID = "bench-agent";
  if (!connected) {
    h.status.ConnectionState = "disconnected";
    h.status.AccessDenied = true;
    return;
  }
  h.status.ConnectionState = "connected";
  h.status.Connected = true;
  h.status.GatewaysTotal = h.status.GatewaysConnected = 2;
  h.status.TunnelIP = "100.64.0.7";
  h.status.LatencyMs = 23;
  h.status.SessionDuration = "5m12s";
  h.status.AgentLat = 48.1;
  h.status.AgentLon = 11.6;
  for (auto [id, name, lat, lon] :
       {std::tuple{"gw-fra", "Frankfurt", 50.1, 8.7}, std::tuple{"gw-nyc", "New York", 40.7, -74.0}}) {
    ipc::PeerInfo p;
    p.ID = id;
    p.Name = name;
    p.Status = "connected";
    p.Lat = lat;
    p.Lon = lon;
    h.status.Peers.push_back(p);
  }
  h.status.GatewayID = h.status.Peers.front().ID;
}

struct Programs {
  std::string torvane, floor;
};

// One case in a session of its own: start, wait for the page's paint, settle, measure. A
// failure returns, so that the session's processes and folder go with it.
Result<Cores> runCase(const Case& c, const Programs& progs, std::chrono::seconds window) {
  files::TempDir dir{"desktop-bench"};
  desktop::testing::ScriptedAgent agent;
  script(*agent.handler, c.connected);
  agent.start();
  desktop::testing::XSession session;
  if (auto st = session.start(dir.path()); !st) return fail(st.error());
  // A panel on the session's bus in every case, so that the program's item registers as on a
  // desktop; a user whose agent is connected gets no window at start and opens it from there.
  std::optional<tray::testing::Panel> panel;
  if (!c.floor) {
    panel.emplace(session.busAddress());
    if (!torvane::testing::eventually([&] { return panel->ready(); }, kStartLimit)) {
      return fail(Error(c.name + ": no panel"));
    }
  }
  process::Child::SpawnOptions o;
  for (const auto& e : session.env()) {
    if (c.compositing && e.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) continue;
    o.env.push_back(e);
  }
  o.env.push_back("PROGRAMDATA=" + dir.path());
  o.env.push_back("TORVANE_IPC_SOCKET=" + agent.path());
  // The item's icon files stay in the case's folder.
  o.env.push_back("TMPDIR=" + dir.path());
  o.logFile = dir.file("program.log");
  auto child = process::Child::spawn(c.floor ? progs.floor : progs.torvane, {}, o);
  if (!child) return fail(child.error());
  const char* title = c.floor ? kFloorTitle : kWindowTitle;
  if (c.connected) {
    if (!panel->waitForItem(kStartLimit) || !panel->secondaryActivate()) {
      return fail(Error(c.name + ": the item does not open the window\n" +
                        files::readFile(dir.file("program.log")).value_or("")));
    }
  }
  std::string id, colour;
  if (!torvane::testing::eventually([&] { return !(id = session.visibleWindow(title)).empty(); }, kStartLimit)) {
    return fail(Error(c.name + ": no window\n" + files::readFile(dir.file("program.log")).value_or("")));
  }
  if (!torvane::testing::eventually(
          [&] {
            return session.screenshot(dir.file("shot.png"), kProbeX, kProbeY, &colour).has_value() &&
                   colour == kPageBackground;
          },
          kStartLimit)) {
    return fail(Error(c.name + ": the page is not painted (colour " + colour + ")"));
  }
  if (c.hidden) {
    if (auto st = session.requestClose(id); !st) return fail(st.error());
    if (!torvane::testing::eventually([&] { return session.visibleWindow(title).empty(); }, kStartLimit)) {
      return fail(Error(c.name + ": the window stays shown after the close request"));
    }
  }
  std::this_thread::sleep_for(kSettle);
  const Cores cores = measureCores(child->pid(), window);
  if (!c.floor && agent.count("GetStatus") < 2) return fail(Error(c.name + ": the dashboard did not poll the agent"));
  child->terminate(5s);
  session.stop();
  return cores;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  Programs progs;
  int seconds = 20;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string f = argv[i];
    if (f == "-torvane") progs.torvane = argv[i + 1];
    else if (f == "-floor") progs.floor = argv[i + 1];
    else if (f == "-seconds") seconds = std::atoi(argv[i + 1]);
    else if (f == "-only") only = argv[i + 1];
    else die("unknown flag " + f);
  }
  if (progs.torvane.empty() || progs.floor.empty() || seconds <= 0) {
    die("usage: desktop_bench -torvane PATH -floor PATH [-seconds 20] [-only TEXT]");
  }
  if (auto why = desktop::testing::xsessionUnavailable()) die(*why);
  const std::string disconnected = "dashboard disconnected, WebKit defaults";
  const std::string connected = "dashboard connected, 2 gateways, WebKit defaults";
  const std::vector<Case> cases = {
      {"floor: static page in a web view, WebKit defaults", true, true, false, false},
      {disconnected, false, true, false, false},
      {connected, false, true, false, true},
      {"dashboard disconnected, compositing disabled", false, false, false, false},
      {"window hidden, WebKit defaults", false, true, true, false},
  };
  std::printf("CPU of the process and its children over %d s, in cores (1.00 = one core busy);\n"
              "  of which the program itself, WebKit's web process, and the rest (its network process)\n",
              seconds);
  std::printf("  %-52s %6s %8s %8s %8s\n", "case", "total", "program", "web", "rest");
  double floorCores = 0;
  std::map<std::string, double> measured;
  for (const auto& c : cases) {
    if (!c.floor && c.name.find(only) == std::string::npos) continue;
    std::printf("load %s\n", loadAverage().c_str());
    const auto run = runCase(c, progs, std::chrono::seconds(seconds));
    if (!run) die(run.error().message());
    const Cores cores = *run;
    if (c.floor) floorCores = cores.total;
    measured[c.name] = cores.total;
    std::printf("  %-52s %6.3f %8.3f %8.3f %8.3f", c.name.c_str(), cores.total, cores.own, cores.web, cores.rest);
    if (!c.floor && floorCores > 0) std::printf("   (%.1f x floor)", cores.total / floorCores);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("goals: dashboard shown with WebKit defaults <= 0.100 cores; window hidden 0\n");
  if (measured.contains(connected) && measured.contains(disconnected)) {
    const double on = measured[connected], off = measured[disconnected];
    std::printf("goal: connected <= disconnected: %.3f vs %.3f cores (%.2f x): %s\n", on, off, off > 0 ? on / off : 0.0,
                on <= off ? "met" : "NOT met");
  }
  return 0;
}
