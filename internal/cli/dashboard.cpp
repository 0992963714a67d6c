#include "internal/cli/dashboard.hpp"

#include <cmath>

namespace torvane::cli {

namespace {

using tui::Cmd;
using tui::CmdFn;
using tui::Msg;

constexpr std::string_view kSpinnerFrames[] = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
constexpr Duration kSpinnerInterval = std::chrono::milliseconds(100);

struct KeyRow {
  tui::Binding dashKeys::*field;
  std::vector<std::string> keys;
  std::string helpKey, helpText;
};

const std::vector<KeyRow>& keyTable() {
  static const std::vector<KeyRow> t{
      {&dashKeys::Up, {"u"}, "u", "connect"},
      {&dashKeys::Down, {"d"}, "d", "disconnect"},
      {&dashKeys::Refresh, {"r"}, "r", "refresh"},
      {&dashKeys::Policy, {"p"}, "p", "sync policy"},
      {&dashKeys::Quit, {"q", "esc", "ctrl+c"}, "q", "quit"},
      {&dashKeys::Help, {"?"}, "?", "help"},
  };
  return t;
}

void pushRing(std::vector<double>& ring, double v) {
  ring.push_back(v);
  if (ring.size() > histLen) ring.erase(ring.begin(), ring.end() - static_cast<std::ptrdiff_t>(histLen));
}

// Bytes per second between two counter readings; a counter that went back (the agent
// restarted its counters) gives 0 rather than a negative or wrapped rate.
double deltaRate(uint64_t cur, uint64_t prev, double dt) {
  if (cur < prev) return 0;
  return static_cast<double>(cur - prev) / dt;
}

}  // namespace

dashKeys defaultDashKeys() {
  dashKeys k;
  for (const auto& row : keyTable()) k.*row.field = tui::Binding{row.keys, row.helpKey, row.helpText};
  return k;
}

dashboard::dashboard(const Context& cmdCtx, App& a, Clock& timers) : ctx(cmdCtx), app(a), clock(timers) {
  for (auto f : kSpinnerFrames) spin.Frames.emplace_back(f);
  spin.Interval = kSpinnerInterval;
  spin.style = app.Theme.AccentTxt;
  help = tui::Help::withTheme(app.Theme);
  keys = defaultDashKeys();
  postureSpring = tui::NewSpring(1.0 / frameRate, springOmega, springZeta);
}

Cmd dashboard::Init() { return spin.Tick(clock) + connect(); }

Cmd dashboard::connect() const {
  return CmdFn([cmdCtx = ctx, dial = app.Dial](const Context&) -> Msg {
    auto [dialCtx, cancel] = withTimeout(cmdCtx, dashRequestBound);
    CancelGuard guard(cancel);
    auto conn = dial(dialCtx);
    if (!conn) return pollErrMsg{explainRefusal(conn.error())};
    return connectedMsg{*conn};
  });
}

Cmd dashboard::poll() const {
  return CmdFn([cmdCtx = ctx, conn = d](const Context&) -> Msg {
    if (!conn) return pollErrMsg{ErrNotConnected};
    auto [reqCtx, cancel] = withTimeout(cmdCtx, dashRequestBound);
    CancelGuard guard(cancel);
    auto status = conn->GetStatus(reqCtx);
    if (!status) return pollErrMsg{explainRefusal(status.error())};
    // A failed sign-in status reads as signed out; the connection state is still worth showing.
    auto signIn = conn->LoginStatus(reqCtx);
    return statusMsg{std::move(*status), signIn ? std::move(*signIn) : ipc::LoginStatusResult{}};
  });
}

Cmd dashboard::mutate(const std::string& label, Status (Daemon::*op)(const Context&)) const {
  return CmdFn([cmdCtx = ctx, conn = d, label, op](const Context&) -> Msg {
    if (!conn) return pollErrMsg{ErrNotConnected};
    // No deadline of its own: connecting can take a while, and the pipe client bounds it.
    if (auto done = ((*conn).*op)(cmdCtx); !done) return pollErrMsg{explainRefusal(done.error())};
    return actionMsg{label};
  });
}

Cmd dashboard::scheduleTick() {
  if (tickPending) return {};
  tickPending = true;
  return tui::tick(clock, pollInterval, [](TimePoint t) { return Msg(tickMsg{t}); });
}

Cmd dashboard::scheduleFrame() {
  if (framePending) return {};
  framePending = true;
  return tui::tick(clock, frameInterval, [](TimePoint t) { return Msg(frameMsg{t}); });
}

Cmd dashboard::Update(const Msg& msg) {
  if (const auto* m = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width = m->width;
    height = m->height;
    help.Width = m->width;
    return {};
  }
  if (const auto* m = std::any_cast<connectedMsg>(&msg)) {
    d = m->d;
    lastErr.reset();
    return poll();
  }
  if (const auto* m = std::any_cast<statusMsg>(&msg)) {
    ingest(*m);
    Cmd next = scheduleTick();
    if (animating) next += scheduleFrame();
    return next;
  }
  if (const auto* m = std::any_cast<pollErrMsg>(&msg)) {
    lastErr = m->err;
    return scheduleTick();
  }
  if (std::any_cast<tickMsg>(&msg) != nullptr) {
    tickPending = false;
    return poll();
  }
  if (const auto* m = std::any_cast<actionMsg>(&msg)) {
    action = m->text;
    return poll();
  }
  if (std::any_cast<frameMsg>(&msg) != nullptr) {
    framePending = false;
    advanceAnim();
    if (animating) return scheduleFrame();
    return {};
  }
  if (const auto* m = std::any_cast<tui::KeyMsg>(&msg)) return handleKey(*m);
  Cmd next;
  if (spin.Update(msg, clock, &next)) return next;
  return {};
}

Cmd dashboard::handleKey(const tui::KeyMsg& k) {
  if (keys.Quit.matches(k)) {
    closeConnection();
    return tui::quit();
  }
  if (keys.Help.matches(k)) {
    help.ShowAll = !help.ShowAll;
    return {};
  }
  if (keys.Refresh.matches(k)) return poll();
  if (keys.Up.matches(k)) return mutate("Connecting…", &Daemon::Start);
  if (keys.Down.matches(k)) return mutate("Disconnecting…", &Daemon::Stop);
  if (keys.Policy.matches(k)) return mutate("Syncing policy…", &Daemon::RefreshPolicy);
  return {};
}

void dashboard::closeConnection() {
  if (auto* c = dynamic_cast<Closer*>(d.get())) (void)c->Close();
}

void dashboard::ingest(const statusMsg& m) {
  const TimePoint now = app.timeNow();
  st = m.st;
  login = m.login;
  updated = now;
  lastErr.reset();
  action.clear();
  ready = true;
  if (lastT != TimePoint{}) {
    const double dt = std::chrono::duration<double>(now - lastT).count();
    if (dt > 0) {
      pushRing(rxHist, deltaRate(st.RXBytes, lastRX, dt));
      pushRing(txHist, deltaRate(st.TXBytes, lastTX, dt));
    }
  }
  lastRX = st.RXBytes;
  lastTX = st.TXBytes;
  lastT = now;
  pushRing(latHist, static_cast<double>(st.LatencyMs));
  // Position and velocity carry over, so a new target bends a movement rather than jumping.
  if (const auto target = static_cast<double>(st.PostureScore); target != postureTarget) {
    postureTarget = target;
    animating = true;
  }
}

void dashboard::advanceAnim() {
  const tui::Spring& s = postureSpring;
  const double x = posturePos - postureTarget;
  const double v = postureVel;
  posturePos = s.posPos * x + s.posVel * v + postureTarget;
  postureVel = s.velPos * x + s.velVel * v;
  if (std::abs(posturePos - postureTarget) < settleThreshold && std::abs(postureVel) < settleThreshold) {
    posturePos = postureTarget;
    animating = false;
  }
}

Status runDashboard(const Context& ctx, App& app, tui::Terminal& term, Clock& clock) {
  dashboard m(ctx, app, clock);
  return tui::run(ctx, m, term, app.renderer);
}

Status cmdDashboard(const Context& ctx, App& app, const std::vector<std::string>& /*args*/) {
  if (!app.IsTTY || app.Mode == ModePlain || app.Mode == ModeJSON) return cmdStatus(ctx, app, {});
  auto term = dashboardTerminalHook(app);
  return runDashboard(ctx, app, *term, *app.clock);
}

}  // namespace torvane::cli
