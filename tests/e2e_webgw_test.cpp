// The secure web gateway end to end: wardend in the lab's agent namespace gets a configuration
// naming the lab's web gateway (squid inspecting TLS on gateway 1's tunnel address), installs
// the inspection root in the system trust store and points the console user's desktop proxy
// at the gateway; curl through that proxy reaches the HTTPS site behind the gateway and
// verifies squid's certificates against the system store. A configuration without the
// gateway, and separately a sign-out, take root and proxy away again, and the same curl then
// fails verification. Root only; skips elsewhere.
//
// Nothing of the machine's own is touched: the whole test process runs on the lab's private
// machine (tests/lab/private_machine.hpp), entered before any thread starts: a mount namespace
// of its own with copies of the trust store's folders and a desktop user (nobody, with a
// private home) whose session bus each test starts. The machine's store is compared before
// and after.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/base/digest.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/userproxy.hpp"
#include "tests/lab/lab.hpp"
#include "tests/lab/machine_environment.hpp"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Lab;

constexpr auto kConnectLimit = 90s;
// Each change of the system store rebuilds its bundle, which takes long on a busy machine.
constexpr auto kEffectLimit = 60s;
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

// The private machine the tests run on (see the top of this file and tests/lab), and what
// the machine's own trust store held before it.
class PrivateMachine : public lab::MachineEnvironment {
 public:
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
  std::string machinePath(size_t i) const { return fmt::format("/proc/self/fd/{}", machineFds_[i].get()); }

  std::optional<std::string> unavailableReason() override {
    for (const char* tool : {"squid", "curl", "update-ca-certificates"}) {
      if (!process::lookPath(tool)) return fmt::format("needs {} (scripts/setup installs it)", tool);
    }
    return std::nullopt;
  }
  // The machine's folders through descriptors opened before anything is mounted over them.
  std::string beforeEntering() override {
    for (const char* folder : {kCertsFolder, kStoreFolder}) {
      int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return systemError(std::string("open ") + folder, errno).message();
      machineFds_.emplace_back(fd);
    }
    for (size_t i = 0; i < machineFds_.size(); ++i) machineBefore_.push_back(snapshotOf(machinePath(i)));
    return "";
  }

  std::vector<Fd> machineFds_;
  std::vector<Snapshot> machineBefore_;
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
    machine_ = gMachine->machine();
    ASSERT_NE(machine_, nullptr);
    ASSERT_TRUE(machine_->startSession());
    auto user = machine_->user();
    ASSERT_TRUE(user) << user.error().message();
    user_ = *user;
    ASSERT_TRUE(machine_->desktop().write(user_, kOwnSettings));
    ASSERT_EQ(*machine_->desktop().read(user_), kOwnSettings);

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
    if (lab_) lab_->keepLogsOfTheCase();
    lab_.reset();
    if (machine_ == nullptr) return;  // skipped: nothing of the machine's was replaced
    // The next test's user starts with nothing set.
    machine_->stopSession();
    EXPECT_EQ(gMachine->machineStoreChanges(), "") << "the machine's own trust store changed";
  }

  std::string rootFile() const {
    return fmt::format("{}/{}.crt", kOurStoreFolder, lab_->inspectionCA().fingerprint.substr(7));
  }
  bool rootInstalled() const {
    auto bundle = files::readFile(kSystemBundle, 64 << 20);
    return files::exists(rootFile()) || (bundle && bundle->find(lab_->inspectionCA().certPEM) != std::string::npos);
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
    proxy_ = machine_->steeredProxy();
    ASSERT_EQ(proxy_, fmt::format("http://{}:{}", Lab::kWebGatewayAddr, Lab::kWebGatewayPort));
    auto [code, out] = lab_->fetchSiteThrough(proxy_);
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
    auto st = Lab::waitFor([&] { return !rootInstalled() && machine_->desktop().read(user_) == kOwnSettings; },
                           kEffectLimit, "the inspection root and the proxy to go " + after, 250ms);
    ASSERT_TRUE(st) << st.error().message() << "\nroot installed: " << rootInstalled() << "\n" << lab_->trail();
  }

  void expectVerificationFails() {
    auto [code, out] = lab_->fetchSiteThrough(proxy_);
    EXPECT_EQ(code, kCurlVerifyFailed) << out;
    EXPECT_NE(out.find("SSL certificate problem"), std::string::npos) << out;
  }

  lab::PrivateMachine* machine_ = nullptr;
  platform::UserAccount user_;
  std::unique_ptr<Lab> lab_;
  std::string proxy_;
};

TEST_F(WebGateway, AConfigurationWithoutTheGatewayTakesRootAndProxyAway) {
  ASSERT_NO_FATAL_FAILURE(steeredThroughTheGateway());

  lab::Layout plain = lab_->initialLayout();
  plain.webGateway = false;
  ASSERT_TRUE(lab_->setLayout(plain));
  // devcp sends an event only to the streams open at the time: one pushed before the agent's
  // stream is up is lost, and nothing else would fetch the configuration again.
  auto stream = Lab::waitFor([&] { return lab_->devcp()->openEventStreams() > 0; }, kConnectLimit,
                             "the agent's event stream");
  ASSERT_TRUE(stream) << stream.error().message() << "\n" << lab_->trail();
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

