// kelvoctl's live dashboard: one connection to the agent, a status poll every 2 s, four keys
// that act on the agent, rate histories and an animated posture score. The model below is
// changed only by Update on the toolkit's loop; its commands run beside the loop and come
// back as messages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/dashboard_tui.hpp"
#include "internal/ipc/types.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::cli {

inline constexpr Duration pollInterval = std::chrono::seconds(2);
inline constexpr int frameRate = 20;
inline constexpr Duration frameInterval = std::chrono::milliseconds(1000 / frameRate);
inline constexpr size_t histLen = 24;
inline constexpr double springOmega = 6.0;
inline constexpr double springZeta = 0.7;
// Position and velocity both closer than this to rest: the bar stops moving.
inline constexpr double settleThreshold = 0.4;
// Bounds the dial and each poll (both requests of a poll share it).
inline constexpr Duration dashRequestBound = std::chrono::seconds(5);

inline const Error ErrNotConnected{"not connected"};

struct connectedMsg {
  std::shared_ptr<Daemon> d;
};
struct statusMsg {
  ipc::StatusResult st;
  ipc::LoginStatusResult login;
};
struct pollErrMsg {
  Error err;
};
struct actionMsg {
  std::string text;
};
struct tickMsg {
  TimePoint time;
};
struct frameMsg {
  TimePoint time;
};

struct dashKeys {
  tui::Binding Up, Down, Refresh, Policy, Quit, Help;

  std::vector<tui::Binding> ShortHelp() const { return {Up, Down, Refresh, Policy, Help, Quit}; }
  std::vector<std::vector<tui::Binding>> FullHelp() const { return {{Up, Down}, {Refresh, Policy}, {Help, Quit}}; }
};
dashKeys defaultDashKeys();

class dashboard final : public tui::Model {
 public:
  // clock: the timers' clock; the screen's "now" is the App's.
  dashboard(const Context& ctx, App& app, Clock& clock);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  Block View() const override;
  void Stop() override { closeConnection(); }

  // The pieces of the screen.
  Block viewHeader() const;
  Block viewBody() const;
  Line viewPosture() const;
  Block viewGateways() const;
  Block viewBanner() const;
  Block viewFooter() const;

  // The spring's coefficients and the posture animation, readable by tests.
  const tui::Spring& spring() const { return postureSpring; }
  double displayedPosture() const { return posturePos; }
  bool isAnimating() const { return animating; }
  const std::vector<double>& rxHistory() const { return rxHist; }
  const std::vector<double>& txHistory() const { return txHist; }
  const std::vector<double>& latencyHistory() const { return latHist; }
  bool tickIsPending() const { return tickPending; }

 private:
  tui::Cmd connect() const;
  tui::Cmd poll() const;
  tui::Cmd mutate(const std::string& label, Status (Daemon::*op)(const Context&)) const;
  tui::Cmd scheduleTick();
  tui::Cmd scheduleFrame();
  tui::Cmd handleKey(const tui::KeyMsg& k);
  void ingest(const statusMsg& m);
  void advanceAnim();
  void closeConnection();

  Context ctx;
  App& app;
  Clock& clock;
  std::shared_ptr<Daemon> d;
  ipc::StatusResult st;
  ipc::LoginStatusResult login;
  tui::Spinner spin;
  tui::Help help;
  dashKeys keys;
  int width = 0;
  int height = 0;
  std::optional<Error> lastErr;
  std::string action;
  TimePoint updated{};
  bool ready = false;
  std::vector<double> rxHist, txHist, latHist;
  uint64_t lastRX = 0;
  uint64_t lastTX = 0;
  TimePoint lastT{};
  tui::Spring postureSpring;
  double posturePos = 0;
  double postureVel = 0;
  double postureTarget = 0;
  bool animating = false;
  // One poll cadence and one frame chain: a timer is armed only when none is pending.
  bool tickPending = false;
  bool framePending = false;
};

// Runs the dashboard on term with clock's timers until quit or the end of ctx; the
// connection is closed on every way out.
Status runDashboard(const Context& ctx, App& app, tui::Terminal& term, Clock& clock);

// The terminal the command draws on: the console; tests put a scripted terminal here.
inline std::function<std::unique_ptr<tui::Terminal>(App&)> dashboardTerminalHook = [](App& app) {
  return tui::consoleTerminal(platform::standardInput(), *app.Out, app.outConsole);
};

Status cmdDashboard(const Context& ctx, App& app, const std::vector<std::string>& args);

// A line of `a` and `b` with at least one blank between them, filling width when both fit.
Block joinEnds(const Block& left, const Block& right, int width);

}  // namespace torvane::cli
