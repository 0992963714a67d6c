#include "tests/netns/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/uapi.hpp"

namespace torvane::netns {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNsPrefix = "tvnt-";
constexpr const char* kIfacePrefix = "tw";
constexpr const char* kAgentIfacePrefix = "tvn";
constexpr const char* kAgentEnv = "TORVANE_NETNS_AGENT";
constexpr const char* kNetnsEtc = "/etc/netns";


bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<pid_t> parsePid(std::string_view s, int base) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return static_cast<pid_t>(v);
}

void killNamespaceProcesses(const std::string& ns) {
  auto pids = run("ip", {"netns", "pids", ns});
  if (!pids) return;
  for (const auto& f : text::fields(*pids)) {
    if (auto pid = parsePid(f, 10); pid && *pid != ::getpid()) ::kill(*pid, SIGKILL);
  }
}

void deleteNamespace(const std::string& ns) {
  killNamespaceProcesses(ns);
  (void)run("ip", {"netns", "del", ns});
  std::error_code ec;
  fs::remove_all(fs::path(kNetnsEtc) / ns, ec);
  // What an agent kept beside the namespace's folder (its previous resolver file).
  for (const auto& entry : fs::directory_iterator(kNetnsEtc, ec)) {
    if (entry.path().filename().string().starts_with(ns + ".")) fs::remove_all(entry.path(), ec);
  }
}

std::map<std::string, std::string> decodeParams(std::string_view encoded) {
  std::map<std::string, std::string> out;
  for (const auto& line : text::split(encoded, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string currentTestFilter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "*";
  return fmt::format("{}.{}", info->test_suite_name(), info->name());
}

Result<std::string> selfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failf("read /proc/self/exe: {}", ec.message());
  return p.string();
}

Result<std::pair<std::string, std::string>> genKeyPair() {
  auto priv = run("wg", {"genkey"});
  if (!priv) return fail(priv.error());
  std::string privKey(text::trimSpace(*priv));
  auto ctx = Context::background();
  process::Options opts;
  opts.stdinData = privKey + "\n";
  auto pub = process::run(ctx, "wg", {"pubkey"}, opts);
  if (!pub) return fail(pub.error());
  if (!pub->success()) return failf("wg pubkey: {}", pub->out);
  return std::pair{privKey, std::string(text::trimSpace(pub->out))};
}

}  // namespace

// --- availability and roles ---

std::optional<std::string> unavailableReason() {
  if (::geteuid() != 0) return std::string("needs root");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("needs /dev/net/tun");
  for (const char* tool : {"ip", "wireguard-go", "wg", "ping"}) {
    if (!process::lookPath(tool)) return fmt::format("needs {} in PATH", tool);
  }
  return std::nullopt;
}

bool inAgentRole() { return std::getenv(kAgentEnv) != nullptr; }

const std::map<std::string, std::string>& params() {
  static const std::map<std::string, std::string> p = [] {
    const char* v = std::getenv(kAgentEnv);
    return v ? decodeParams(v) : std::map<std::string, std::string>{};
  }();
  return p;
}

std::string param(const std::string& key) {
  auto it = params().find(key);
  return it == params().end() ? std::string() : it->second;
}

// --- commands ---

Result<std::string> run(const std::string& program, const std::vector<std::string>& args, Duration timeout) {
  auto [ctx, cancel] = withTimeout(Context::background(), timeout);
  CancelGuard guard(cancel);
  auto out = process::run(ctx, program, args);
  if (!out) return fail(wrap(fmt::format("{} {}", program, text::join(args, " ")), out.error()));
  if (!out->success()) {
    return failf("{} {}: {}: {}", program, text::join(args, " "), process::exitError(*out).message(),
                 text::trimSpace(out->out));
  }
  return out->out;
}

Status ip(const std::vector<std::string>& args) {
  auto out = run("ip", args);
  if (!out) return fail(out.error());
  return ok();
}

Status ping(const std::string& address, int attempts) {
  Error last("no attempt");
  for (int i = 0; i < attempts; ++i) {
    auto out = run("ping", {"-n", "-c", "1", "-W", "2", address});
    if (out) return ok();
    last = out.error();
  }
  return fail(last);
}

Status inNamespace(const std::string& ns, const std::function<Status()>& f) {
  Status result = ok();
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = fail(systemError("open netns " + ns, errno));
      return;
    }
    int rc = ::setns(fd, CLONE_NEWNET);
    int err = errno;
    ::close(fd);
    if (rc != 0) {
      result = fail(systemError("setns " + ns, err));
      return;
    }
    result = f();
  }).join();
  return result;
}

Status writeSysctl(const std::string& ns, const std::string& key, const std::string& value) {
  // /proc/sys/net answers for the network namespace of the thread that opens it.
  return inNamespace(ns, [&]() -> Status {
    std::ofstream f("/proc/sys/" + key);
    f << value << "\n";
    f.flush();
    if (!f) return failf("write /proc/sys/{} in {}", key, ns);
    return ok();
  });
}

// --- gateways ---

Result<std::string> Gateway::wg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"netns", "exec", ns, "wg"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run("ip", argv);
}

Status Gateway::addPeer(const std::string& peerPublicKey, const std::vector<std::string>& allowedIPs,
                        const std::string& endpoint, int keepalive) const {
  std::vector<std::string> args = {"set", iface, "peer", peerPublicKey, "allowed-ips", text::join(allowedIPs, ",")};
  if (!endpoint.empty()) args.insert(args.end(), {"endpoint", endpoint});
  if (keepalive > 0) args.insert(args.end(), {"persistent-keepalive", std::to_string(keepalive)});
  auto out = wg(args);
  if (!out) return fail(out.error());
  return ok();
}

Status Gateway::removePeer(const std::string& peerPublicKey) const {
  auto out = wg({"set", iface, "peer", peerPublicKey, "remove"});
  if (!out) return fail(out.error());
  return ok();
}

// --- topology ---

void sweepStale() {
  auto list = run("ip", {"netns", "list"});
  if (list) {
    for (const auto& line : text::split(*list, "\n")) {
      auto f = text::fields(line);
      if (f.empty() || !f[0].starts_with(kNsPrefix)) continue;
      std::string_view rest = std::string_view(f[0]).substr(std::string_view(kNsPrefix).size());
      auto pid = parsePid(rest.substr(0, rest.find('-')), 10);
      if (pid && !processAlive(*pid)) deleteNamespace(f[0]);
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsEtc, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kNsPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(std::string_view(kNsPrefix).size());
    auto pid = parsePid(rest.substr(0, rest.find('-')), 10);
    if (pid && !processAlive(*pid)) fs::remove_all(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(platform::uapi::socketDir(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".sock")) continue;
    std::string_view rest;
    for (std::string_view prefix : {kIfacePrefix, kAgentIfacePrefix}) {
      if (name.starts_with(prefix)) rest = std::string_view(name).substr(prefix.size());
    }
    if (rest.empty()) continue;
    size_t z = rest.find('z');
    if (z == std::string_view::npos) continue;
    auto pid = parsePid(rest.substr(0, z), 16);
    if (!pid || processAlive(*pid)) continue;
    if (auto probe = platform::uapi::probe(entry.path().string()); !probe) fs::remove(entry.path(), ec);
  }
}

Topology::Topology() : prefix_(fmt::format("{}{}", kNsPrefix, ::getpid())) {
  static std::once_flag swept;
  std::call_once(swept, sweepStale);
}

Topology::~Topology() {
  for (auto& gw : gateways_) {
    if (gw->child_) gw->child_->terminate(std::chrono::seconds(3));
  }
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) deleteNamespace(*it);
  for (auto& gw : gateways_) {
    std::error_code ec;
    fs::remove(platform::uapi::socketPath(gw->iface), ec);
  }
}

Result<std::string> Topology::addNamespace(const std::string& role) {
  std::string name = fmt::format("{}-{}-{}", prefix_, nextNs_++, role);
  if (auto st = ip({"netns", "add", name}); !st) return fail(st.error());
  namespaces_.push_back(name);
  // Its own resolver and hosts files, copies of the machine's, which `ip netns exec` binds
  // over /etc: an agent run there steers the copies, never the machine's own files. Each
  // replacement of the machine's file would also drop every other namespace's binding of it.
  for (const char* file : {"resolv.conf", "hosts"}) {
    auto content = files::readFile(fmt::format("/etc/{}", file), 1 << 20);
    if (auto st = setEtcFile(name, file, content ? *content : ""); !st) return fail(st.error());
  }
  if (auto st = ipIn(name, {"link", "set", "lo", "up"}); !st) return fail(st.error());
  return name;
}

Status Topology::ipIn(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return ip(argv);
}

Status Topology::connect(const std::string& nsA, const std::string& cidrA, const std::string& nsB,
                         const std::string& cidrB) {
  std::string a = fmt::format("lan{}", lanCount_[nsA]++);
  std::string b = fmt::format("lan{}", lanCount_[nsB]++);
  // Created inside nsA with its peer moved straight into nsB: the machine's own namespace
  // never sees either end.
  if (auto st = ipIn(nsA, {"link", "add", a, "type", "veth", "peer", "name", b, "netns", nsB}); !st) return st;
  if (!cidrA.empty()) {
    if (auto st = ipIn(nsA, {"addr", "add", cidrA, "dev", a}); !st) return st;
  }
  if (!cidrB.empty()) {
    if (auto st = ipIn(nsB, {"addr", "add", cidrB, "dev", b}); !st) return st;
  }
  if (auto st = ipIn(nsA, {"link", "set", a, "up"}); !st) return st;
  return ipIn(nsB, {"link", "set", b, "up"});
}

Status Topology::setEtcFile(const std::string& ns, const std::string& name, const std::string& content) {
  std::error_code ec;
  fs::create_directories(fs::path(kNetnsEtc) / ns, ec);
  if (ec) return failf("create {}/{}: {}", kNetnsEtc, ns, ec.message());
  std::ofstream f(fs::path(kNetnsEtc) / ns / name);
  f << content;
  f.flush();
  if (!f) return failf("write {}/{}/{}", kNetnsEtc, ns, name);
  return ok();
}

Status Topology::setHosts(const std::string& ns, const std::string& content) { return setEtcFile(ns, "hosts", content); }

Status Topology::setResolvConf(const std::string& ns, const std::string& content) {
  return setEtcFile(ns, "resolv.conf", content);
}

std::string Topology::etcFile(const std::string& ns, const std::string& name) const {
  return (fs::path(kNetnsEtc) / ns / name).string();
}

std::string Topology::uniqueIfaceName(char role) {
  return fmt::format("{}{:x}z{}{}", kIfacePrefix, ::getpid(), role, nextIface_++);
}

std::string Topology::uniqueAgentIfaceName() {
  return fmt::format("{}{:x}z{}", kAgentIfacePrefix, ::getpid(), nextIface_++);
}

Result<const Gateway*> Topology::startGateway(const std::string& ns, const GatewayOptions& opts) {
  auto gw = std::make_unique<Gateway>();
  gw->ns = ns;
  gw->iface = uniqueIfaceName('g');
  gw->listenPort = opts.listenPort;
  auto keys = genKeyPair();
  if (!keys) return fail(keys.error());
  gw->privateKey = keys->first;
  gw->publicKey = keys->second;

  process::Child::SpawnOptions so;
  so.env = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"};
  if (!opts.logFile.empty()) so.logFile = opts.logFile;
  auto child = process::Child::spawn("ip", {"netns", "exec", ns, "wireguard-go", "-f", gw->iface}, so);
  if (!child) return fail(child.error());
  gw->child_ = std::move(*child);
  Gateway* raw = gw.get();
  gateways_.push_back(std::move(gw));

  std::string sock = platform::uapi::socketPath(raw->iface);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!platform::uapi::probe(sock)) {
    if (!raw->child_->running()) return failf("gateway engine {} exited early", raw->iface);
    if (std::chrono::steady_clock::now() > deadline) return failf("gateway engine {} did not come up", raw->iface);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // wg reads the key from a file: one only root can read, in a fresh private folder,
  // removed right after.
  files::TempDir keyDir("tvnt-key");
  std::string keyFile = keyDir.file("private.key");
  {
    int fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(systemError("create " + keyFile, errno));
    std::string line = raw->privateKey + "\n";
    bool okWrite = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!okWrite) return failf("write {}", keyFile);
  }
  auto set = raw->wg({"set", raw->iface, "private-key", keyFile, "listen-port", std::to_string(opts.listenPort)});
  ::unlink(keyFile.c_str());
  if (!set) return fail(set.error());
  for (const auto& addr : opts.addresses) {
    if (auto st = ipIn(ns, {"addr", "add", addr, "dev", raw->iface}); !st) return fail(st.error());
  }
  if (auto st = ipIn(ns, {"link", "set", raw->iface, "up"}); !st) return fail(st.error());
  return static_cast<const Gateway*>(raw);
}

std::vector<std::string> Topology::agentCommand(const std::string& ns) const {
  auto exe = selfExe();
  return {"netns", "exec", ns, exe ? *exe : std::string("/proc/self/exe"), "--gtest_filter=" + currentTestFilter(),
          "--gtest_color=no"};
}

std::vector<std::string> Topology::agentEnv(const std::map<std::string, std::string>& params) const {
  std::string encoded;
  for (const auto& [k, v] : params) encoded += k + "=" + v + "\n";
  return {std::string(kAgentEnv) + "=" + encoded};
}

Result<AgentResult> Topology::runAgent(const std::string& ns, const std::map<std::string, std::string>& params,
                                       Duration timeout) {
  auto [ctx, cancel] = withTimeout(Context::background(), timeout);
  CancelGuard guard(cancel);
  process::Options opts;
  opts.env = agentEnv(params);
  opts.maxOutput = 8u << 20;
  auto out = process::run(ctx, "ip", agentCommand(ns), opts);
  if (!out) return fail(wrap("run agent side", out.error()));
  return AgentResult{out->exitCode, out->out};
}

Result<process::Child> Topology::startAgent(const std::string& ns, const std::map<std::string, std::string>& params,
                                            const std::string& logFile) {
  process::Child::SpawnOptions so;
  so.env = agentEnv(params);
  so.logFile = logFile;
  return process::Child::spawn("ip", agentCommand(ns), so);
}

// --- the tunnel lab ---

std::map<std::string, std::string> TunnelLab::agentParams() const {
  return {{"agent_iface", agentIface},
          {"agent_private_key", agentPrivateKey},
          {"agent_public_key", agentPublicKey},
          {"gw_public_key", gateway->publicKey},
          {"gw_iface", gateway->iface},
          {"gw_endpoint", fmt::format("{}:{}", kGatewayPublicAddr, kGatewayPort)}};
}

Result<std::unique_ptr<TunnelLab>> buildTunnelLab() {
  auto lab = std::make_unique<TunnelLab>();
  Topology& t = lab->topo;
  auto step = [](const Status& st, std::string_view what) -> Status {
    if (!st) return fail(wrap(fmt::format("tunnel lab: {}", what), st.error()));
    return ok();
  };
  auto agent = t.addNamespace("agent");
  auto gw = t.addNamespace("gw");
  auto behind = t.addNamespace("behind");
  if (!agent || !gw || !behind) return fail(!agent ? agent.error() : !gw ? gw.error() : behind.error());
  lab->agentNs = *agent;
  lab->gatewayNs = *gw;
  lab->behindNs = *behind;

  if (auto st = step(t.connect(*agent, fmt::format("{}/24", TunnelLab::kAgentLanAddr), *gw,
                               fmt::format("{}/24", TunnelLab::kRouterAddr)),
                     "agent link");
      !st)
    return fail(st.error());
  if (auto st = step(t.ipIn(*gw, {"addr", "add", fmt::format("{}/24", TunnelLab::kAltRouterAddr), "dev", "lan0"}),
                     "second router address");
      !st)
    return fail(st.error());
  if (auto st = step(t.ipIn(*gw, {"addr", "add", fmt::format("{}/32", TunnelLab::kGatewayPublicAddr), "dev", "lo"}),
                     "public address");
      !st)
    return fail(st.error());
  if (auto st = step(t.ipIn(*agent, {"route", "add", "default", "via", TunnelLab::kRouterAddr, "dev", "lan0"}),
                     "agent default route");
      !st)
    return fail(st.error());
  if (auto st = step(t.connect(*gw, "10.88.0.254/24", *behind, fmt::format("{}/24", TunnelLab::kBehindAddr)),
                     "behind link");
      !st)
    return fail(st.error());
  if (auto st = step(t.ipIn(*behind, {"route", "add", "default", "via", "10.88.0.254", "dev", "lan0"}),
                     "behind default route");
      !st)
    return fail(st.error());
  if (auto st = step(writeSysctl(*gw, "net/ipv4/ip_forward", "1"), "forwarding"); !st) return fail(st.error());
  if (auto st = step(t.setHosts(*agent, fmt::format("127.0.0.1 localhost\n{} {}\n", TunnelLab::kGatewayPublicAddr,
                                                    TunnelLab::kGatewayHostName)),
                     "agent hosts file");
      !st)
    return fail(st.error());

  auto gateway = t.startGateway(*gw, GatewayOptions{{"10.99.0.1/24", "fd99::1/64"}, TunnelLab::kGatewayPort, ""});
  if (!gateway) return fail(wrap("tunnel lab: gateway", gateway.error()));
  lab->gateway = *gateway;

  auto keys = genKeyPair();
  if (!keys) return fail(keys.error());
  lab->agentPrivateKey = keys->first;
  lab->agentPublicKey = keys->second;
  lab->agentIface = t.uniqueIfaceName('a');
  // The responder knows the agent before the agent's first handshake, which would
  // otherwise be dropped and retried only after 5 s.
  if (auto st = step(lab->gateway->addPeer(lab->agentPublicKey, {"10.99.0.2/32", "fd99::2/128"}), "agent peer");
      !st)
    return fail(st.error());
  return lab;
}

}  // namespace torvane::netns
