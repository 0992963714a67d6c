// Round trips over the agent's local socket: GetStatus through the client library against a
// running wardend, and a bare echo of a line of the same length over a Unix stream socket
// served by a trivial server, once in this program and once in a child process (the floor
// the pipe cannot go below; the child's is the same crossing between processes the agent's
// clients make). One client, then several in parallel, the kinds alternating in rounds;
// prints p50/p99 latency and calls per second of each.
// With -pid, also the agent's processor time per call (user and system, from /proc), beside
// the child echo's: what a call costs the serving process, apart from waiting and waking.
//   pipe_bench -agent SOCKET -echo SOCKET [-pid AGENT_PID] [-calls 10000] [-clients 8] [-warmup 500]
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/ipc/types.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/platform/localsocket.hpp"

namespace {

using namespace torvane;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
// What GetStatus may cost against the echo in its own process, in latency and in processor
// time of the serving process.
constexpr double kGoalRatio = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pipe_bench: %s\n", what.c_str());
  std::exit(1);
}

// User plus system processor time of a process so far, its ended threads included; 0 when
// it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14 && fields >> f; ++i) {
  }
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TimePoint soon() { return std::chrono::system_clock::now() + std::chrono::seconds(5); }

// Echoes whatever arrives on each connection, a thread per connection, with blocking
// reads and writes and nothing else: the cost of the socket and the scheduler alone.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    auto l = platform::LocalListener::listen(path);
    if (!l) die("echo listen: " + l.error().message());
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    listener_->close();
    acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->shutdown();
    for (auto& t : workers_) t.join();
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      std::lock_guard lk(mu_);
      conns_.push_back(std::make_unique<platform::LocalConn>(std::move(*c)));
      platform::LocalConn* conn = conns_.back().get();
      workers_.emplace_back([conn] {
        char buf[4096];
        for (;;) {
          auto n = conn->read(buf, sizeof buf);
          if (!n || *n == 0) return;
          if (!conn->writeAll(std::string_view(buf, *n))) return;
        }
      });
    }
  }

  std::unique_ptr<platform::LocalListener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::LocalConn>> conns_;
  std::vector<std::thread> workers_;
};

// One client of the echo: writes the line, reads until its line feed comes back.
class EchoClient {
 public:
  EchoClient(const std::string& path, std::string line) : line_(std::move(line)) {
    auto c = platform::dialLocal(path, soon());
    if (!c) die("echo dial: " + c.error().message());
    conn_ = std::make_unique<platform::LocalConn>(std::move(*c));
  }
  void call() {
    if (!conn_->writeAll(line_)) die("echo send");
    size_t got = 0;
    char buf[4096];
    for (;;) {
      auto n = conn_->read(buf, sizeof buf);
      if (!n || *n == 0) die("echo recv");
      got += *n;
      if (buf[*n - 1] == '\n' && got >= line_.size()) return;
    }
  }

 private:
  std::string line_;
  std::unique_ptr<platform::LocalConn> conn_;
};

class StatusClient {
 public:
  explicit StatusClient(const std::string& path) {
    ipcclient::DialOptions o;
    o.path = path;  // the server's uid stays checked: the bench runs as root, as the agent does
    auto c = ipcclient::Dial(Context::background(), o);
    if (!c) die(c.error().message());
    client_ = std::move(*c);
  }
  void call() {
    auto s = client_->GetStatus(Context::background());
    if (!s) die("GetStatus: " + s.error().message());
  }

 private:
  std::unique_ptr<ipcclient::Client> client_;
};

struct Figures {
  double p50us = 0, p99us = 0, callsPerSecond = 0;
};

// Latencies and busy wall time gathered over the rounds of one kind of client.
struct Tally {
  std::vector<double> latencies;
  double wall = 0;

  Figures figures() {
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
      return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * static_cast<double>(latencies.size())))];
    };
    return {pct(0.50), pct(0.99), static_cast<double>(latencies.size()) / wall};
  }
};

// One round: `calls` round trips spread over the clients, one thread each, started
// together; latency per call, and the wall time from start to the last one done.
template <class C>
void round(std::vector<std::unique_ptr<C>>& cs, int calls, Tally& tally) {
  const int n = static_cast<int>(cs.size());
  std::vector<std::vector<double>> lat(cs.size());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int k = 0; k < n; ++k) {
    const int mine = calls / n + (k < calls % n ? 1 : 0);
    ts.emplace_back([&, k, mine] {
      auto& l = lat[static_cast<size_t>(k)];
      l.reserve(static_cast<size_t>(mine));
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < mine; ++i) {
        auto t0 = Clock::now();
        cs[static_cast<size_t>(k)]->call();
        l.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true);
  for (auto& t : ts) t.join();
  tally.wall += std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : lat) tally.latencies.insert(tally.latencies.end(), l.begin(), l.end());
}

template <class C, class Make>
std::vector<std::unique_ptr<C>> connect(int clients, int warmup, Make make) {
  std::vector<std::unique_ptr<C>> cs;
  for (int i = 0; i < clients; ++i) cs.push_back(make());
  for (auto& c : cs)
    for (int i = 0; i < warmup; ++i) c->call();
  return cs;
}

void row(const char* name, const Figures& f) {
  std::printf("  %-18s %10.1f %10.1f %12.0f\n", name, f.p50us, f.p99us, f.callsPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent, echo;
  int calls = 10000, clients = 8, warmup = 500;
  pid_t agentPid = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-agent") agent = v;
    else if (k == "-echo") echo = v;
    else if (k == "-calls") calls = std::stoi(v);
    else if (k == "-pid") agentPid = static_cast<pid_t>(std::stoi(v));
    else if (k == "-clients") clients = std::stoi(v);
    else if (k == "-warmup") warmup = std::stoi(v);
    else die("unknown flag " + k);
  }
  if (agent.empty() || echo.empty() || calls < 1 || clients < 1) die("usage: pipe_bench -agent SOCKET -echo SOCKET");

  // The floor echoes a line as long as the request the client library sends.
  ipc::Request req;
  req.ID = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  req.Method = "GetStatus";
  const std::string line = ipc::marshal(req) + "\n";

  // The child is forked before this process starts any thread; it serves until killed.
  const std::string procEcho = echo + ".proc";
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    EchoServer inChild(procEcho);
    for (;;) ::pause();
  }
  EchoServer server(echo);
  for (int i = 0; i < 500 && ::access(procEcho.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("pipe benchmark: %d calls per run, line of %zu bytes for the echo, %u cores\n", calls, line.size(),
              std::thread::hardware_concurrency());
  std::printf("  %-18s %10s %10s %12s\n", "", "p50 (us)", "p99 (us)", "calls/s");
  for (int n : {1, clients}) {
    auto echoes = connect<EchoClient>(n, warmup, [&] { return std::make_unique<EchoClient>(echo, line); });
    auto procEchoes = connect<EchoClient>(n, warmup, [&] { return std::make_unique<EchoClient>(procEcho, line); });
    auto agents = connect<StatusClient>(n, warmup, [&] { return std::make_unique<StatusClient>(agent); });
    // The two alternate in short rounds, so that a change in the machine's load between
    // them weighs on both alike.
    Tally floorTally, procTally, statusTally;
    double procCPU = 0, agentCPU = 0;
    for (int r = 0; r < kRounds; ++r) {
      const int share = calls / kRounds + (r < calls % kRounds ? 1 : 0);
      round(echoes, share, floorTally);
      double before = cpuSeconds(child);
      round(procEchoes, share, procTally);
      procCPU += cpuSeconds(child) - before;
      before = agentPid ? cpuSeconds(agentPid) : 0;
      round(agents, share, statusTally);
      if (agentPid) agentCPU += cpuSeconds(agentPid) - before;
    }
    auto floor = floorTally.figures(), proc = procTally.figures(), status = statusTally.figures();
    std::printf("%d client%s\n", n, n == 1 ? "" : "s in parallel");
    row("bare echo (floor)", floor);
    row("echo, own process", proc);
    row("GetStatus", status);
    std::printf("  %-18s %9.2fx %9.2fx %11.2fx\n", "GetStatus / floor", status.p50us / floor.p50us,
                status.p99us / floor.p99us, status.callsPerSecond / floor.callsPerSecond);
    std::printf("  %-18s %9.2fx %9.2fx %11.2fx\n", "GetStatus / proc.", status.p50us / proc.p50us,
                status.p99us / proc.p99us, status.callsPerSecond / proc.callsPerSecond);
    if (agentPid) {
      std::printf("  processor time per call (us, serving process): echo %.1f, GetStatus %.1f\n",
                  procCPU * 1e6 / calls, agentCPU * 1e6 / calls);
    }
    // Both goals against the echo in its own process, which crosses processes as the
    // agent's clients do.
    std::printf("  goal p50: GetStatus / echo, own process %.2fx (at most %.0fx)\n", status.p50us / proc.p50us,
                kGoalRatio);
    if (agentPid && procCPU > 0) {
      std::printf("  goal processor time: GetStatus / echo, own process %.2fx (at most %.0fx)\n", agentCPU / procCPU,
                  kGoalRatio);
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
