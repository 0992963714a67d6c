// What the dashboard draws. It speaks the status card's visual language: the same headline,
// latency, gateway rows and warnings, so the two never disagree about the agent.
#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/dashboard.hpp"
#include "internal/cli/format.hpp"

namespace torvane::cli {

namespace {

// The rule never grows past this, however wide the window.
constexpr int kMaxRule = 60;
constexpr int kPostureCells = 12;

Line blanks(int n) { return Line(std::string(static_cast<size_t>(std::max(n, 0)), ' ')); }

}  // namespace

Block joinEnds(const Block& left, const Block& right, int width) {
  int gap = width - left.width() - right.width();
  if (gap <= 0) gap = 1;
  return joinHorizontal({left, Block(blanks(gap)), right});
}

Block dashboard::View() const {
  if (!ready && !lastErr) {
    return Block(std::vector<Line>{Line(), Line("  ") + spin.View() + Line(" ") +
                                               app.Theme.Muted("Connecting to Torvane agent…")});
  }
  std::vector<Block> parts{viewHeader(), Block(app.hr(std::min(width - 2, kMaxRule))), viewBody()};
  if (!st.Peers.empty()) {
    parts.push_back(Block(Line()));
    parts.push_back(viewGateways());
  }
  if (Block banner = viewBanner(); !banner.lines.empty()) {
    parts.push_back(Block(Line()));
    parts.push_back(std::move(banner));
  }
  parts.push_back(Block(Line()));
  parts.push_back(viewFooter());
  return Style().Padding(1, 2).render(stack(parts));
}

Block dashboard::viewHeader() const {
  const auto& t = app.Theme;
  const auto [tier, headline] = connectionHeadline(st);
  const auto look = t.Status(tierToState(tier));
  // A connection in progress spins in place of its mark.
  const Line mark = tier == "warn" ? look.style(spin.View()) : look.style(look.symbol);
  const Line left = t.Brand("Torvane") + Line("  ") + mark + Line(" ") + t.Title(headline);
  Line right;
  if (st.LatencyMs > 0) right = t.Muted("⟳ ") + app.latency(st.LatencyMs);
  return joinEnds(Block(left), Block(right), width - 4);
}

Block dashboard::viewBody() const {
  const auto& t = app.Theme;
  Block b;
  Line account;
  if (login.Authorized) {
    const std::string name = firstNonEmpty({login.Email, login.AgentID});
    account = login.OrgName.empty() ? t.Value(name) : t.Value(name + " · ") + t.Muted(login.OrgName);
  } else {
    account = t.WarnTxt("not logged in");
  }
  b.lines.push_back(app.kv("Account", account));
  // As on the status card: a tunnel that is down has no address to show, whatever an earlier
  // session left in the record.
  if (!st.TunnelIP.empty() && connectionHeadline(st).first != "bad") {
    b.lines.push_back(app.kv("Tunnel", t.Value(st.TunnelIP)));
  }
  auto padded = [](const std::string& s) {
    return s + std::string(static_cast<size_t>(std::max(0, 9 - displayWidth(s))), ' ');
  };
  const Line traffic = t.Muted("↑") + Line(" ") + Line(padded(HumanBytes(st.TXBytes))) + Line(" ") +
                       t.GoodTxt(Sparkline(txHist)) + Line("   ") + t.Muted("↓") + Line(" ") +
                       Line(padded(HumanBytes(st.RXBytes))) + Line(" ") + t.AccentTxt(Sparkline(rxHist));
  b.lines.push_back(app.kv("Traffic", traffic));
  if (st.PostureScore > 0 || !st.PostureChecks.empty()) {
    b.lines.push_back(app.kv("Posture", viewPosture() + Line("   ") + t.Muted("(kelvoctl posture)")));
  }
  if (!st.SessionDuration.empty()) b.lines.push_back(app.kv("Session", t.Value(st.SessionDuration)));
  if (!st.ExitNodeStatus.empty() && st.ExitNodeStatus != "disabled") {
    b.lines.push_back(app.kv("Exit", t.Value(fmt::format("{} ({})", st.ExitNodeRegion, st.ExitNodeStatus))));
  }
  return b;
}

Line dashboard::viewPosture() const {
  const auto& t = app.Theme;
  if (postureUnknown(st.PostureChecks)) return t.Muted(Bar(0, 100, kPostureCells) + " —   unknown");
  // The tier follows the score itself, not the animated value on its way there.
  const auto look = t.Status(tierToState(PostureTier(st.PostureScore)));
  const auto n = static_cast<int64_t>(posturePos + 0.5);
  return look.style(Bar(n, 100, kPostureCells)) + Line(" ") + t.Value(std::to_string(n)) + Line("   ") +
         app.postureTag(st);
}

Block dashboard::viewGateways() const {
  // The status card's gateway section, row for row.
  return app.gatewaysBlock(st);
}

Block dashboard::viewBanner() const {
  const auto& t = app.Theme;
  if (!action.empty()) return Block(spin.View() + Line(" ") + t.AccentTxt(action));
  if (lastErr) {
    // Wrapped to the content's width (the window less the padding), under the text rather
    // than the mark: the terminal would cut off what a long failure (the line saying who may
    // connect) has at its end.
    const Line failure = t.BadTxt("✗ " + lastErr->message());
    return width > 0 ? wrapLine(failure, width - 4, 2) : Block(failure);
  }
  return app.statusWarnings(st);
}

Block dashboard::viewFooter() const {
  Line age;
  if (updated != TimePoint{}) age = app.Theme.Muted("updated " + HumanDuration(app.timeNow() - updated) + " ago");
  // The help keeps to the content's width (the window less the padding), not the window's.
  tui::Help h = help;
  if (width > 0) h.Width = std::max(1, width - 4);
  const Block keysHelp = h.ShowAll ? h.FullHelpView(keys.FullHelp()) : Block(h.ShortHelpView(keys.ShortHelp()));
  const bool sideBySide = width <= 0 || age.width() == 0 || keysHelp.width() + 1 + age.width() <= width - 4;
  if (sideBySide) return joinEnds(keysHelp, Block(age), width - 4);
  // Too narrow for both on one line (the one-line help at 80 columns): rather than let the
  // terminal cut the age off, it goes under the help, still at the right edge.
  return stack({keysHelp, joinEnds(Block(), Block(age), width - 4)});
}

}  // namespace torvane::cli
