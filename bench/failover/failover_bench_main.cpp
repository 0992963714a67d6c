// One blackhole per fresh lab: the agent carries the route behind both gateways through
// gateway 1; gateway 1 goes off the network; the time until the host behind answers again
// (through gateway 2) is measured with an echo every 10 ms. The floor is what the failover
// settings allow at best: the active gateway must fail two probes in a row, the first may
// start the instant it goes dark, the second one tick later, and each failure takes the
// active gateway's probe time-out.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/flags.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr int kCheckIntervalSec = 1;
constexpr int kProbeTimeoutMs = 300;
// Failed probes in a row that make an active gateway dead, and the least time-out an
// active gateway's probe is given.
constexpr int kActiveFailThreshold = 2;
constexpr Duration kActiveProbeFloor = 800ms;

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Duration floorTime() {
  const Duration timeout = std::max<Duration>(std::chrono::milliseconds(kProbeTimeoutMs), kActiveProbeFloor);
  return (kActiveFailThreshold - 1) * std::chrono::seconds(kCheckIntervalSec) + timeout;
}

Result<Duration> oneFailover(const std::string& wardend) {
  lab::Options o;
  o.wardendPath = wardend;
  o.sharedRoute = true;
  o.failover = {{"check_interval_sec", kCheckIntervalSec}, {"min_hold_sec", 5},
                {"gateway_probe_fail_threshold", 2},     {"gateway_probe_timeout_ms", kProbeTimeoutMs},
                {"gateway_probe_port", lab::Lab::kProbePort}, {"standby_gateway_probe_sec", 1}};
  auto built = lab::Lab::build(o);
  if (!built) return fail(built.error());
  lab::Lab& l = **built;
  if (auto st = l.startAgent(); !st) return fail(st.error());
  if (auto st = l.waitFirstPing(60s); !st) return fail(wrap("connect", st.error()));
  // Settled: gateway 1 has been probed on its tunnel address, so the supervisor tracks it.
  if (auto st = lab::Lab::waitFor([&] { return l.probeConnections(1) > 2; }, 30s, "probes of gateway 1"); !st) {
    return fail(st.error());
  }
  if (auto st = l.setGatewayLink(1, false); !st) return fail(st.error());
  const auto start = std::chrono::steady_clock::now();
  if (auto st = l.waitFirstPing(60s); !st) return fail(wrap("failover", wrap(l.trail(), st.error())));
  return std::chrono::steady_clock::now() - start;
}

int run(const std::vector<std::string>& args) {
  flags::FlagSet fs("failover_bench");
  std::string wardend;
  int64_t runs = 5;
  fs.stringVar(&wardend, "wardend", "", "the wardend program");
  fs.intVar(&runs, "runs", runs, "blackholes measured, each in a fresh lab");
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;
  if (wardend.empty()) {
    std::cerr << "failover_bench: -wardend is required\n";
    return 2;
  }
  std::vector<double> got;
  for (int64_t i = 0; i < runs; ++i) {
    auto d = oneFailover(wardend);
    if (!d) {
      std::cerr << "failover: " << d.error().message() << "\n";
      return 1;
    }
    got.push_back(ms(*d));
  }
  std::sort(got.begin(), got.end());
  const double median = got[got.size() / 2];
  const double floor = ms(floorTime());
  std::cout << fmt::format("failover (tick {} s, active threshold {}, probe time-out {} ms; {} runs)\n",
                           kCheckIntervalSec, kActiveFailThreshold, kProbeTimeoutMs, got.size());
  std::cout << fmt::format("  blackhole to first answer  median {:8.1f} ms   min {:8.1f}   max {:8.1f}\n", median,
                           got.front(), got.back());
  std::cout << fmt::format("  floor                             {:8.1f} ms\n", floor);
  std::cout << fmt::format("  ratio                             {:8.2f}x\n", median / floor);
  return 0;
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) { return torvane::run(std::vector<std::string>(argv + 1, argv + argc)); }
