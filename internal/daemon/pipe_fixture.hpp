// A running daemon for the handler tests: RunWithIPC with the real pipe server on a socket
// of the test's own, the development control plane over TLS on loopback, and a pipe client.
// The Runtime's own engine connects over the tunnel layer's in-memory device and hands over
// to a fake session loop, so the handlers' stops and starts are real engine runs.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/auth/exchanges.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/testing.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/daemon/ipc_handler.hpp"
#include "internal/daemon/test_support.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/security/transport.hpp"
#include "internal/state/accounts.hpp"
#include "internal/wg/wg_test_env.hpp"
#include "tools/devcp/devcp.hpp"

namespace torvane::daemon::testing {

// devcp over TLS on loopback with its chain trusted, the configuration pointing at it with
// pins, and the sign-in environment (variables, host name) under the test's control.
class DevcpFixture : public RuntimeFixture {
 protected:
  std::unique_ptr<devcp::Server> server;
  std::optional<ScopedOverride<std::string()>> roots;
  std::map<std::string, std::string> env;
  ScopedOverride<std::string(const char*)> envHook{auth::getenvHook, [this](const char* name) {
                                                     auto it = env.find(name);
                                                     return it == env.end() ? std::string() : it->second;
                                                   }};
  ScopedOverride<Result<std::string>()> hostHook{auth::hostNameHook,
                                                 []() -> Result<std::string> { return std::string("test-host"); }};

  void startDevcp(devcp::Options o, const std::string& extraConfig = "") {
    auto s = devcp::Server::Start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    roots.emplace(security::rootCAsPEMHook, [pem = server->chain().rootPEM] { return pem; });
    writeConfig("control_plane:\n  url: " + server->url() + "\nsecurity:\n  tls_pins: [\"" +
                server->chain().intermediatePin + "\"]\n  require_tls_pins: true\n" + extraConfig);
  }
  void TearDown() override {
    roots.reset();
    RuntimeFixture::TearDown();
  }
};

class PipeDaemonFixture : public DevcpFixture {
 protected:
  // Outlives the daemon: the engine's device and routes live in it.
  wg::testenv::FakeEnv wgEnv;
  std::shared_ptr<FakeSessionLoop> session = std::make_shared<FakeSessionLoop>();
  std::string socketPath = tmp.file("agent.sock");
  std::shared_ptr<Daemon> d;
  std::pair<Context, CancelFunc> run = withCancel(Context::background());
  std::thread runner;
  // Set once RunWithIPC has returned.
  std::atomic<bool> stopped{false};
  std::unique_ptr<ipcclient::Client> client;
  Context bg = Context::background();

  virtual devcp::Options devcpOptions() {
    devcp::Options o;
    o.autoApproveDevice = false;
    o.enrollmentTokens = {"enroll-ok"};
    o.oidcTokens = {"oidc-ok"};
    return o;
  }
  virtual std::string extraConfig() { return ""; }

  void SetUp() override {
    DevcpFixture::SetUp();
    startDevcp(devcpOptions(), extraConfig());
    // The real clock: the handlers' waits (the login-transition lock, the poll) run on it.
    d = New(
        cfgPath, logger,
        [this] {
          Services sv = services();
          sv.engine = nullptr;  // the Runtime's own engine
          sv.session = session;
          return sv;
        },
        systemClock());
    ipc::ServerOptions opts;
    opts.path = socketPath;
    runner = std::thread([this, opts] {
      (void)d->RunWithIPC(run.first, PipeServer(opts));
      stopped = true;
    });
    ASSERT_TRUE(torvane::testing::eventually([&] { return lines->contains("daemon running"); })) << "the daemon did not start";
    ipcclient::DialOptions dial;
    dial.path = socketPath;
    dial.serverUID = std::nullopt;
    auto c = ipcclient::Dial(bg, dial);
    ASSERT_TRUE(c) << c.error().message();
    client = std::move(*c);
  }

  void TearDown() override {
    if (client) (void)client->Close();
    if (auto r = d ? d->runtime() : nullptr) {
      auto [ctx, cancel] = withTimeout(bg, std::chrono::seconds(10));
      EXPECT_TRUE(access(r).cancelLoginAndWait(ctx)) << "a sign-in task did not end";
      cancel();
    }
    run.second();
    if (runner.joinable()) runner.join();
    DevcpFixture::TearDown();
  }

  Runtime& rt() { return *d->runtime(); }
  // Engine runs that connected and reached the session loop.
  int sessionsStarted() const { return session->entered.load(); }
  // The position of the first log line holding needle, or -1.
  int lineIndex(const std::string& needle) const {
    const auto all = lines->lines();
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  // Engine teardowns so far.
  size_t engineStops() const {
    size_t n = 0;
    for (const auto& l : lines->lines()) n += l.find("engine stopped, status set to disconnected") != std::string::npos;
    return n;
  }
  RuntimeTestAccess acc() { return RuntimeTestAccess(*d->runtime()); }

  state::AgentState stored() {
    auto st = state::LoadState(stateDir);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : state::AgentState{};
  }

  // Approves a device code the way a user's browser does.
  void approve(const std::string& code) { ASSERT_TRUE(server->approveDevice(code)) << code; }

  // Signs in with an enrolment token; the new account's agent identity.
  // Returns once the new account's engine run has connected: a run of the account before
  // may still be writing its state until then.
  std::string enrol() {
    const int before = sessionsStarted();
    auto r = client->StartTokenLogin(bg, "enroll-ok");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    EXPECT_TRUE(torvane::testing::eventually([&] { return sessionsStarted() > before; }))
        << "the engine did not connect after the sign-in";
    return stored().AgentID;
  }
};

}  // namespace torvane::daemon::testing
