// The secure web gateway end to end: wardend in the lab's agent namespace gets a configuration
// naming the lab's web gateway (squid inspecting TLS on gateway 1's tunnel address), installs
// the inspection root in the system trust store and points the console user's desktop proxy
// at the gateway; curl through that proxy reaches the HTTPS site behind the gateway and
// verifies squid's certificates against the system store. A configuration without the
// gateway, and separately a sign-out, take root and proxy away again, and the same curl then
// fails verification. Root only; skips elsewhere.
//
// Nothing of the machine's own is touched: the whole test process runs in a mount namespace
// of its own, entered before any thread starts, in which temporary copies stand in for the
// trust store's folders, the store's update hooks are left out (one of them reaches dpkg), a
// logind seat file names the test's desktop user (nobody, with a private home) and that
// user's session bus is a private one the test starts. The machine's store is compared
// before and after.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/consoleuser.hpp"
#include "internal/platform/userproxy.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Lab;

constexpr auto kConnectLimit = 90s;
// Each change of the system store rebuilds its bundle, which takes long on a busy machine.
constexpr auto kEffectLimit = 60s;
constexpr uint32_t kDesktopUser = 65534;
constexpr const char* kStoreFolder = "/usr/local/share/ca-certificates";
constexpr const char* kCertsFolder = "/etc/ssl/certs";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kOurStoreFolder = "/usr/local/share/ca-certificates/torvane";
constexpr int kCurlVerifyFailed = 60;

// The user's own settings from before the agent steered anything; they must come back.
const platform::DesktopProxyValues kOwnSettings{"none", "own.example", 8080, {}, {}};

// Every entry below a folder: its kind, a symlink's target, a file's SHA-256.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshotOf(const std::string& base) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(base).string();
    if (it->is_symlink(ec)) {
      out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_directory(ec)) {
      out[rel] = "dir";
    } else {
      auto data = files::readFile(it->path().string(), 256 << 20);
      out[rel] = data ? "file " + digest::sha256Hex(std::string_view(*data)) : "unreadable";
    }
  }
  if (ec) out["<error>"] = ec.message();
  return out;
}

std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) out += "removed " + k + "\n";
    else if (it->second != v) out += "changed " + k + "\n";
  }
  for (const auto& [k, v] : after) {
    if (!before.count(k)) out += "added " + k + "\n";
  }
  return out;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The private machine the tests run on (see the top of this file).
class PrivateMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    if (netns::unavailableReason()) return;  // each test skips with the reason
    for (const char* tool : {"squid", "curl", "gsettings", "dconf", "dbus-daemon", "setpriv", "update-ca-certificates"}) {
      if (!process::lookPath(tool)) {
        skip_ = fmt::format("needs {} (scripts/setup installs it)", tool);
        return;
      }
    }
    if (!fs::is_directory("/run/systemd/seats") || !fs::is_directory("/run/user")) {
      skip_ = "needs /run/systemd/seats and /run/user to put a private desktop session over";
      return;
    }
    if (auto st = enter(); !st) {
      failure_ = st.error().message();
      return;
    }
    entered_ = true;
  }

  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Whether the tests run on the private machine; nothing else may be written.
  bool entered() const { return entered_; }
  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return failure_; }
  const std::string& home() const { return home_; }
  std::string runtimeDir() const { return fmt::format("/run/user/{}", kDesktopUser); }

  // What changed in the machine's own trust store since the start ("" for nothing).
  std::string machineStoreChanges() const {
    std::string out;
    for (size_t i = 0; i < machineFds_.size(); ++i) {
      out += differences(machineBefore_[i], snapshotOf(machinePath(i)));
    }
    return out;
  }
  // Whether the machine's own store folder holds a file by this name (below kStoreFolder).
  bool machineStoreHas(const std::string& rel) const { return fs::exists(machinePath(1) + "/" + rel); }

 private:
  // The machine's folders through descriptors opened before anything was mounted over them.
  std::string machinePath(size_t i) const { return fmt::format("/proc/self/fd/{}", machineFds_[i].get()); }

  Status bind(const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail(systemError(fmt::format("bind {} over {}", from, to), errno));
    }
    mounted_.push_back(to);
    return ok();
  }

  Status copyTree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return failf("copy {}: {}", from, ec.message());
    return ok();
  }

  Status enter() {
    // unshare gives the calling thread alone a new mount namespace; everything started later
    // inherits it only when this is the one thread there is.
    if (int n = threadCount(); n != 1) return failf("the test process has {} threads before it sets up", n);
    for (const char* folder : {kCertsFolder, kStoreFolder}) {
      int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail(systemError(std::string("open ") + folder, errno));
      machineFds_.emplace_back(fd);
    }
    for (size_t i = 0; i < machineFds_.size(); ++i) machineBefore_.push_back(snapshotOf(machinePath(i)));

    if (::unshare(CLONE_NEWNS) != 0) return fail(systemError("unshare the mount namespace", errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return fail(systemError("make the mounts private", errno));
    }
    char tmpl[] = "/tmp/torvane-webgw-machine.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return fail(systemError("mkdtemp", errno));
    root_ = tmpl;
    // nobody must reach its home and runtime folders below this one.
    if (::chmod(root_.c_str(), 0755) != 0) return fail(systemError("chmod " + root_, errno));

    const std::string certs = root_ + "/etc-ssl-certs", store = root_ + "/ca-certificates";
    if (auto st = copyTree(kCertsFolder, certs); !st) return st;
    if (auto st = copyTree(kStoreFolder, store); !st) return st;
    if (auto st = bind(certs, kCertsFolder); !st) return st;
    if (auto st = bind(store, kStoreFolder); !st) return st;
    if (fs::is_directory("/etc/ca-certificates/update.d")) {
      const std::string hooks = root_ + "/no-hooks";
      if (auto st = files::mkdirAll(hooks, 0755); !st) return st;
      if (auto st = bind(hooks, "/etc/ca-certificates/update.d"); !st) return st;
    }

    // The desktop user: nobody at the seat, with a home of its own in this folder.
    home_ = root_ + "/home";
    const std::string seats = root_ + "/seats", runUser = root_ + "/run-user";
    for (const auto& d : {home_, seats, runUser}) {
      if (auto st = files::mkdirAll(d, 0755); !st) return st;
    }
    if (auto st = files::writeAtomic(seats + "/seat0", fmt::format("ACTIVE_UID={}\n", kDesktopUser)); !st) return st;
    auto passwd = files::readFile("/etc/passwd", 1 << 20);
    if (!passwd) return fail(passwd.error());
    std::string users;
    bool found = false;
    for (const auto& line : text::split(*passwd, "\n")) {
      if (line.empty()) continue;
      auto f = text::split(line, ":");
      if (f.size() == 7 && f[2] == std::to_string(kDesktopUser)) {
        f[5] = home_;
        found = true;
      }
      users += text::join(f, ":") + "\n";
    }
    if (!found) return failf("no user {} in /etc/passwd", kDesktopUser);
    if (auto st = files::writeAtomic(root_ + "/passwd", users, {.mode = 0644}); !st) return st;
    if (auto st = bind(root_ + "/passwd", "/etc/passwd"); !st) return st;
    if (auto st = bind(seats, "/run/systemd/seats"); !st) return st;
    if (auto st = bind(runUser, "/run/user"); !st) return st;
    return ok();
  }

  bool entered_ = false;
  std::string skip_, failure_, root_, home_;
  std::vector<Fd> machineFds_;
  std::vector<Snapshot> machineBefore_;
  std::vector<std::string> mounted_;
};

// Set up once, before the first test, while the process has no other thread.
PrivateMachine* const gMachine =
    static_cast<PrivateMachine*>(::testing::AddGlobalTestEnvironment(new PrivateMachine()));

class WebGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    if (!gMachine->skipReason().empty()) GTEST_SKIP() << gMachine->skipReason();
    ASSERT_TRUE(gMachine->failure().empty()) << "private machine: " << gMachine->failure();
    ASSERT_TRUE(gMachine->entered());
    ASSERT_NO_FATAL_FAILURE(startSession());
    auto user = platform::lookupUser(kDesktopUser);
    ASSERT_TRUE(user) << user.error().message();
    user_ = *user;
    ASSERT_EQ(user_.home, gMachine->home()) << "the private passwd is not in effect";
    ASSERT_TRUE(desktop_->write(user_, kOwnSettings));
    ASSERT_EQ(*desktop_->read(user_), kOwnSettings);

    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.heartbeatIntervalSec = 2;
    o.webGateway = true;
    auto built = Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
    ASSERT_FALSE(rootInstalled()) << "the private store already holds the inspection root";
    ASSERT_TRUE(lab_->startAgent());
    auto st = Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kConnectLimit,
                           "wardend to carry a ping to the host behind the gateway", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }

  void TearDown() override {
    lab_.reset();
    if (bus_) bus_->terminate(2s);
    bus_.reset();
    if (!gMachine->entered()) return;  // skipped: these folders are the machine's own
    // The next test's user starts with nothing set.
    std::error_code ec;
    for (const auto& d : {gMachine->home(), gMachine->runtimeDir()}) {
      for (const auto& e : fs::directory_iterator(d, ec)) fs::remove_all(e.path(), ec);
    }
    EXPECT_EQ(gMachine->machineStoreChanges(), "") << "the machine's own trust store changed";
  }

  // nobody's session bus where the agent looks for it, as that user, its settings in the
  // private home.
  void startSession() {
    const std::string runtime = gMachine->runtimeDir();
    ASSERT_TRUE(files::mkdirAll(runtime, 0700));
    ASSERT_EQ(::chown(runtime.c_str(), kDesktopUser, kDesktopUser), 0);
    ASSERT_EQ(::chown(gMachine->home().c_str(), kDesktopUser, kDesktopUser), 0);
    ASSERT_EQ(::chmod(gMachine->home().c_str(), 0700), 0);
    process::Child::SpawnOptions so;
    so.env = {"HOME=" + gMachine->home(), "XDG_CONFIG_HOME=" + gMachine->home() + "/.config",
              "XDG_RUNTIME_DIR=" + runtime, "GSETTINGS_BACKEND=dconf"};
    so.dir = "/";
    so.logFile = gMachine->home() + "/../session-bus.out";
    const std::string id = std::to_string(kDesktopUser);
    auto child = process::Child::spawn("setpriv",
                                       {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "dbus-daemon",
                                        "--session", "--nofork", "--address=unix:path=" + runtime + "/bus"},
                                       so);
    ASSERT_TRUE(child) << child.error().message();
    bus_.emplace(std::move(*child));
    auto st = Lab::waitFor([&] { return files::exists(runtime + "/bus"); }, 10s, "the private session bus");
    ASSERT_TRUE(st) << st.error().message();
    // The platform layer's own way to the user's settings, as the agent takes it.
    desktop_ = platform::gsettingsDesktopProxy();
  }

  std::string rootFile() const {
    return fmt::format("{}/{}.crt", kOurStoreFolder, lab_->inspectionCA().fingerprint.substr(7));
  }
  bool rootInstalled() const {
    auto bundle = files::readFile(kSystemBundle, 64 << 20);
    return files::exists(rootFile()) || (bundle && bundle->find(lab_->inspectionCA().certPEM) != std::string::npos);
  }

  // The proxy the user's desktop settings name, as "http://host:port"; empty when none.
  std::string steeredProxy() {
    auto v = desktop_->read(user_);
    if (!v || v->mode != "manual" || !v->httpsHost || !v->httpsPort) return "";
    return fmt::format("http://{}:{}", *v->httpsHost, *v->httpsPort);
  }

  // curl from the agent's namespace through proxy to the site, verifying against the system
  // store: (exit code, HTTP status or error text).
  std::pair<int, std::string> curlThrough(const std::string& proxy) {
    process::Options po;
    po.clearEnv = true;
    po.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", std::string("CURL_CA_BUNDLE=") + kSystemBundle,
              std::string("SSL_CERT_DIR=") + kCertsFolder};
    po.combineOutput = false;
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    CancelGuard guard(cancel);
    auto r = process::run(ctx, "ip",
                          {"netns", "exec", lab_->agentNs(), "curl", "-sS", "--max-time", "15", "--proxy", proxy,
                           "-o", "/dev/null", "-w", "%{http_code}", Lab::kSiteURL},
                          po);
    if (!r) return {-1, r.error().message()};
    return {r->exitCode, std::string(text::trimSpace(r->out + r->err))};
  }

  // Connected with the gateway's configuration: root installed, the user steered to the
  // gateway's tunnel address, and the site verified through it.
  void steeredThroughTheGateway() {
    ipc::StatusResult last;
    auto st = lab_->waitForStatus(
        [](const ipc::StatusResult& s) {
          return s.TLSInspectionTrustState == "active" && s.WebProxySteering == "applied";
        },
        kConnectLimit, "the inspection root active and the proxy applied", &last);
    ASSERT_TRUE(st) << st.error().message() << "\ntrust: " << last.TLSInspectionTrustState << " "
                    << last.TLSInspectionTrustError << "\nsteering: " << last.WebProxySteering << " "
                    << last.WebProxySteeringError << "\n"
                    << lab_->trail();
    EXPECT_EQ(last.TLSInspectionTrustFingerprint, lab_->inspectionCA().fingerprint);
    EXPECT_TRUE(files::exists(rootFile())) << rootFile();
    EXPECT_TRUE(rootInstalled());
    EXPECT_FALSE(gMachine->machineStoreHas(fmt::format("torvane/{}.crt", lab_->inspectionCA().fingerprint.substr(7))))
        << "the root reached the machine's own store";

    // The configured URL names another host; the steering names the gateway's tunnel address.
    proxy_ = steeredProxy();
    ASSERT_EQ(proxy_, fmt::format("http://{}:{}", Lab::kWebGatewayAddr, Lab::kWebGatewayPort));
    auto [code, out] = curlThrough(proxy_);
    EXPECT_EQ(code, 0) << out << "\n--- web gateway ---\n" << lab::tailLines(lab_->webGatewayAccessLog());
    EXPECT_EQ(out, "200");
    // squid saw the request from the agent's tunnel address and inspected it.
    auto status = lab_->agentStatus();
    ASSERT_TRUE(status) << status.error().message();
    const std::string tunnelIP = status->TunnelIP.substr(0, status->TunnelIP.find('/'));
    EXPECT_TRUE(lab::lastLineWith(lab_->webGatewayAccessLog(), {tunnelIP, std::string("GET ") + Lab::kSiteURL}))
        << lab::tailLines(lab_->webGatewayAccessLog());
  }

  // Root and proxy gone, the user's own settings back.
  void waitUntilUnsteered(const std::string& after) {
    auto st = Lab::waitFor([&] { return !rootInstalled() && desktop_->read(user_) == kOwnSettings; }, kEffectLimit,
                           "the inspection root and the proxy to go " + after, 250ms);
    ASSERT_TRUE(st) << st.error().message() << "\nroot installed: " << rootInstalled() << "\n" << lab_->trail();
  }

  void expectVerificationFails() {
    auto [code, out] = curlThrough(proxy_);
    EXPECT_EQ(code, kCurlVerifyFailed) << out;
    EXPECT_NE(out.find("SSL certificate problem"), std::string::npos) << out;
  }

  std::optional<process::Child> bus_;
  std::shared_ptr<platform::DesktopProxy> desktop_;
  platform::UserAccount user_;
  std::unique_ptr<Lab> lab_;
  std::string proxy_;
};

TEST_F(WebGateway, AConfigurationWithoutTheGatewayTakesRootAndProxyAway) {
  ASSERT_NO_FATAL_FAILURE(steeredThroughTheGateway());

  lab::Layout plain = lab_->initialLayout();
  plain.webGateway = false;
  ASSERT_TRUE(lab_->setLayout(plain));
  lab_->devcp()->pushEvents("event: config_changed\ndata: {}\n\n");
  ASSERT_NO_FATAL_FAILURE(waitUntilUnsteered("with the configuration"));
  auto status = lab_->waitForStatus(
      [](const ipc::StatusResult& s) { return s.WebProxySteering.empty() && s.TLSInspectionTrustState == "disabled"; },
      kEffectLimit, "the status to show no steering and no trust");
  EXPECT_TRUE(status) << status.error().message();
  // The tunnel, and with it the gateway's proxy, is still there; its certificates are not
  // trusted any more.
  ASSERT_TRUE(lab_->pingBehindOnce(2s)) << lab_->trail();
  expectVerificationFails();
}

TEST_F(WebGateway, SignOutTakesRootAndProxyAway) {
  ASSERT_NO_FATAL_FAILURE(steeredThroughTheGateway());

  {
    auto client = lab_->dialAgent();
    ASSERT_TRUE(client) << client.error().message();
    // Long enough to hear the agent's own answer: a sign-out waits for the engine to stop
    // (behind a configuration apply in progress) and for its teardown, which takes the root
    // out of the system store and so rebuilds the store's bundle.
    auto [ctx, cancel] = withTimeout(Context::background(), 120s);
    CancelGuard guard(cancel);
    auto st = (*client)->Logout(ctx);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }
  ASSERT_NO_FATAL_FAILURE(waitUntilUnsteered("at sign-out"));
  auto status = lab_->waitForStatus([](const ipc::StatusResult& s) { return s.ConnectionState == "disconnected"; },
                                    kEffectLimit, "the agent to be disconnected");
  EXPECT_TRUE(status) << status.error().message();
  // The tunnel is gone; the gateway's proxy is reached over the LAN instead, and its
  // certificates are not trusted any more.
  auto route = lab_->inAgent("ip", {"route", "replace", fmt::format("{}/32", Lab::kWebGatewayAddr), "via",
                                    Lab::kRouterAddr, "dev", "lan0"});
  ASSERT_TRUE(route) << route.error().message();
  expectVerificationFails();
}

}  // namespace
}  // namespace torvane

