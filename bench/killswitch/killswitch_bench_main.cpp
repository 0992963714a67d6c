// What the kill switch costs as the gateway addresses grow, measured through the agent's own
// kill switch and firewall layer in a network namespace the program makes for itself, so
// nothing of this machine's firewall is touched and every datagram stays in the namespace:
//  - the raise: Enable with N gateway addresses, on a machine without our table and over the
//    rules an earlier run left standing (a start under an enforced policy), beside the same
//    raise without gateway addresses (the fixed rules alone), the floor;
//  - each datagram: one UDP send into the tunnel interface, and one to the last gateway
//    address through the other link (as the tunnel's engine sends what it carries), beside
//    the same sends with no table at all. Both links are tun devices that nobody reads, so
//    the kernel drops each datagram after the rules let it out.
// The configurations alternate, raise by raise and round by round, so that drift in the
// machine's load meets them all alike; every figure is the median of its raises or rounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/flags.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/killswitch/killswitch.hpp"
#include "internal/log/log.hpp"

namespace torvane {
namespace {

constexpr const char* kTunnel = "tvnbench0";
constexpr const char* kTunnelPeer = "10.77.0.2";
constexpr const char* kLink = "lanbench0";
// Gateway addresses come from the benchmarking block, routed through kLink.
constexpr const char* kGatewayNet = "198.18.0.0/15";
constexpr uint16_t kGatewayPort = 51820;

Status ip(const std::vector<std::string>& args) {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
  auto out = process::run(ctx, "ip", args);
  cancel();
  if (!out) return fail(wrap("ip " + text::join(args, " "), out.error()));
  if (!out->success()) return failf("ip {}: {}", text::join(args, " "), text::trimSpace(out->out));
  return ok();
}

Status makeLinks() {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"tuntap", "add", "dev", kTunnel, "mode", "tun"},
           {"addr", "add", "10.77.0.1/24", "dev", kTunnel},
           {"link", "set", kTunnel, "up"},
           {"tuntap", "add", "dev", kLink, "mode", "tun"},
           {"addr", "add", "192.0.2.1/24", "dev", kLink},
           {"link", "set", kLink, "up"},
           {"route", "add", kGatewayNet, "dev", kLink},
       }) {
    if (auto st = ip(args); !st) return st;
  }
  return ok();
}

std::vector<std::string> gatewayAddrs(int64_t n) {
  std::vector<std::string> out;
  for (int64_t i = 1; i <= n; ++i) out.push_back(fmt::format("198.{}.{}.{}", 18 + (i >> 16), (i >> 8) & 255, i & 255));
  return out;
}

struct sendRate {
  double nsPerDatagram = 0;
  int64_t refused = 0;
};

// UDP sends to ip for `seconds`, one after another from one socket.
Result<sendRate> sendFor(const std::string& ip, double seconds) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(systemError("socket", errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kGatewayPort);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  char payload[64];
  std::memset(payload, 'x', sizeof payload);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  int64_t sent = 0, refused = 0;
  auto now = start;
  while (now < until) {
    for (int i = 0; i < 256; ++i, ++sent) {
      if (::sendto(fd.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EPERM) return fail(systemError("sendto " + ip, errno));
        ++refused;
      }
    }
    now = std::chrono::steady_clock::now();
  }
  return sendRate{std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(sent), refused};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::shared_ptr<killswitch::KillSwitch> configured(int64_t gateways, killswitch::Leftovers leftovers) {
  auto ks = killswitch::NewKillSwitch(log::Discard(), leftovers);
  ks->SetTunnelInterface(kTunnel);
  (void)ks->UpdateGatewayEndpoints(gatewayAddrs(gateways));
  return ks;
}

// The time of one raise; overEarlier: over the rules of a switch that was raised and then
// dropped without lowering, as a run that died leaves them.
Result<double> raiseTime(int64_t gateways, bool overEarlier) {
  if (overEarlier) {
    auto earlier = configured(gateways, killswitch::Leftovers::remove);
    if (auto st = earlier->Enable(); !st) return fail(wrap("raise the earlier run's rules", st.error()));
  }
  auto ks = configured(gateways,
                       overEarlier ? killswitch::Leftovers::keepUntilEnable : killswitch::Leftovers::remove);
  const auto start = std::chrono::steady_clock::now();
  auto st = ks->Enable();
  const auto took = std::chrono::steady_clock::now() - start;
  if (!st) return fail(wrap("raise", st.error()));
  if (auto lowered = ks->Disable(); !lowered) return fail(wrap("lower", lowered.error()));
  return ms(took);
}

struct config {
  std::string label;
  std::optional<int64_t> gateways;  // none: no table at all
  std::vector<double> raise = {}, raiseOver = {}, tunnel = {}, gateway = {};
};

int run(const std::vector<std::string>& args) {
  flags::FlagSet fs("killswitch_bench");
  std::string label = "this build", counts = "1 50 500";
  int64_t rounds = 5, raises = 10;
  std::string secondsText = "0.5";
  fs.stringVar(&label, "label", label, "the name of this build in the table's title");
  fs.stringVar(&counts, "gateways", counts, "the gateway address counts measured, separated by blanks");
  fs.intVar(&rounds, "rounds", rounds, "rounds of sends over every configuration");
  fs.stringVar(&secondsText, "seconds", secondsText, "seconds of sends per path, configuration and round");
  fs.intVar(&raises, "raises", raises, "raises timed per configuration");
  if (auto st = fs.parse(args); !st) return errors::is(st.error(), flags::ErrHelp) ? 0 : 2;
  const double seconds = std::stod(secondsText);
  rounds = std::max<int64_t>(rounds, 1);
  raises = std::max<int64_t>(raises, 1);

  // The whole process in a network namespace of its own before anything else runs: the kill
  // switch and the nft it starts see only that namespace.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::cerr << "killswitch_bench: a network namespace of its own: " << std::strerror(errno) << " (needs root)\n";
    return 1;
  }
  if (auto st = makeLinks(); !st) {
    std::cerr << "killswitch_bench: " << st.error().message() << "\n";
    return 1;
  }

  std::vector<config> configs = {{"no table", std::nullopt}, {"0 (fixed rules)", 0}};
  int64_t most = 1;
  for (const auto& c : text::fields(counts)) {
    const int64_t n = std::stoll(std::string(c));
    if (n < 1) continue;
    configs.push_back({std::to_string(n), n});
    most = std::max(most, n);
  }
  auto bail = [](const std::string& what, const Error& e) {
    std::cerr << "killswitch_bench: " << what << ": " << e.message() << "\n";
    return 1;
  };

  for (int64_t i = 0; i < raises; ++i) {
    for (auto& c : configs) {
      if (!c.gateways) continue;
      for (bool over : {false, true}) {
        auto t = raiseTime(*c.gateways, over);
        if (!t) return bail(c.label, t.error());
        (over ? c.raiseOver : c.raise).push_back(*t);
      }
    }
  }

  for (int64_t r = 0; r < rounds; ++r) {
    for (auto& c : configs) {
      std::shared_ptr<killswitch::KillSwitch> ks;
      if (c.gateways) {
        ks = configured(*c.gateways, killswitch::Leftovers::remove);
        if (auto st = ks->Enable(); !st) return bail(c.label, st.error());
      }
      auto tunnel = sendFor(kTunnelPeer, seconds);
      if (!tunnel) return bail(c.label, tunnel.error());
      if (tunnel->refused) return bail(c.label, Error("datagrams into the tunnel were refused"));
      c.tunnel.push_back(tunnel->nsPerDatagram);
      if (c.gateways != 0) {
        auto gw = sendFor(gatewayAddrs(c.gateways.value_or(most)).back(), seconds);
        if (!gw) return bail(c.label, gw.error());
        if (gw->refused) return bail(c.label, Error("datagrams to a gateway were refused"));
        c.gateway.push_back(gw->nsPerDatagram);
      }
      if (ks) {
        if (auto st = ks->Disable(); !st) return bail(c.label, st.error());
      }
    }
  }

  const config& bare = configs[0];
  const config& fixed = configs[1];
  auto ratio = [](double v, double floor) { return floor > 0 ? fmt::format("{:.2f}", v / floor) : std::string("-"); };
  auto cell = [](const std::vector<double>& v, const char* spec) {
    return v.empty() ? std::string("-") : fmt::format(fmt::runtime(spec), median(v));
  };
  std::cout << fmt::format(
      "kill switch, {}: medians of {} raises and of {} rounds of {} s of sends per path; floors: the raise with "
      "the fixed rules alone, the sends with no table\n",
      label, raises, rounds, secondsText);
  std::cout << fmt::format("  {:<17} {:>21} {:>21} {:>21} {:>21}\n", "", "raise", "raise over a run's", "into the tunnel",
                           "to the last gateway");
  std::cout << fmt::format("  {:<17} {:>12} {:>8} {:>12} {:>8} {:>12} {:>8} {:>12} {:>8}\n", "gateway addresses", "ms",
                           "/floor", "ms", "/floor", "ns/datagram", "/bare", "ns/datagram", "/bare");
  for (const auto& c : configs) {
    std::cout << fmt::format("  {:<17} {:>12} {:>8} {:>12} {:>8} {:>12} {:>8} {:>12} {:>8}\n", c.label,
                             cell(c.raise, "{:.1f}"), c.raise.empty() ? "-" : ratio(median(c.raise), median(fixed.raise)),
                             cell(c.raiseOver, "{:.1f}"),
                             c.raiseOver.empty() ? "-" : ratio(median(c.raiseOver), median(fixed.raiseOver)),
                             cell(c.tunnel, "{:.0f}"), ratio(median(c.tunnel), median(bare.tunnel)),
                             cell(c.gateway, "{:.0f}"),
                             c.gateway.empty() ? "-" : ratio(median(c.gateway), median(bare.gateway)));
  }
  return 0;
}

}  // namespace
}  // namespace torvane

int main(int argc, char** argv) { return torvane::run(std::vector<std::string>(argv + 1, argv + argc)); }
