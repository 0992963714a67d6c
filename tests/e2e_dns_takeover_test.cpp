// DNS takeover end to end: wardend in the lab's agent namespace runs its local DNS proxy on
// 127.0.0.1 in front of the gateway's resolver (the lab's dnsmasq on gateway 1's tunnel
// address), so a name of the private zone resolves through the proxy and the tunnel, and a
// name the gateway blocks comes back as the sinkhole. Root only; skips elsewhere.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "tests/lab/lab.hpp"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

class DNSTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_NETNS_REQUIRE();
    if (!process::lookPath("dig") || !process::lookPath("dnsmasq")) {
      GTEST_SKIP() << "needs dig and dnsmasq (scripts/setup installs them)";
    }
    lab::Options o;
    o.wardendPath = WARDEND_PATH;
    o.resolver = true;
    o.heartbeatIntervalSec = 2;
    auto built = lab::Lab::build(o);
    ASSERT_TRUE(built) << built.error().message();
    lab_ = std::move(*built);
    beforeAgentStarts();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(lab_->startAgent());
    auto st = lab::Lab::waitFor([&] { return lab_->pingBehindOnce(500ms); }, kLimit,
                                "wardend to carry a ping to the host behind the gateway", 200ms);
    ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  }
  void TearDown() override {
    if (lab_) lab_->keepLogsOfTheCase();
  }
  // What a case puts in place in the built lab before the agent starts.
  virtual void beforeAgentStarts() {}

  // dig in the agent namespace; its output, or the error text.
  std::string dig(const std::vector<std::string>& args) {
    std::vector<std::string> all{"+tries=1", "+time=3"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = lab_->inAgent("dig", all, 15s);
    return out ? *out : out.error().message();
  }
  std::string resolverLog() {
    auto text = files::readFile(lab_->logDir() + "/resolver.out", 1 << 22);
    return text ? *text : "";
  }

  std::unique_ptr<lab::Lab> lab_;
};

TEST_F(DNSTakeover, PrivateNameResolvesThroughTheProxyAndTheTunnel) {
  // The proxy starts with the configuration's DNS apply, which may follow the first ping.
  std::string answer;
  auto st = lab::Lab::waitFor(
      [&] {
        answer = dig({"@127.0.0.1", "+short", lab::Lab::kPrivateName});
        return text::trimSpace(answer) == lab::Lab::kPrivateNameAddr;
      },
      kLimit, "the local proxy to answer the private name", 500ms);
  ASSERT_TRUE(st) << st.error().message() << "\nlast answer: " << answer << "\n" << lab_->trail();

  // The gateway's resolver saw the query from the agent's tunnel address: it came through
  // the tunnel, not over the lab's network.
  auto status = lab_->agentStatus();
  ASSERT_TRUE(status) << status.error().message();
  const std::string tunnelIP = status->TunnelIP.substr(0, status->TunnelIP.find('/'));
  ASSERT_FALSE(tunnelIP.empty());
  auto line = lab::lastLineWith(resolverLog(), {fmt::format("query[A] {} from {}", lab::Lab::kPrivateName, tunnelIP)});
  EXPECT_TRUE(line) << "the resolver never saw the query from " << tunnelIP << ":\n" << lab::tailLines(resolverLog());

  // A name outside the private zone is unknown there, and the proxy passes that on.
  EXPECT_NE(dig({"@127.0.0.1", std::string("nope.") + lab::Lab::kPrivateName}).find("status: NXDOMAIN"),
            std::string::npos);
}

TEST_F(DNSTakeover, ABlockedNameAnswersWithTheSinkhole) {
  const std::string blocked = std::string("ads.") + lab::Lab::kBlockedZone;
  std::string answer;
  auto st = lab::Lab::waitFor(
      [&] {
        answer = dig({"@127.0.0.1", "+short", blocked, "A"});
        return text::trimSpace(answer) == "127.0.0.1";
      },
      kLimit, "the local proxy to answer a blocked name with the sinkhole", 500ms);
  ASSERT_TRUE(st) << st.error().message() << "\nlast answer: " << answer << "\n" << lab_->trail();
  EXPECT_EQ(text::trimSpace(dig({"@127.0.0.1", "+short", blocked, "AAAA"})), "::1");
}


// The steps through the computer's own resolver settings, the leak guard and the block page.
class DNSTakeoverSteered : public DNSTakeover {
 protected:
  // The agent namespace's own resolver file, which ip netns exec binds over /etc/resolv.conf.
  std::string resolverFile() const { return fmt::format("/etc/netns/{}/resolv.conf", lab_->agentNs()); }
  Status waitForSteeredFile() const {
    return lab::Lab::waitFor(
        [&] {
          auto text = files::readFile(resolverFile(), 1 << 16);
          return text && text->find("nameserver 127.0.0.1") != std::string::npos;
        },
        kLimit, "the agent to point the resolver file at its proxy");
  }
};
class DNSTakeoverBlockPage : public DNSTakeover {};

// The agent namespace's hosts file (ip netns exec binds it over /etc/hosts) as an
// ad-blocking list makes it, past 1 MiB, with the records block of an earlier agent.
class DNSTakeoverHosts : public DNSTakeover {
 protected:
  std::string hostsFile() const { return fmt::format("/etc/netns/{}/hosts", lab_->agentNs()); }
  void beforeAgentStarts() override {
    auto own = files::readFile(hostsFile(), 1 << 16);
    ASSERT_TRUE(own) << own.error().message();
    kept_ = *own;
    for (int i = 0; kept_.size() < (3u << 20) / 2; ++i) kept_ += fmt::format("0.0.0.0 ads{}.tracker.example\n", i);
    const std::string block =
        "# BEGIN Torvane managed records \u2014 do not edit\n10.0.0.5 app.corp.example\n# END Torvane managed records\n";
    ASSERT_TRUE(files::writeAtomic(hostsFile(), kept_ + block + "0.0.0.0 last.tracker.example\n", {.mode = 0644}));
    kept_ += "0.0.0.0 last.tracker.example\n";
  }
  std::string kept_;  // the file without the block
};

// The system's resolver (the namespace's own resolv.conf) names the agent's proxy, so a
// plain dig resolves through proxy and tunnel; the status shows the proxy's counters and no
// DNS warning.
TEST_F(DNSTakeoverSteered, TheSystemResolverGoesThroughTheProxy) {
  std::string answer;
  auto st = lab::Lab::waitFor(
      [&] {
        answer = dig({"+short", lab::Lab::kPrivateName});
        return text::trimSpace(answer) == lab::Lab::kPrivateNameAddr;
      },
      kLimit, "the system resolver to answer the private name", 500ms);
  ASSERT_TRUE(st) << st.error().message() << "\nlast answer: " << answer << "\n" << lab_->trail();
  ipc::StatusResult last;
  auto shown = lab_->waitForStatus(
      [](const ipc::StatusResult& s) {
        return s.DNSProxy && s.DNSProxy->Queries > 0 && s.DNSRedirectError.empty() &&
               s.DNSVerificationState == "verified";
      },
      kLimit, "the status to show the DNS proxy and a verified resolver", &last);
  EXPECT_TRUE(shown) << shown.error().message() << "\n" << ipc::marshal(last);
}

// A resolver file rewritten by someone else while connected is drift: the agent puts its
// own back within the drift check's period.
TEST_F(DNSTakeoverSteered, ARewrittenResolverFileIsRepaired) {
  const std::string file = resolverFile();
  ASSERT_TRUE(waitForSteeredFile());
  const size_t from = lab_->agentLog().size();
  ASSERT_TRUE(files::writeAtomic(file, "nameserver 192.0.2.53\n"));
  auto st = lab_->waitForLogLine(from, {"DNS takeover re-applied after resolver drift"}, 45s);
  EXPECT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  auto text = files::readFile(file, 1 << 16);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("nameserver 127.0.0.1"), std::string::npos) << *text;
}

// Strict mode: while the steering cannot be verified, a resolver outside the tunnel is out of
// reach and names still resolve through the proxy; once the steering is verified again the
// guard is down; after disconnect the resolver file is the one from before and the guard's
// table is gone. The guard is up exactly while the latest verification is not "verified": a
// repaired drift takes it down again at once, so it is held up here by a foreign resolver file
// (larger than any resolver file, which the agent keeps unread) that the agent cannot replace:
// the file is made immutable until the test lets it go.
TEST_F(DNSTakeoverSteered, StrictModeKeepsQueriesInTheTunnel) {
  const std::string file = resolverFile();
  ASSERT_TRUE(waitForSteeredFile());
  lab::Layout layout;
  layout.dnsFailureMode = "strict";
  ASSERT_TRUE(lab_->setLayout(layout));
  auto st = lab::Lab::waitFor([&] { return lab_->devcp()->openEventStreams() > 0; }, kLimit,
                              "the agent to subscribe to devcp's events", 100ms);
  ASSERT_TRUE(st) << st.error().message();
  lab_->devcp()->pushEvents("event: config_changed\ndata: {}\n\n");
  ipc::StatusResult last;
  st = lab_->waitForStatus(
      [](const ipc::StatusResult& s) { return s.DNSFailureMode == "strict" && s.DNSLeakGuardState == "inactive"; }, kLimit,
      "strict mode with the guard down while the steering is verified", &last);
  ASSERT_TRUE(st) << st.error().message() << "\n" << ipc::marshal(last);

  std::string oversized;
  for (size_t i = 0; i <= (2u << 20) / 10; ++i) oversized += "# padding\n";  // past 2 MiB
  ASSERT_TRUE(files::writeAtomic(file, oversized + "nameserver 192.0.2.53\n"));
  auto chattr = [&](const char* flag) {
    auto out = process::run(Context::background(), "chattr", {flag, file});
    return out && out->success();
  };
  ASSERT_TRUE(chattr("+i")) << "chattr +i " << file;
  // Never leaves an immutable file behind for the lab's clean-up, whatever fails below.
  std::unique_ptr<void, std::function<void(void*)>> mutableAgain(reinterpret_cast<void*>(1),
                                                                 [&](void*) { (void)chattr("-i"); });
  st = lab_->waitForStatus(
      [](const ipc::StatusResult& s) {
        return !s.DNSVerificationState.empty() && s.DNSVerificationState != "verified" &&
               s.DNSLeakGuardState == "protected";
      },
      45s, "the leak guard to go up", &last);
  ASSERT_TRUE(st) << st.error().message() << "\n" << ipc::marshal(last) << "\n" << lab_->trail();
  EXPECT_TRUE(lab_->inAgent("nft", {"list", "table", "inet", "torvane_dnsguard"})) << "the guard's table is missing";
  EXPECT_EQ(dig({"@" + std::string(lab::Lab::kOutsideResolverAddr), "+short", lab::Lab::kPrivateName})
                .find(lab::Lab::kPrivateNameAddr),
            std::string::npos)
      << "a resolver outside the tunnel answered while the guard was up";
  EXPECT_EQ(text::trimSpace(dig({"@127.0.0.1", "+short", lab::Lab::kPrivateName})), lab::Lab::kPrivateNameAddr);
  EXPECT_EQ(text::trimSpace(dig({"@127.0.0.1", "+tcp", "+short", lab::Lab::kPrivateName})), lab::Lab::kPrivateNameAddr);

  // A file the agent can replace again is drift, repaired; verified, the guard comes down.
  mutableAgain.reset();
  const size_t from = lab_->agentLog().size();
  ASSERT_TRUE(files::writeAtomic(file, "nameserver 192.0.2.53\n"));
  st = lab_->waitForLogLine(from, {"DNS takeover re-applied after resolver drift"}, 45s);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  st = lab_->waitForStatus([](const ipc::StatusResult& s) { return s.DNSLeakGuardState == "inactive"; }, kLimit,
                           "the leak guard to come down", &last);
  EXPECT_TRUE(st) << st.error().message() << "\n" << ipc::marshal(last);
  EXPECT_FALSE(lab_->inAgent("nft", {"list", "table", "inet", "torvane_dnsguard"})) << "the guard's table remains";

  ASSERT_TRUE(lab_->stopAgent());
  auto text = files::readFile(file, 1 << 16);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "nameserver 192.0.2.53\n") << "the file from before the repair comes back";
  EXPECT_FALSE(lab_->inAgent("nft", {"list", "table", "inet", "torvane_dnsguard"})) << "the guard's table remains";
}

// The configuration the agent applied (it carried the ping) took the block out and kept every
// other record, the control plane's name among them; and no apply warned about the file. The
// file is written in place (the agent's namespace has it bound over /etc/hosts), so it is read
// once the apply has gone on to the DNS takeover, never while it is being written.
TEST_F(DNSTakeoverHosts, ALargeHostsFileLosesTheLegacyBlock) {
  auto st = lab_->waitForLogLine(0, {"DNS configured via gateway"}, kLimit);
  ASSERT_TRUE(st) << st.error().message() << "\n" << lab_->trail();
  const std::string text = files::readFile(hostsFile(), 16u << 20).value_or("");
  EXPECT_EQ(text.find("# BEGIN Torvane managed records"), std::string::npos) << "the legacy block stayed";
  EXPECT_TRUE(text == kept_) << "size " << text.size() << ", want " << kept_.size();
  EXPECT_EQ(lab_->agentLog().find("failed to remove legacy Torvane hosts-file records"), std::string::npos)
      << lab_->trail();
}

// The agent as a container runtime's processes run: in a mount namespace whose /etc/resolv.conf
// and /etc/hosts are bound over from files on a tmpfs, which someone then replaced or removed,
// or which sit in a folder of that tmpfs. A stand-in for wardend makes that namespace and runs
// the agent in it; once the agent has stopped (as the service does, on SIGTERM) it writes down
// what the namespace reads, with a line appended to the hosts file bound from (which the
// namespace sees only while its binding still shows that file).
class DNSTakeoverBoundFiles : public DNSTakeover {
 protected:
  static constexpr const char* kOwnResolver = "# the container's own\nnameserver 192.0.2.53\n";
  static constexpr const char* kAppended = "# appended once the agent stopped\n";
  std::string layoutFile() const { return dir_.file("layout"); }
  std::string after(const std::string& name) const { return dir_.file("after-" + name); }
  void beforeAgentStarts() override {
    auto own = files::readFile(lab_->topology().etcFile(lab_->agentNs(), "hosts"), 1 << 16);
    ASSERT_TRUE(own) << own.error().message();
    hostsKept_ = *own;
    const std::string block =
        "# BEGIN Torvane managed records \u2014 do not edit\n10.0.0.5 app.corp.example\n# END Torvane managed records\n";
    ASSERT_TRUE(files::writeAtomic(dir_.file("hosts"), hostsKept_ + block));
    ASSERT_TRUE(files::writeAtomic(dir_.file("resolv.conf"), kOwnResolver));
    ASSERT_TRUE(files::mkdirAll(dir_.file("top")));
    ASSERT_TRUE(files::writeAtomic(layoutFile(), "linked"));
    const std::string wrapper = fmt::format(
        "#!/bin/sh\n"
        "exec unshare --mount --propagation private -- sh -c '\n"
        "d=$1; shift\n"
        "mount -t tmpfs -o size=4m tmpfs $d/top || exit 90\n"
        "layout=$(cat $d/layout); folder=$d/top\n"
        "[ $layout = folder ] && folder=$d/top/etc && mkdir $folder\n"
        "cp $d/resolv.conf $d/hosts $folder/ || exit 91\n"
        "umount /etc/resolv.conf /etc/hosts 2>/dev/null\n"
        "mount --bind $folder/resolv.conf /etc/resolv.conf && mount --bind $folder/hosts /etc/hosts || exit 92\n"
        "case $layout in\n"
        "  linked) echo \"nameserver 127.0.0.53\" > $d/top/stub && ln -sf stub $folder/resolv.conf || exit 93;;\n"
        "  removed) rm $folder/resolv.conf $folder/hosts || exit 93;;\n"
        "esac\n"
        "rm -f $d/after-*\n"
        "\"$@\" & pid=$!\n"
        "trap \"kill -TERM $pid\" TERM INT\n"
        "wait $pid; wait $pid\n"
        "cat /etc/resolv.conf > $d/after-resolv.conf; cat /etc/hosts > $d/after-hosts\n"
        "[ -f $folder/hosts ] && echo \"{appended}\" >> $folder/hosts\n"
        "cat /etc/hosts > $d/after-hosts-appended; touch $d/after-done\n"
        "' sh {dir} {wardend} \"$@\"\n",
        fmt::arg("appended", text::trimSpace(kAppended)), fmt::arg("dir", dir_.path()),
        fmt::arg("wardend", WARDEND_PATH));
    ASSERT_TRUE(files::writeAtomic(dir_.file("wardend"), wrapper, {.mode = 0755}));
    lab_->setWardendPath(dir_.file("wardend"));
  }
  // What the agent's namespace reads at path while the agent runs.
  std::string shown(const std::string& path) const {
    auto pid = lab_->agentPid();
    if (!pid) return "<no agent>";
    auto out = netns::run("nsenter", {"-t", std::to_string(*pid), "-m", "cat", path}, 10s);
    return out ? *out : out.error().message();
  }

  files::TempDir dir_{"tv-bound"};
  std::string hostsKept_;  // the hosts file without the block
};

// Once the agent stops, the namespace reads the resolver file it read before the agent steered,
// byte for byte, whichever file stands where the binding came from; the hosts file without the
// legacy block, which went from what the namespace reads; and a hosts binding still shows its
// file. Nothing of it is warned about.
TEST_F(DNSTakeoverBoundFiles, TheNamespaceReadsItsOwnFilesOnceTheAgentStops) {
  for (const char* layout : {"linked", "removed", "folder"}) {
    SCOPED_TRACE(layout);
    if (!lab_->agentRunning()) {
      ASSERT_TRUE(files::writeAtomic(layoutFile(), layout));
      ASSERT_TRUE(lab_->startAgent());
    }
    auto st = lab::Lab::waitFor(
        [&] {
          return shown("/etc/resolv.conf").find("nameserver 127.0.0.1") != std::string::npos &&
                 shown("/etc/hosts") == hostsKept_;
        },
        kLimit, "the namespace to read the agent's resolver file and no legacy hosts block", 500ms);
    ASSERT_TRUE(st) << st.error().message() << "\nresolv.conf: " << shown("/etc/resolv.conf") << "\n" << lab_->trail();

    ASSERT_TRUE(lab_->stopAgent());
    ASSERT_TRUE(files::exists(after("done"))) << "the stand-in wrote nothing down\n" << lab_->trail();
    EXPECT_EQ(files::readFile(after("resolv.conf")).value_or("<unread>"), kOwnResolver) << lab_->trail();
    EXPECT_EQ(files::readFile(after("hosts")).value_or("<unread>"), hostsKept_);
    if (std::string_view(layout) != "removed") {
      EXPECT_EQ(files::readFile(after("hosts-appended")).value_or("<unread>"), hostsKept_ + kAppended)
          << "the hosts binding no longer shows its file";
    }
    const std::string log = lab_->agentLog();
    for (const char* warning : {"failed to remove legacy Torvane hosts-file records", "could not remove NRPT"}) {
      EXPECT_EQ(log.find(warning), std::string::npos) << warning << "\n" << lab_->trail();
    }
  }
}

// A blocked name's page: the sinkhole on 127.0.0.1 port 80 answers with the block page.
TEST_F(DNSTakeoverBlockPage, ABlockedNameShowsTheBlockPage) {
  const std::string blocked = std::string("ads.") + lab::Lab::kBlockedZone;
  auto st = lab::Lab::waitFor([&] { return text::trimSpace(dig({"@127.0.0.1", "+short", blocked})) == "127.0.0.1"; },
                              kLimit, "the blocked name to answer with the sinkhole", 500ms);
  ASSERT_TRUE(st) << st.error().message();
  auto page = lab_->inAgent("curl", {"-sS", "--max-time", "10", "--resolve", blocked + ":80:127.0.0.1",
                                     "http://" + blocked + "/"});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_NE(page->find("Access Blocked"), std::string::npos) << *page;
  EXPECT_NE(page->find(lab::Lab::kBlockCorrelationID), std::string::npos) << *page;
  // The gateway's category marker ("lab-test") reached the page with the reference.
  EXPECT_NE(page->find("Lab Test"), std::string::npos) << *page;
}

}  // namespace
}  // namespace torvane
