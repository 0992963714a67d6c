// Wall time and peak memory of whole kelvoctl processes: `kelvoctl status` and
// `kelvoctl status --json` against a running agent, beside the floor measured in the same
// run: a process (this program, in -floor mode) that only connects to the socket and sends
// one GetStatus. The three kinds alternate, so drift in the machine's load hits all alike.
//   kelvoctl_bench -kelvoctl PATH -agent SOCKET [-runs 100]
//   kelvoctl_bench -floor SOCKET
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/ipcclient/client.hpp"

extern char** environ;

namespace {

using namespace torvane;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelvoctl_bench: %s\n", what.c_str());
  std::exit(1);
}

int floorMode(const std::string& sock) {
  ipcclient::DialOptions o;
  o.path = sock;
  auto c = ipcclient::Dial(Context::background(), o);
  if (!c) die(c.error().message());
  auto st = (*c)->GetStatus(Context::background());
  if (!st) die(st.error().message());
  return 0;
}

struct Sample {
  double ms;
  long rssKiB;
};

Sample runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> e;
  for (const auto& s : envStore) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4");
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), ru.ru_maxrss};
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::string kelvoctl, agent, floorSock;
  int runs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string f = argv[i];
    if (f == "-kelvoctl") kelvoctl = argv[i + 1];
    else if (f == "-agent") agent = argv[i + 1];
    else if (f == "-floor") floorSock = argv[i + 1];
    else if (f == "-runs") runs = std::atoi(argv[i + 1]);
    else die("unknown flag " + f);
  }
  if (!floorSock.empty()) return floorMode(floorSock);
  if (kelvoctl.empty() || agent.empty() || runs <= 0) die("usage: -kelvoctl PATH -agent SOCKET [-runs N]");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = '\0';

  const std::vector<std::string> env{"TORVANE_IPC_SOCKET=" + agent};
  struct Kind {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> ms, rss;
  };
  std::vector<Kind> kinds{{"floor (dial + GetStatus)", {self, "-floor", agent}, {}, {}},
                          {"kelvoctl status", {kelvoctl, "status"}, {}, {}},
                          {"kelvoctl status --json", {kelvoctl, "status", "--json"}, {}, {}}};
  for (auto& k : kinds) runOnce(k.argv, env);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    for (auto& k : kinds) {
      const Sample s = runOnce(k.argv, env);
      k.ms.push_back(s.ms);
      k.rss.push_back(static_cast<double>(s.rssKiB));
    }
  }
  const Stats floorMs = stats(kinds[0].ms), floorRss = stats(kinds[0].rss);
  std::printf("%d runs each; wall ms and peak RSS KiB as min/median/max; ratio = median over the floor's median\n",
              runs);
  for (auto& k : kinds) {
    const Stats ms = stats(k.ms), rss = stats(k.rss);
    std::printf("%-26s wall %6.2f/%6.2f/%6.2f ms (x%.2f)   rss %6.0f/%6.0f/%6.0f KiB (x%.2f)\n", k.name.c_str(),
                ms.min, ms.median, ms.max, ms.median / floorMs.median, rss.min, rss.median, rss.max,
                rss.median / floorRss.median);
  }
  return 0;
}
