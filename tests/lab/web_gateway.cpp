// The lab's secure web gateway: squid inspecting TLS on gateway 1's tunnel address, and the
// HTTPS site behind the gateway that it forwards to.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"
#include "tests/lab/lab.hpp"

namespace torvane::lab {
namespace {

namespace fs = std::filesystem;

// squid refuses to run as root and drops to this user, which must own what it writes.
constexpr const char* kSquidUser = "proxy";
constexpr const char* kCertgen = "/usr/lib/squid/security_file_certgen";
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCerts = "/etc/ssl/certs";

// Everything squid reads and writes is in `dir`; no cache on disk, no system log, its own
// pid file. It bumps every TLS connection, signing with the inspection CA, and checks the
// sites it reaches against the lab's site CA alone. It serves the agents' tunnel range, and
// the agent's LAN address too, so that a test can still reach it once the tunnel is gone.
std::string squidConfig(const std::string& dir) {
  return fmt::format(
      "http_port {addr}:{port} ssl-bump tls-cert={dir}/inspection-ca.pem tls-key={dir}/inspection-ca.key "
      "generate-host-certificates=on dynamic_cert_mem_cache_size=4MB\n"
      "sslcrtd_program {certgen} -s {dir}/ssl_db -M 4MB\n"
      "sslcrtd_children 2 startup=1 idle=1\n"
      "ssl_bump bump all\n"
      "tls_outgoing_options cafile={dir}/site-ca.pem\n"
      "acl agents src {tunnelNet} {agentAddr}/32\n"
      "http_access allow agents\n"
      "http_access deny all\n"
      "hosts_file {dir}/hosts\n"
      "dns_nameservers 127.0.0.1\n"
      "cache deny all\n"
      "cache_mem 8 MB\n"
      "cache_store_log none\n"
      "cache_log {dir}/cache.log\n"
      "access_log stdio:{dir}/access.log\n"
      "logfile_rotate 0\n"
      "pid_filename {dir}/squid.pid\n"
      "coredump_dir {dir}\n"
      "netdb_filename none\n"
      "pinger_enable off\n"
      "shutdown_lifetime 0 seconds\n"
      "visible_hostname swg.lab.test\n"
      "cache_effective_user {user}\n",
      fmt::arg("addr", Lab::kWebGatewayAddr), fmt::arg("port", Lab::kWebGatewayPort), fmt::arg("dir", dir),
      fmt::arg("certgen", kCertgen), fmt::arg("tunnelNet", Lab::kTunnelNet),
      fmt::arg("agentAddr", Lab::kAgentAddr), fmt::arg("user", kSquidUser));
}

Status chownTree(const std::string& root, uid_t uid, gid_t gid) {
  std::error_code ec;
  if (::chown(root.c_str(), uid, gid) != 0) return fail(systemError("chown " + root, errno));
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) return fail(systemError("chown " + it->path().string(), errno));
  }
  if (ec) return failf("list {}: {}", root, ec.message());
  return ok();
}

// Whether something in namespace ns accepts TCP connections on addr:port.
bool accepts(const std::string& ns, const std::string& addr, int port) {
  auto at = platform::AddrPort::parse(fmt::format("{}:{}", addr, port));
  if (!at) return false;
  auto st = netns::inNamespace(ns, [&]() -> Status {
    auto intr = platform::NetInterrupt::make();
    if (!intr) return fail(intr.error());
    auto conn = platform::TcpStream::dial(*at, platform::NetClock::now() + std::chrono::seconds(1), *intr);
    if (!conn) return fail(conn.error());
    return ok();
  });
  return static_cast<bool>(st);
}

Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  files::WriteOptions wo;
  wo.mode = mode;
  if (auto st = files::writeAtomic(path, data, wo); !st) return fail(wrap("lab: web gateway", st.error()));
  return ok();
}

}  // namespace

Status Lab::makeWebGatewayCerts() {
  auto ca = devcp::generateInspectionCA("Lab SWG Inspection CA");
  if (!ca) return fail(wrap("lab: inspection CA", ca.error()));
  inspectionCA_ = std::move(*ca);
  auto site = devcp::generateChain({kSiteName}, {kBehindAddr});
  if (!site) return fail(wrap("lab: site certificate", site.error()));
  siteChain_ = std::move(*site);
  return ok();
}

Status Lab::startWebGateway() {
  if (!process::lookPath("squid") || !files::exists(kCertgen)) {
    return fail("lab: the web gateway needs squid-openssl (scripts/setup installs it)");
  }
  struct passwd* pw = ::getpwnam(kSquidUser);
  if (pw == nullptr) return failf("lab: no user {} for squid", kSquidUser);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  // The site: openssl's own server, its leaf and intermediate from a CA of its own.
  const std::string siteDir = work_ + "/site";
  if (auto st = files::mkdirAll(siteDir, 0700); !st) return fail(wrap("lab: site", st.error()));
  for (auto [name, data, mode] : {std::tuple{"leaf.pem", &siteChain_.leafPEM, 0644},
                                  std::tuple{"chain.pem", &siteChain_.intermediatePEM, 0644},
                                  std::tuple{"leaf.key", &siteChain_.leafKeyPEM, 0600}}) {
    if (auto st = writeFile(siteDir + "/" + name, *data, static_cast<mode_t>(mode)); !st) return st;
  }
  process::Child::SpawnOptions so;
  so.logFile = logDir_ + "/site.out";
  auto site = process::Child::spawn(
      "ip", {"netns", "exec", behindNs_, "openssl", "s_server", "-quiet", "-www", "-accept",
             fmt::format("{}:443", kBehindAddr), "-cert", siteDir + "/leaf.pem", "-key", siteDir + "/leaf.key",
             "-cert_chain", siteDir + "/chain.pem"},
      so);
  if (!site) return fail(wrap("lab: site", site.error()));
  siteChild_ = std::move(*site);

  char tmpl[] = "/tmp/torvane-swg.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return fail(systemError("mkdtemp", errno));
  webGatewayDir_ = tmpl;
  const std::string& dir = webGatewayDir_;
  if (::chmod(dir.c_str(), 0755) != 0) return fail(systemError("chmod " + dir, errno));
  if (auto st = writeFile(dir + "/squid.conf", squidConfig(dir), 0644); !st) return st;
  if (auto st = writeFile(dir + "/inspection-ca.pem", inspectionCA_.certPEM, 0644); !st) return st;
  if (auto st = writeFile(dir + "/inspection-ca.key", inspectionCA_.keyPEM, 0600); !st) return st;
  if (auto st = writeFile(dir + "/site-ca.pem", siteChain_.rootPEM, 0644); !st) return st;
  if (auto st = writeFile(dir + "/hosts", fmt::format("{} {}\n", kBehindAddr, kSiteName), 0644); !st) return st;
  auto db = netns::run(kCertgen, {"-c", "-s", dir + "/ssl_db", "-M", "4MB"});
  if (!db) return fail(wrap("lab: squid's certificate store", db.error()));
  // squid writes its logs and the helper its certificates after dropping to its user; the
  // key stays root's, read before the drop.
  if (auto st = chownTree(dir + "/ssl_db", uid, gid); !st) return fail(wrap("lab: web gateway", st.error()));
  if (::chown(dir.c_str(), uid, gid) != 0) return fail(systemError("chown " + dir, errno));

  // A service name of its own keeps its shared memory apart from any other squid's.
  webGatewayService_ = fmt::format("torvanelab{}", ::getpid());
  so.logFile = logDir_ + "/web-gateway.out";
  auto squid = process::Child::spawn(
      "ip", {"netns", "exec", routerNs_, "squid", "-n", webGatewayService_, "-N", "-f", dir + "/squid.conf"}, so);
  if (!squid) return fail(wrap("lab: web gateway", squid.error()));
  webGatewayChild_ = std::move(*squid);

  return waitFor(
      [&] {
        return accepts(routerNs_, kWebGatewayAddr, kWebGatewayPort) && accepts(routerNs_, kBehindAddr, 443);
      },
      kStartLimit, "the web gateway and the site behind it to accept connections", std::chrono::milliseconds(200));
}

void Lab::stopWebGateway() {
  if (webGatewayChild_) webGatewayChild_->terminate(std::chrono::seconds(5));
  webGatewayChild_.reset();
  if (siteChild_) siteChild_->terminate(std::chrono::seconds(3));
  siteChild_.reset();
  std::error_code ec;
  if (!webGatewayService_.empty()) {
    for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().starts_with(webGatewayService_ + "-")) fs::remove(e.path(), ec);
    }
  }
  if (!webGatewayDir_.empty()) {
    // The logs outlive the lab with the others.
    for (const char* name : {"cache.log", "access.log"}) {
      fs::copy_file(webGatewayDir_ + "/" + name, logDir_ + "/web-gateway-" + name, fs::copy_options::overwrite_existing,
                    ec);
    }
    fs::remove_all(webGatewayDir_, ec);
    webGatewayDir_.clear();
  }
}

std::pair<int, std::string> Lab::fetchSiteThrough(const std::string& proxy) const {
  process::Options po;
  po.clearEnv = true;
  po.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("CURL_CA_BUNDLE=") + kSystemBundle,
            std::string("SSL_CERT_DIR=") + kSystemCerts};
  po.combineOutput = false;
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
  CancelGuard guard(cancel);
  auto r = process::run(ctx, "ip",
                        {"netns", "exec", agentNs_, "curl", "-sS", "--max-time", "15", "--proxy", proxy, "-o",
                         "/dev/null", "-w", "%{http_code}", kSiteURL},
                        po);
  if (!r) return {-1, r.error().message()};
  return {r->exitCode, std::string(text::trimSpace(r->out + r->err))};
}

std::string Lab::webGatewayAccessLog() const {
  if (webGatewayDir_.empty()) return "";
  auto text = files::readFile(webGatewayDir_ + "/access.log", 1 << 22);
  return text ? *text : "";
}

}  // namespace torvane::lab
