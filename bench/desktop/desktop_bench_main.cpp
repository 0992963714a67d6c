// What the desktop window costs at rest: Torvane on an X server of its own (Xvfb, the
// end-to-end tests' session) against a scripted agent whose user is signed in but denied
// access, so that the window opens at once on the dashboard with its globe turning. For a
// fixed time it counts the CPU of Torvane and every process below it (WebKit's web and
// network processes), from /proc: utime + stime of each, plus what their ended children
// left in cutime + cstime. Cases: the dashboard with WebKit's defaults, with WebKit's
// compositing disabled (as the tests run it), and the window hidden by a close request. The
// floor, in the same run: a window of the same size holding a web view with a static page
// in the page's background colour (webview_floor), with WebKit's defaults.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent_testing.hpp"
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
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (in >> field && fields.size() < 15) fields.push_back(field);
    if (fields.size() < 15) continue;
    // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
    ProcStat s;
    s.ppid = std::atoi(fields[1].c_str());
    s.ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str()) + std::atoll(fields[13].c_str()) +
              std::atoll(fields[14].c_str());
    out[pid] = s;
  }
  closedir(d);
  return out;
}

// CPU ticks of root and every process below it.
long long treeTicks(pid_t root) {
  const auto procs = readProcs();
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& [pid, s] : procs) children[s.ppid].push_back(pid);
  long long sum = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (auto it = procs.find(p); it != procs.end()) sum += it->second.ticks;
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return sum;
}

// Cores used by the tree over the window: CPU seconds divided by wall seconds.
double measureCores(pid_t root, std::chrono::seconds window) {
  const auto t0 = std::chrono::steady_clock::now();
  const long long c0 = treeTicks(root);
  std::this_thread::sleep_for(window);
  const long long c1 = treeTicks(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(c1 - c0) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
}

struct Case {
  std::string name;
  bool floor = false;       // the static page instead of Torvane
  bool compositing = true;  // WebKit's default; false sets WEBKIT_DISABLE_COMPOSITING_MODE
  bool hidden = false;      // closed (hidden) before the measurement
};

struct Programs {
  std::string torvane, floor;
};

// One case in a session of its own: start, wait for the page's paint, settle, measure.
double runCase(const Case& c, const Programs& progs, std::chrono::seconds window) {
  files::TempDir dir{"desktop-bench"};
  desktop::testing::ScriptedAgent agent;
  agent.handler->loginStatus.Authorized = true;
  agent.handler->loginStatus.AgentID = "bench-agent";
  agent.handler->status.ConnectionState = "disconnected";
  agent.handler->status.AccessDenied = true;
  agent.start();
  desktop::testing::XSession session;
  if (auto st = session.start(dir.path()); !st) die(st.error().message());
  process::Child::SpawnOptions o;
  for (const auto& e : session.env()) {
    if (c.compositing && e.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=")) continue;
    o.env.push_back(e);
  }
  o.env.push_back("PROGRAMDATA=" + dir.path());
  o.env.push_back("TORVANE_IPC_SOCKET=" + agent.path());
  o.logFile = dir.file("program.log");
  auto child = process::Child::spawn(c.floor ? progs.floor : progs.torvane, {}, o);
  if (!child) die(child.error().message());
  const char* title = c.floor ? kFloorTitle : kWindowTitle;
  std::string id, colour;
  if (!torvane::testing::eventually([&] { return !(id = session.visibleWindow(title)).empty(); }, kStartLimit)) {
    die(c.name + ": no window\n" + files::readFile(dir.file("program.log")).value_or(""));
  }
  if (!torvane::testing::eventually(
          [&] {
            return session.screenshot(dir.file("shot.png"), kProbeX, kProbeY, &colour).has_value() &&
                   colour == kPageBackground;
          },
          kStartLimit)) {
    die(c.name + ": the page is not painted (colour " + colour + ")");
  }
  if (c.hidden) {
    if (auto st = session.requestClose(id); !st) die(st.error().message());
    if (!torvane::testing::eventually([&] { return session.visibleWindow(title).empty(); }, kStartLimit)) {
      die(c.name + ": the window stays shown after the close request");
    }
  }
  std::this_thread::sleep_for(kSettle);
  const double cores = measureCores(child->pid(), window);
  if (!c.floor && agent.count("GetStatus") < 2) die(c.name + ": the dashboard did not poll the agent");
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
  const std::vector<Case> cases = {
      {"floor: static page in a web view, WebKit defaults", true, true, false},
      {"dashboard shown, WebKit defaults", false, true, false},
      {"dashboard shown, compositing disabled", false, false, false},
      {"window hidden, WebKit defaults", false, true, true},
  };
  std::printf("CPU of the process and its children over %d s, in cores (1.00 = one core busy)\n", seconds);
  double floorCores = 0;
  for (const auto& c : cases) {
    if (!c.floor && c.name.find(only) == std::string::npos) continue;
    std::printf("load %s\n", loadAverage().c_str());
    const double cores = runCase(c, progs, std::chrono::seconds(seconds));
    if (c.floor) floorCores = cores;
    std::printf("  %-52s %6.3f cores", c.name.c_str(), cores);
    if (!c.floor && floorCores > 0) std::printf("   (%.1f x floor)", cores / floorCores);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("goals: dashboard shown with WebKit defaults <= 0.100 cores; window hidden 0\n");
  return 0;
}
