#include "internal/cli/logs.hpp"

#include "internal/base/chan.hpp"
#include "internal/base/text.hpp"

namespace torvane::cli {

namespace {

inline constexpr int64_t kDefaultTail = 100;
inline constexpr Duration kFollowPeriod = std::chrono::seconds(1);

}  // namespace

Line colorizeLog(const App& app, const std::string& line) {
  if (!app.styled()) return Line(line);
  const std::string low = text::toLower(line);
  const auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
  if (has("error") || has("fatal")) return app.Theme.BadTxt(line);
  if (has("warn")) return app.Theme.WarnTxt(line);
  if (has("debug") || has("trace")) return app.Theme.Muted(line);
  return Line(line);
}

void printLogs(App& app, const std::vector<std::string>& lines) {
  for (const auto& l : lines) app.print(Block(colorizeLog(app, l)));
}

std::vector<std::string> newLogLines(const std::vector<std::string>& last, const std::vector<std::string>& next) {
  for (size_t k = std::min(last.size(), next.size()); k > 0; --k) {
    if (std::equal(last.end() - static_cast<ptrdiff_t>(k), last.end(), next.begin())) {
      return {next.begin() + static_cast<ptrdiff_t>(k), next.end()};
    }
  }
  return next;
}

Status followLogs(const Context& ctx, App& app, int64_t lines, Clock& clock) {
  Ticker ticker = clock.newTicker(kFollowPeriod);
  struct StopTicker {
    Ticker& t;
    ~StopTicker() { t.stop(); }
  } stopTicker{ticker};
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    std::vector<std::string> last;
    auto fetch = [&]() -> Status {
      auto next = d.GetLogs(ctx, lines);
      if (!next) return fail(next.error());
      printLogs(app, newLogLines(last, *next));
      app.Out->flush();
      last = std::move(*next);
      return ok();
    };
    if (auto st = fetch(); !st) return st;
    bool stopped = false;
    Select sel;
    sel.done(ctx, [&] { stopped = true; });
    sel.recv<TimePoint>(ticker.c(), [](std::optional<TimePoint>) {});
    for (;;) {
      if (auto w = sel.wait(); !w) return fail(w.error());
      if (stopped) return ok();
      if (auto st = fetch(); !st) return st;
    }
  });
}

Status cmdLogs(const Context& ctx, App& app, const std::vector<std::string>& args) {
  flags::FlagSet fs("logs");
  int64_t tail = kDefaultTail;
  bool follow = false;
  fs.intVar(&tail, "tail", kDefaultTail, "number of lines");
  fs.boolVar(&follow, "follow", false, "stream new lines (TTY)");
  if (auto st = parseFlags(fs, args); !st) return st;
  if (auto st = noArgs("logs", fs.args()); !st) return st;
  if (follow) {
    if (app.jsonMode()) return usagef("--follow cannot be combined with --json");
    return followLogs(ctx, app, tail, systemClock());
  }
  return app.withDaemon(ctx, [&](Daemon& d) -> Status {
    auto lines = d.GetLogs(ctx, tail);
    if (!lines) return fail(lines.error());
    // An empty log is an empty list, as the agent answers it: scripts iterate over it.
    if (app.jsonMode()) return app.emit(json::Json(*lines), [] { return Block(); });
    printLogs(app, *lines);
    return ok();
  });
}

}  // namespace torvane::cli
