// One blackhole per fresh lab: the agent carries the route behind both gateways through
// gateway 1; gateway 1 goes off the network; the time until the host behind answers again
// (through gateway 2) is measured with an echo every 10 ms. The floor is what the failover
// settings allow at best: the active gateway must fail two probes in a row, the first may
// start the instant it goes dark, the second one tick later, and each failure takes the
// active gateway's probe time-out.
#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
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

// One blackhole's figures: the whole time to the first answer, and the part of it spent
// waiting for the tick that probes the gateway next, which no setting removes.
struct measured {
  Duration took{};
  Duration phase{};
};

// The blackhole comes `offset` after a probe of gateway 1 was accepted; the runs spread
// their offsets over one tick, so that the median is not that of one lucky or unlucky phase.
Result<measured> oneFailover(const std::string& wardend, const std::string& logDir, Duration offset) {
  lab::Options o;
  o.wardendPath = wardend;
  o.logDir = logDir;
  o.sharedRoute = true;
  o.failover = {{"check_interval_sec", kCheckIntervalSec}, {"min_hold_sec", 5},
                {"gateway_probe_fail_threshold", 2},     {"gateway_probe_timeout_ms", kProbeTimeoutMs},
                {"gateway_probe_port", lab::Lab::kProbePort}, {"standby_gateway_probe_sec", 1}};
  auto built = lab::Lab::build(o);
  if (!built) return fail(built.error());
  lab::Lab& l = **built;
  if (auto st = l.startAgent(); !st) return fail(st.error());
  if (auto st = l.waitFirstPing(60s); !st) return fail(wrap("connect", st.error()));
  // Settled: both gateways have answered probes, so the supervisor tracks them and gateway 2
  // is a live standby.
  if (auto st = lab::Lab::waitFor([&] { return l.probeConnections(1) > 2 && l.probeConnections(2) > 0; }, 30s,
                                  "probes of both gateways");
      !st) {
    return fail(st.error());
  }
  const size_t seen = l.probeConnections(1);
  if (auto st = lab::Lab::waitFor([&] { return l.probeConnections(1) > seen; }, 10s, "a fresh probe of gateway 1",
                                  1ms);
      !st) {
    return fail(st.error());
  }
  const auto probed = l.lastProbeConnection(1);
  std::this_thread::sleep_until(probed + offset);
  if (auto st = l.setGatewayLink(1, false); !st) return fail(st.error());
  const auto start = std::chrono::steady_clock::now();
  const auto wallStart = std::chrono::system_clock::now();
  if (auto st = l.waitFirstPing(60s); !st) return fail(wrap("failover", wrap(l.trail(), st.error())));
  measured m;
  m.took = std::chrono::steady_clock::now() - start;
  m.phase = std::max<Duration>(Duration::zero(), probed + std::chrono::seconds(kCheckIntervalSec) - start);
  // The wall-clock moment, to set beside the agent's log lines.
  if (!logDir.empty()) {
    std::cerr << fmt::format("  {}: blackhole at {} ({:.1f} ms after a probe), first answer {:.1f} ms later\n",
                             logDir, text::formatRFC3339Nano(wallStart), ms(start - probed), ms(m.took));
  }
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::vector<std::string>& args) {
  flags::FlagSet fs("failover_bench");
  std::string wardend;
  int64_t runs = 5;
  fs.stringVar(&wardend, "wardend", "", "the wardend program");
  fs.intVar(&runs, "runs", runs, "blackholes measured, each in a fresh lab");
  std::string keepLogs;
  fs.stringVar(&keepLogs, "keep-logs", "",
               "a folder that keeps each run's logs (run-1, run-2, ...), for reading where the time went");
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;
  if (wardend.empty()) {
    std::cerr << "failover_bench: -wardend is required\n";
    return 2;
  }
  if (runs < 1) runs = 1;
  std::vector<double> got, phases, beyond;
  for (int64_t i = 0; i < runs; ++i) {
    const std::string logDir = keepLogs.empty() ? "" : fmt::format("{}/run-{}", keepLogs, i + 1);
    const Duration offset = std::chrono::milliseconds(1000 * kCheckIntervalSec) * (2 * i + 1) / (2 * runs);
    auto d = oneFailover(wardend, logDir, offset);
    if (!d) {
      std::cerr << "failover: " << d.error().message() << "\n";
      return 1;
    }
    got.push_back(ms(d->took));
    phases.push_back(ms(d->phase));
    beyond.push_back(ms(d->took) - ms(d->phase) - ms(floorTime()));
  }
  const double floor = ms(floorTime());
  const double mid = median(got);
  const double midBeyond = median(beyond);
  std::sort(got.begin(), got.end());
  std::cout << fmt::format("failover (tick {} s, active threshold {}, probe time-out {} ms; {} runs)\n",
                           kCheckIntervalSec, kActiveFailThreshold, kProbeTimeoutMs, got.size());
  std::cout << fmt::format("  blackhole to first answer  median {:8.1f} ms   min {:8.1f}   max {:8.1f}\n", mid,
                           got.front(), got.back());
  std::cout << fmt::format("  floor                             {:8.1f} ms\n", floor);
  std::cout << fmt::format("  ratio                             {:8.2f}x\n", mid / floor);
  // The floor lets the first failing probe start the instant the gateway goes dark; a real
  // blackhole waits for the next tick first (half a tick on average over the spread phases).
  std::cout << fmt::format("  wait for the next tick     median {:8.1f} ms\n", median(phases));
  std::cout << fmt::format("  beyond floor and that wait median {:8.1f} ms   ratio {:.2f}x\n", midBeyond,
                           (floor + midBeyond) / floor);
  return 0;
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) { return torvane::run(std::vector<std::string>(argv + 1, argv + argc)); }
