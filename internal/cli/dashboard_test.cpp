// The dashboard's model message by message (a driver runs each command at once and feeds
// its answer back, the way the loop would), its screen as golden frames at fixed widths on a
// fixed clock, and the whole program on a scripted terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <cstring>
#include <thread>

#include "internal/base/hooks.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/testing.hpp"
#include "internal/cli/agent_server_testing.hpp"
#include "internal/cli/app_testing.hpp"
#include "internal/cli/dashboard.hpp"

namespace torvane::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::eventually;

// An App as the dashboard sees it in tests: plain theme, the driver's clock.
struct TestApp {
  FakeClock clock{testNow()};
  App app;
  TestApp() {
    app.Theme = NewTheme(true);
    app.now = [this] { return clock.now(); };
  }
};

// Runs the model without the loop: each command is run at once with a context that has
// already ended, so timers yield nothing (they are counted) while dials, polls and actions,
// which use the dashboard's own context, answer; every answer is fed back until none is left.
struct Driver {
  TestApp t;
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  std::optional<Error> dialError;
  std::unique_ptr<dashboard> m;
  Context ended = endedContext();
  int timers = 0;  // armed by the last step
  // Messages one step may set off: a model that keeps answering itself fails the test
  // instead of hanging it.
  static constexpr int kMessageBudget = 10000;
  int budget = kMessageBudget;

  static Context endedContext() {
    auto [c, cancel] = withCancel(Context::background());
    cancel();
    return c;
  }

  Driver() {
    t.app.Dial = [this](const Context&) -> Result<std::shared_ptr<Daemon>> {
      if (dialError) return std::unexpected<Error>(*dialError);
      return std::shared_ptr<Daemon>(daemon);
    };
    m = std::make_unique<dashboard>(Context::background(), t.app, t.clock);
  }

  void run(tui::Cmd c) {
    std::deque<tui::Msg> queue;
    for (const auto& fn : c.fns) {
      tui::Msg out = fn(ended);
      if (out.has_value()) {
        queue.push_back(std::move(out));
      } else {
        ++timers;
      }
    }
    while (!queue.empty()) {
      if (--budget < 0) {
        ADD_FAILURE() << "one step set off more than " << kMessageBudget << " messages";
        return;
      }
      tui::Msg next = std::move(queue.front());
      queue.pop_front();
      run(m->Update(next));
    }
  }
  // One message and everything it sets off; returns the timers armed.
  int step(const tui::Msg& msg) {
    timers = 0;
    budget = kMessageBudget;
    run(m->Update(msg));
    return timers;
  }
  int init() {
    timers = 0;
    budget = kMessageBudget;
    run(m->Init());
    return timers;
  }
  int count(const std::string& call) const {
    return static_cast<int>(std::count(daemon->calls.begin(), daemon->calls.end(), call));
  }
  std::string screen() const { return t.app.text(m->View()); }
};

// ---- the model ----

TEST(DashboardModel, PollCadence) {
  Driver d;
  EXPECT_EQ(d.step(tui::WindowSizeMsg{80, 24}), 0);
  EXPECT_EQ(d.init(), 2) << "the spinner's tick and the first poll's tick";
  EXPECT_EQ(d.count("GetStatus"), 1) << "the first status follows the connection at once";
  EXPECT_EQ(d.count("LoginStatus"), 1);
  EXPECT_TRUE(d.m->tickIsPending());

  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.step(tui::KeyMsg{"r"}), 0) << "a refresh starts no second cadence";
  EXPECT_EQ(d.count("GetStatus"), 6);

  EXPECT_EQ(d.step(tickMsg{d.t.clock.now()}), 1) << "the tick's poll arms the next tick";
  EXPECT_EQ(d.count("GetStatus"), 7);

  d.daemon->errors.emplace("GetStatus", Error("boom"));
  EXPECT_EQ(d.step(tickMsg{d.t.clock.now()}), 1) << "a failed poll keeps the cadence";
  EXPECT_EQ(d.count("LoginStatus"), 7) << "no sign-in request after a failed status";
  EXPECT_THAT(d.screen(), HasSubstr("✗ boom"));
}

TEST(DashboardModel, AgentNotRunning) {
  Driver d;
  d.dialError = Error("dial pipe: connect /run/torvane/agent.sock: no such file or directory");
  d.step(tui::WindowSizeMsg{80, 24});
  EXPECT_THAT(d.screen(), HasSubstr("Connecting to Torvane agent…"));
  EXPECT_EQ(d.init(), 2);
  EXPECT_THAT(d.screen(), HasSubstr("✗ dial pipe: connect"));
  EXPECT_THAT(d.screen(), HasSubstr("not logged in"));
  d.step(tickMsg{});
  EXPECT_THAT(d.screen(), HasSubstr("✗ not connected"));
  for (const char* key : {"u", "d", "p", "r"}) {
    d.step(tui::WindowSizeMsg{80, 24});
    d.step(tui::KeyMsg{key});
    EXPECT_THAT(d.screen(), HasSubstr("✗ not connected")) << key;
  }
  EXPECT_TRUE(d.daemon->calls.empty());
  for (const char* key : {"q", "esc", "ctrl+c"}) {
    auto c = d.m->Update(tui::KeyMsg{key});
    ASSERT_EQ(c.fns.size(), 1u) << key;
    EXPECT_EQ(c.fns[0](d.ended).type(), typeid(tui::QuitMsg)) << key;
  }
}

// The banner's text as one line: its lines from the "✗" on, up to the blank line after it.
std::string bannerText(const std::string& screen) {
  std::string out;
  bool in = false;
  for (const auto& line : text::split(screen, "\n")) {
    const std::string_view t = text::trimSpace(line);
    if (!in && !t.starts_with("✗")) continue;
    if (in && t.empty()) break;
    if (in) out += " ";
    out += std::string(t);
    in = true;
  }
  return out;
}

// A user the agent turns away sees who may connect, from the polls and the keys alike, not
// the broken connection underneath; the whole of it, wrapped to the window.
TEST(DashboardModel, ARefusedUserIsToldWhoMayConnect) {
  ScopedOverride<bool()> user{runningAsRootHook, [] { return false; }};
  const std::string told =
      refusedConnectionLine(Error("EOF", ipcclient::ErrRefused), false).value_or("<no line for a refusal>");
  for (int width : {80, 120, 200}) {
    SCOPED_TRACE(width);
    Driver d;
    d.daemon->errors.emplace("GetStatus", Error("EOF", ipcclient::ErrRefused));
    d.daemon->errors.emplace("Stop", Error("write: Broken pipe", ipcclient::ErrRefused));
    d.step(tui::WindowSizeMsg{width, 24});
    d.init();
    EXPECT_EQ(bannerText(d.screen()), "✗ " + told) << d.screen();
    d.step(tui::KeyMsg{"d"});
    EXPECT_EQ(bannerText(d.screen()), "✗ " + told) << d.screen();
    EXPECT_THAT(d.screen(), Not(HasSubstr("Broken pipe")));
    for (const auto& line : text::split(d.screen(), "\n")) EXPECT_LE(displayWidth(line), width) << line;
  }
}

// An allowed user whose agent stops: the connection it answered on ends, which is no
// refusal. The first failed poll shows that failure, the next ones that the agent cannot be
// reached; none says to use sudo.
TEST(DashboardModel, AnAgentThatStopsRefusedNobody) {
  ScopedOverride<bool()> user{runningAsRootHook, [] { return false; }};
  FakeAgentServer agent;
  agent.handler.status.Connected = true;
  agent.handler.status.ConnectionState = "connected";
  agent.start();
  Driver d;
  ipcclient::DialOptions o;
  o.path = agent.path;
  o.serverUID = std::nullopt;
  d.t.app.Dial = pipeDialer(o);
  d.step(tui::WindowSizeMsg{120, 24});
  d.init();
  ASSERT_THAT(d.screen(), HasSubstr("● Connected"));
  agent.stop();
  d.step(tickMsg{});
  const std::string first = bannerText(d.screen());
  // How the ended connection shows depends on the system (EOF, a broken pipe, a reset, or an
  // I/O error on Windows); it is a failure of that connection, not of a dial.
  EXPECT_THAT(first, StartsWith("✗ "));
  EXPECT_THAT(first, Not(HasSubstr("dial pipe")));
  EXPECT_THAT(d.screen(), Not(HasSubstr("sudo")));
  d.step(tickMsg{});
  EXPECT_THAT(bannerText(d.screen()), HasSubstr("✗ dial pipe: "));
  d.step(tui::KeyMsg{"u"});
  EXPECT_THAT(bannerText(d.screen()), HasSubstr("✗ dial pipe: "));
  EXPECT_THAT(d.screen(), Not(HasSubstr("sudo")));
}

TEST(DashboardModel, ActionsReachTheAgent) {
  struct Case {
    std::string key, call, label;
  } cases[] = {
      {"u", "Start", "Connecting…"}, {"d", "Stop", "Disconnecting…"}, {"p", "RefreshPolicy", "Syncing policy…"}};
  for (const auto& c : cases) {
    Driver d;
    d.step(tui::WindowSizeMsg{80, 24});
    d.init();
    d.step(tui::KeyMsg{c.key});
    EXPECT_EQ(d.count(c.call), 1) << c.key;
    EXPECT_EQ(d.count("GetStatus"), 2) << "an accepted action polls at once";
    EXPECT_THAT(d.screen(), Not(HasSubstr(c.label))) << "the follow-up status clears the label";

    // A label stays, and hides a failure, until a status clears it.
    d.m->Update(actionMsg{c.label});
    d.m->Update(pollErrMsg{Error("pipe closed")});
    EXPECT_THAT(d.screen(), HasSubstr(c.label));
    EXPECT_THAT(d.screen(), Not(HasSubstr("pipe closed")));

    d.daemon->errors.emplace(c.call, Error("disconnect blocked by device policy"));
    d.step(tui::KeyMsg{c.key});
    d.m->Update(statusMsg{});
    d.step(tui::KeyMsg{c.key});
    EXPECT_THAT(d.screen(), HasSubstr("✗ disconnect blocked by device policy")) << c.key;
  }
}

TEST(DashboardModel, HelpKeySwitchesTheFooter) {
  Driver d;
  d.step(tui::WindowSizeMsg{80, 24});
  d.init();
  EXPECT_THAT(d.screen(), HasSubstr("u connect • d disconnect • r refresh • p sync policy • ? help • q quit"));
  d.step(tui::KeyMsg{"?"});
  EXPECT_THAT(d.screen(), HasSubstr("u connect       r refresh        ? help"));
  EXPECT_THAT(d.screen(), HasSubstr("d disconnect    p sync policy    q quit"));
  d.step(tui::KeyMsg{"?"});
  EXPECT_THAT(d.screen(), HasSubstr("u connect • d disconnect"));
  d.step(tui::KeyMsg{"x"});
  EXPECT_EQ(d.count("GetStatus"), 1) << "other keys do nothing";
}

TEST(DashboardModel, RateHistories) {
  struct Sample {
    Duration after;  // since the previous sample
    uint64_t rx, tx;
    size_t wantRates;
    double wantRX, wantTX;  // the newest rate, when one was added
  };
  const Sample samples[] = {
      {0s, 1000, 500, 0, 0, 0},          // the first status gives no rate
      {2s, 3000, 1500, 1, 1000, 500},    // (3000-1000)/2 and (1500-500)/2
      {0s, 9000, 9000, 1, 1000, 500},    // the same instant adds nothing
      {500ms, 100, 9500, 2, 0, 1000},    // a counter that went back rates 0
      {2500ms, 100, 9500, 3, 0, 0},
  };
  Driver d;
  d.step(tui::WindowSizeMsg{80, 24});
  size_t n = 0;
  for (const auto& s : samples) {
    SCOPED_TRACE(++n);
    d.t.clock.advance(s.after);
    ipc::StatusResult st;
    st.RXBytes = s.rx;
    st.TXBytes = s.tx;
    st.LatencyMs = static_cast<int64_t>(n);
    d.m->Update(statusMsg{st, {}});
    ASSERT_EQ(d.m->rxHistory().size(), s.wantRates);
    ASSERT_EQ(d.m->txHistory().size(), s.wantRates);
    EXPECT_EQ(d.m->latencyHistory().size(), n);
    if (s.wantRates > 0) {
      EXPECT_DOUBLE_EQ(d.m->rxHistory().back(), s.wantRX);
      EXPECT_DOUBLE_EQ(d.m->txHistory().back(), s.wantTX);
    }
  }
  for (int i = 0; i < 40; ++i) {
    d.t.clock.advance(2s);
    d.m->Update(statusMsg{});
  }
  EXPECT_EQ(d.m->rxHistory().size(), histLen);
  EXPECT_EQ(d.m->latencyHistory().size(), histLen);
}

TEST(DashboardModel, PostureSpring) {
  const auto s = Driver().m->spring();  // a copy: the driver is gone after this line
  EXPECT_NEAR(s.posPos, 0.96098, 5e-5);
  EXPECT_NEAR(s.posVel, 0.04022, 5e-5);
  EXPECT_NEAR(s.velPos, -1.44792, 5e-5);
  EXPECT_NEAR(s.velVel, 0.62313, 5e-5);

  Driver d;
  d.step(tui::WindowSizeMsg{80, 24});
  ipc::StatusResult st;
  st.PostureScore = 100;
  EXPECT_EQ(d.step(statusMsg{st, {}}), 2) << "the poll's tick and the first frame";
  double peak = 0;
  int frames = 0;
  while (d.m->isAnimating() && frames < 1000) {  // bounded: a spring that never settles fails below
    const int armed = d.step(frameMsg{});
    ++frames;
    peak = std::max(peak, d.m->displayedPosture());
    EXPECT_EQ(armed, d.m->isAnimating() ? 1 : 0);
  }
  EXPECT_NEAR(peak, 104.6, 0.05);
  EXPECT_EQ(frames, 29);
  EXPECT_EQ(d.m->displayedPosture(), 100.0);

  EXPECT_EQ(d.step(statusMsg{st, {}}), 0) << "an unchanged score starts nothing (the tick is pending)";
  EXPECT_FALSE(d.m->isAnimating());

  // A new target during a movement bends it: no jump between two frames.
  st.PostureScore = 40;
  d.step(statusMsg{st, {}});
  for (int i = 0; i < 5; ++i) d.step(frameMsg{});
  const double before = d.m->displayedPosture();
  st.PostureScore = 90;
  EXPECT_EQ(d.step(statusMsg{st, {}}), 0) << "a frame is already pending";
  d.step(frameMsg{});
  EXPECT_LT(std::abs(d.m->displayedPosture() - before), 15.0);
  EXPECT_TRUE(d.m->isAnimating());
}

// ---- golden frames ----

// Every line of a frame ends in "|", so trailing blanks show.
std::string framed(const std::string& screen) {
  std::string out;
  for (const auto& l : text::split(screen, "\n")) out += l + "|\n";
  return out;
}

ipc::StatusResult connectedStatus() {
  ipc::StatusResult st;
  st.Connected = true;
  st.ConnectionState = "connected";
  st.TunnelIP = "100.64.0.7";
  st.LatencyMs = 23;
  st.RXBytes = 1536;
  st.TXBytes = 512;
  st.PostureScore = 85;
  st.PostureCompliant = true;
  st.SessionDuration = "1h2m";
  st.GatewaysConnected = 1;
  st.GatewaysTotal = 2;
  ipc::PeerInfo a;
  a.ID = "gw-1";
  a.Region = "eu-central-1";
  a.Status = "online";
  a.Latency = "23ms";
  a.ExitCapable = true;
  ipc::PeerInfo b;
  b.ID = "gw-2";
  b.Region = "us-east-1";
  b.Status = "offline";
  st.Peers = {a, b};
  return st;
}

// Two statuses 2 s apart, the bar settled, the footer read 3 s after the last.
std::string goldenFrame(int width, bool fullHelp) {
  Driver d;
  d.step(tui::WindowSizeMsg{width, 24});
  ipc::LoginStatusResult login;
  login.Authorized = true;
  login.Email = "ada@example.com";
  login.OrgName = "Example Org";
  ipc::StatusResult st = connectedStatus();
  d.m->Update(statusMsg{st, login});
  d.t.clock.advance(2s);
  st.RXBytes += 4096;
  st.TXBytes += 1024;
  d.m->Update(statusMsg{st, login});
  for (int frames = 0; d.m->isAnimating(); ++frames) {
    if (frames == 1000) {
      ADD_FAILURE() << "the posture bar never settled";
      break;
    }
    d.m->Update(frameMsg{});
  }
  d.t.clock.advance(3s);
  if (fullHelp) d.m->Update(tui::KeyMsg{"?"});
  return framed(d.screen());
}

// The posture line says what its compliance rests on, as the status card does.
TEST(DashboardView, PostureNamesWhatItsVerdictRestsOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"control_plane", "85   ✓ compliant per control plane"},
      {"local", "85   ✓ compliant per local checks"},
      {"", "85   ✓ compliant   (kelvoctl posture)"},
  };
  for (const auto& [source, want] : cases) {
    Driver d;
    d.step(tui::WindowSizeMsg{120, 24});
    ipc::StatusResult st = connectedStatus();
    st.PostureVerdictSource = source;
    d.m->Update(statusMsg{st, ipc::LoginStatusResult{}});
    for (int frames = 0; d.m->isAnimating() && frames < 1000; ++frames) d.m->Update(frameMsg{});
    EXPECT_NE(d.screen().find(want), std::string::npos) << source << "\n" << d.screen();
  }
}

// At 80 columns the one-line help and the age do not fit side by side: the age goes under
// the help rather than past the window's edge.
TEST(DashboardView, GoldenAt80Columns) {
  EXPECT_EQ(goldenFrame(80, false),
            "                                                                                |\n"
            "  Torvane  ● Connected                                                  ⟳ 23ms  |\n"
            "  ────────────────────────────────────────────────────────────                  |\n"
            "  Account   ada@example.com · Example Org                                       |\n"
            "  Tunnel    100.64.0.7                                                          |\n"
            "  Traffic   ↑ 1.5 KB    ▁   ↓ 5.5 KB    ▁                                       |\n"
            "  Posture   ██████████░░ 85   ✓ compliant   (kelvoctl posture)                  |\n"
            "  Session   1h2m                                                                |\n"
            "                                                                                |\n"
            "  GATEWAYS  1/2 online                                                          |\n"
            "  ● eu-central-1 gw-1       23ms  exit-capable                                  |\n"
            "  ○ us-east-1    gw-2                                                           |\n"
            "                                                                                |\n"
            "  u connect • d disconnect • r refresh • p sync policy • ? help • q quit        |\n"
            "                                                                updated 3s ago  |\n"
            "                                                                                |\n");
}

TEST(DashboardView, GoldenAt120ColumnsWithFullHelp) {
  EXPECT_EQ(goldenFrame(120, true),
            "                                                                                                                        |\n"
            "  Torvane  ● Connected                                                                                          ⟳ 23ms  |\n"
            "  ────────────────────────────────────────────────────────────                                                          |\n"
            "  Account   ada@example.com · Example Org                                                                               |\n"
            "  Tunnel    100.64.0.7                                                                                                  |\n"
            "  Traffic   ↑ 1.5 KB    ▁   ↓ 5.5 KB    ▁                                                                               |\n"
            "  Posture   ██████████░░ 85   ✓ compliant   (kelvoctl posture)                                                          |\n"
            "  Session   1h2m                                                                                                        |\n"
            "                                                                                                                        |\n"
            "  GATEWAYS  1/2 online                                                                                                  |\n"
            "  ● eu-central-1 gw-1       23ms  exit-capable                                                                          |\n"
            "  ○ us-east-1    gw-2                                                                                                   |\n"
            "                                                                                                                        |\n"
            "  u connect       r refresh        ? help                                                               updated 3s ago  |\n"
            "  d disconnect    p sync policy    q quit                                                                               |\n"
            "                                                                                                                        |\n");
}

// A tunnel that is down has no address to show, as on the status card, whatever an earlier
// session left in the record.
TEST(DashboardView, ADownTunnelShowsNoAddress) {
  Driver d;
  d.step(tui::WindowSizeMsg{80, 24});
  ipc::StatusResult st = connectedStatus();
  d.m->Update(statusMsg{st, {}});
  EXPECT_THAT(d.screen(), HasSubstr("Tunnel    100.64.0.7"));
  for (const char* state : {"disconnected", "error"}) {
    st.ConnectionState = state;
    st.Connected = false;
    d.m->Update(statusMsg{st, {}});
    EXPECT_THAT(d.screen(), Not(HasSubstr("Tunnel"))) << state;
  }
  st.ConnectionState = "reconnecting";
  d.m->Update(statusMsg{st, {}});
  EXPECT_THAT(d.screen(), HasSubstr("Tunnel    100.64.0.7"));
}

}  // namespace
}  // namespace torvane::cli

namespace torvane::cli {
namespace {

using testing::eventually;

// ---- narrow terminals ----

// A rule for a width below zero (the dashboard asks for width-2 before it knows the size)
// is empty rather than a crash or a huge allocation.
TEST(Rule, NegativeAndSmallWidths) {
  App app;
  app.Theme = NewTheme(true);
  for (int w : {-60, -2, -1, 0}) EXPECT_EQ(app.hr(w).plain(), "") << w;
  EXPECT_EQ(app.hr(3).plain(), "───");
}

// Every frame fits the terminal: no line wider than its columns (it would wrap and push the
// frame down, scrolling the screen), no more lines than its rows, styling kept balanced.
TEST(Frame, FitsNarrowAndShortTerminals) {
  Renderer styled;
  styled.profile = ColorProfile::ANSI256;
  struct Case {
    int cols, rows;
  } cases[] = {{0, 0}, {1, 1}, {2, 3}, {10, 5}, {30, 8}, {61, 40}, {80, 24}};
  for (const auto& c : cases) {
    for (const auto& r : {Renderer{}, styled}) {
      Driver d;
      d.t.app.Theme = NewTheme(r.profile == ColorProfile::Ascii);
      d.step(tui::WindowSizeMsg{c.cols, c.rows});
      ipc::LoginStatusResult login;
      login.Authorized = true;
      login.Email = "someone-with-a-long-address@example.com";
      d.m->Update(statusMsg{connectedStatus(), login});
      const std::string bytes = tui::frameBytes(d.m->View(), r, c.cols, c.rows);
      ASSERT_TRUE(bytes.starts_with("\x1b[H")) << c.cols;
      std::string body = bytes.substr(3);
      std::vector<std::string> lines = text::split(body, "\r\n");
      if (c.rows > 0) {
        EXPECT_LE(static_cast<int>(lines.size()), c.rows) << c.cols << "x" << c.rows;
      }
      for (auto line : lines) {
        for (const char* code : {"\x1b[K", "\x1b[J"}) {
          if (auto at = line.find(code); at != std::string::npos) line.erase(at, 3);
        }
        if (c.cols > 0) {
          EXPECT_LE(displayWidth(stripSGR(line)), c.cols) << c.cols << "x" << c.rows << ": " << line;
        }
        EXPECT_EQ(line.find('\n'), std::string::npos);
      }
    }
  }
}

TEST(Frame, ClipKeepsStylesAndWideCharacters) {
  Attrs bold;
  bold.bold = true;
  const Line l = Line("ab") + Line("✓界x", bold);
  EXPECT_EQ(tui::clipLine(l, 4).plain(), "ab✓");
  EXPECT_EQ(tui::clipLine(l, 4).spans().back().attrs, bold);
  EXPECT_EQ(tui::clipLine(l, 5).plain(), "ab✓界") << "a wide character takes two columns";
  EXPECT_EQ(tui::clipLine(l, 0).plain(), "");
  EXPECT_EQ(tui::clipLine(l, -3).plain(), "");
  EXPECT_EQ(tui::clipLine(l, 99).plain(), "ab✓界x");
}

// ---- the whole program on a scripted terminal ----

// The pipe client serialises exchanges; the fake does the same, since polls and actions run
// side by side.
class SerialDaemon final : public Daemon, public Closer {
 public:
  explicit SerialDaemon(std::shared_ptr<FakeDaemon> d) : d_(std::move(d)) {}
  template <class F>
  auto with(F f) {
    MutexLock l(mu_);
    return f(*d_);
  }
  int count(const std::string& call) {
    return with([&](FakeDaemon& d) { return static_cast<int>(std::count(d.calls.begin(), d.calls.end(), call)); });
  }

  Status Close() override {
    MutexLock l(mu_);
    return d_->Close();
  }
  Result<Json> exchange(const Context& ctx, std::string_view method, const std::optional<Json>& payload) override {
    MutexLock l(mu_);
    return d_->exchange(ctx, method, payload);
  }

 private:
  Mutex mu_;
  std::shared_ptr<FakeDaemon> d_ GUARDED_BY(mu_);
};

// Keys typed by the test, frames kept; the screen is the last frame without its codes.
class ScriptedTerminal final : public tui::Terminal {
 public:
  Status enter() override {
    MutexLock l(mu_);
    entered_ = true;
    return ok();
  }
  void leave() override {
    MutexLock l(mu_);
    left_ = true;
  }
  std::pair<int, int> size() override {
    MutexLock l(mu_);
    return size_;
  }
  Result<std::string> read(Duration limit) override {
    auto [c, cancel] = withTimeout(Context::background(), limit);
    CancelGuard guard(cancel);
    auto v = keys_.recv(c);
    if (!v) return std::string();
    if (!*v) return fail(tui::ErrEndOfInput);
    return **v;
  }
  void write(std::string_view bytes) override {
    MutexLock l(mu_);
    last_ = std::string(bytes);
    ++frames_;
    for (const auto& line : text::split(stripCodes(last_), "\n")) widest_ = std::max(widest_, displayWidth(line));
  }

  void type(const std::string& s) { keys_.trySend(s); }
  void resize(int cols, int rows) {
    MutexLock l(mu_);
    size_ = {cols, rows};
  }
  std::string screen() {
    MutexLock l(mu_);
    return stripCodes(last_);
  }
  bool left() {
    MutexLock l(mu_);
    return entered_ && left_;
  }
  int widest() {
    MutexLock l(mu_);
    return widest_;
  }

 private:
  static std::string stripCodes(const std::string& frame) {
    std::string s = stripSGR(frame);
    for (const char* code : {"\x1b[H", "\x1b[K", "\x1b[J", "\r"}) {
      for (auto at = s.find(code); at != std::string::npos; at = s.find(code)) s.erase(at, std::strlen(code));
    }
    return s;
  }

  Mutex mu_;
  Chan<std::string> keys_{64};
  std::pair<int, int> size_ GUARDED_BY(mu_){80, 24};
  std::string last_ GUARDED_BY(mu_);
  int frames_ GUARDED_BY(mu_) = 0;
  int widest_ GUARDED_BY(mu_) = 0;
  bool entered_ GUARDED_BY(mu_) = false;
  bool left_ GUARDED_BY(mu_) = false;
};

struct Program {
  TestApp t;
  std::shared_ptr<FakeDaemon> fake = std::make_shared<FakeDaemon>();
  std::shared_ptr<SerialDaemon> daemon = std::make_shared<SerialDaemon>(fake);
  ScriptedTerminal term;
  std::atomic<bool> done{false};
  Status result;
  // Ended when the test leaves, also through a failed assertion, so the join never waits on
  // a dashboard that is still running.
  CancelFunc stop;
  std::jthread runner;

  explicit Program(const Context& given) {
    fake->status = connectedStatus();
    t.app.Dial = [this](const Context&) -> Result<std::shared_ptr<Daemon>> { return std::shared_ptr<Daemon>(daemon); };
    auto [ctx, cancel] = withCancel(given);
    stop = cancel;
    runner = std::jthread([this, ctx = ctx] {
      result = runDashboard(ctx, t.app, term, t.clock);
      done = true;
    });
  }
  ~Program() { stop(); }
  ::testing::AssertionResult shows(const std::string& what) {
    auto r = eventually([&] { return term.screen().find(what) != std::string::npos; }, 10s);
    if (!r) r << " waiting for " << what << " on\n" << term.screen();
    return r;
  }
};

TEST(DashboardProgram, KeysActAndQuitLeavesTheTerminal) {
  Program p(Context::background());
  ASSERT_TRUE(p.shows("Connected"));
  ASSERT_TRUE(p.shows("GATEWAYS"));
  p.term.type("d");
  ASSERT_TRUE(eventually([&] { return p.daemon->count("Stop") == 1; }, 10s));
  p.term.type("u");
  ASSERT_TRUE(eventually([&] { return p.daemon->count("Start") == 1; }, 10s));
  p.term.type("p");
  ASSERT_TRUE(eventually([&] { return p.daemon->count("RefreshPolicy") == 1; }, 10s));
  p.term.type("?");
  ASSERT_TRUE(p.shows("d disconnect    p sync policy    q quit"));

  // The next poll comes from the clock, not from the wall.
  const int before = p.daemon->count("GetStatus");
  ASSERT_TRUE(eventually([&] { return p.t.clock.pending() >= 2; }, 10s)) << "the spinner's tick and the poll's";
  p.t.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return p.daemon->count("GetStatus") > before; }, 10s));

  p.term.resize(30, 10);
  ASSERT_TRUE(p.shows("Torvane  ● Connected"));
  ASSERT_TRUE(eventually([&] { return p.term.screen().find("──────────────────────────────") == std::string::npos; }, 10s))
      << "the rule follows the new width";
  p.term.type("q");
  ASSERT_TRUE(eventually([&] { return p.done.load(); }, 10s)) << "q did not end the dashboard";
  p.runner.join();
  EXPECT_TRUE(p.result);
  EXPECT_TRUE(p.term.left());
  EXPECT_TRUE(p.fake->closed) << "quit closes the connection";
}

// An interrupt delivered as a signal ends the command's context: the program ends with its
// error and the terminal is left all the same.
TEST(DashboardProgram, ContextEndLeavesTheTerminal) {
  auto [ctx, cancel] = withCancel(Context::background());
  Program p(ctx);
  ASSERT_TRUE(p.shows("Connected"));
  cancel();
  ASSERT_TRUE(eventually([&] { return p.done.load(); }, 10s));
  p.runner.join();
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().message(), "context canceled");
  EXPECT_TRUE(p.term.left());
  EXPECT_TRUE(p.fake->closed);
}

// The agent going away: the last status stays, the banner shows the failure, nothing ends.
TEST(DashboardProgram, LostAgentKeepsTheLastStatus) {
  Program p(Context::background());
  ASSERT_TRUE(p.shows("100.64.0.7"));
  p.daemon->with([](FakeDaemon& d) {
    d.errors.emplace("GetStatus", Error("EOF"));
    return 0;
  });
  p.term.type("r");
  ASSERT_TRUE(p.shows("✗ EOF"));
  EXPECT_THAT(p.term.screen(), HasSubstr("100.64.0.7"));
  EXPECT_FALSE(p.done.load());
  p.term.type("\x03");
  ASSERT_TRUE(eventually([&] { return p.done.load(); }, 10s)) << "ctrl+c as a key quits";
}

}  // namespace
}  // namespace torvane::cli

namespace torvane::cli {
namespace {

// On a console, no command, "dashboard" (words after it ignored), its aliases and
// status --watch all open the dashboard, which dials once.
TEST(DashboardCommand, OpensOnAConsole) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"dashboard", "ignored", "words"},
                           std::vector<std::string>{"top"}, std::vector<std::string>{"ui"},
                           std::vector<std::string>{"status", "--watch"}, std::vector<std::string>{"--rich"}}) {
    ScriptedTerminal term;
    FakeClock clock(testNow());
    ScopedOverride t(dashboardTerminalHook, [&](App&) {
      struct Borrowed final : tui::Terminal {
        explicit Borrowed(tui::Terminal& inner) : in(inner) {}
        Status enter() override { return in.enter(); }
        void leave() override { in.leave(); }
        std::pair<int, int> size() override { return in.size(); }
        Result<std::string> read(Duration l) override { return in.read(l); }
        void write(std::string_view b) override { in.write(b); }
        tui::Terminal& in;
      };
      return std::unique_ptr<tui::Terminal>(std::make_unique<Borrowed>(term));
    });
    term.type("q");
    Harness h;
    h.tty = true;
    h.clock = &clock;
    const auto r = h.run(args);
    EXPECT_EQ(r.code, 0) << text::join(args, " ") << ": " << r.err;
    EXPECT_TRUE(term.left()) << text::join(args, " ");
    EXPECT_LE(r.dials, 1);
    EXPECT_EQ(r.out, "") << "the frames go to the terminal";
  }
}

}  // namespace
}  // namespace torvane::cli
