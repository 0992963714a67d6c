#include "internal/cli/dashboard_tui.hpp"

#include <cmath>
#include <ostream>

#include <utf8proc.h>

#include "internal/base/chan.hpp"
#include "internal/base/task.hpp"
#include "internal/cli/prompt.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::cli::tui {

using namespace std::chrono_literals;

namespace {

// How long the key reader waits for input before it looks at the size and the context.
constexpr Duration kInputPoll = 100ms;

class ConsoleTerminal final : public Terminal {
 public:
  ConsoleTerminal(platform::SysHandle in, std::ostream& out, platform::SysHandle outConsole)
      : in_(in), outConsole_(outConsole), out_(out) {}
  ~ConsoleTerminal() override { leave(); }

  Status enter() override {
    auto raw = platform::RawMode::enable(in_);
    if (!raw) return fail(raw.error());
    raw_ = std::make_unique<platform::RawMode>(std::move(*raw));
    out_.flush();
    auto alt = platform::AltScreen::enter(outConsole_);
    if (!alt) {
      raw_.reset();
      return fail(alt.error());
    }
    alt_ = std::make_unique<platform::AltScreen>(std::move(*alt));
    return ok();
  }

  void leave() override {
    out_.flush();
    alt_.reset();
    raw_.reset();
  }

  std::pair<int, int> size() override {
    return platform::terminalSize(outConsole_).value_or(std::pair<int, int>{0, 0});
  }

  Result<std::string> read(Duration limit) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    auto ready = platform::waitInput(in_, static_cast<int>(ms));
    if (!ready) return fail(ready.error());
    if (!*ready) return std::string();
    auto in = platform::readInput(in_);
    if (!in) return fail(in.error());
    if (in->empty()) return fail(ErrEndOfInput);
    return in;
  }

  void write(std::string_view bytes) override {
    out_ << bytes;
    out_.flush();
  }

 private:
  platform::SysHandle in_, outConsole_;
  std::ostream& out_;
  std::unique_ptr<platform::RawMode> raw_;
  std::unique_ptr<platform::AltScreen> alt_;
};

}  // namespace

std::unique_ptr<Terminal> consoleTerminal(platform::SysHandle in, std::ostream& out, platform::SysHandle outConsole) {
  return std::make_unique<ConsoleTerminal>(in, out, outConsole);
}

Cmd tick(Clock& clock, Duration d, std::function<Msg(TimePoint)> make) {
  return CmdFn([&clock, d, make = std::move(make)](const Context& ctx) -> Msg {
    if (!clock.sleep(ctx, d)) return {};
    return make(clock.now());
  });
}

Cmd quit() {
  return CmdFn([](const Context&) -> Msg { return QuitMsg{}; });
}

Line clipLine(const Line& line, int columns) {
  if (columns <= 0) return Line();
  if (line.width() <= columns) return line;
  Line out;
  int used = 0;
  for (const auto& span : line.spans()) {
    std::string kept;
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(span.text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(span.text.size());
    size_t at = 0;
    while (left > 0) {
      utf8proc_int32_t cp = 0;
      utf8proc_ssize_t n = utf8proc_iterate(p + at, left, &cp);
      if (n <= 0) n = 1;
      const std::string_view ch(span.text.data() + at, static_cast<size_t>(n));
      const int w = displayWidth(ch);
      if (used + w > columns) {
        out += Line(kept, span.attrs);
        return out;
      }
      used += w;
      kept += ch;
      at += static_cast<size_t>(n);
      left -= n;
    }
    out += Line(kept, span.attrs);
  }
  return out;
}

std::string frameBytes(const Block& view, const Renderer& r, int columns, int rows) {
  std::string out = "\x1b[H";
  size_t n = view.lines.size();
  if (rows > 0) n = std::min(n, static_cast<size_t>(rows));
  for (size_t i = 0; i < n; ++i) {
    const Line& l = view.lines[i];
    out += r.render(columns > 0 ? clipLine(l, columns) : l);
    out += "\x1b[K";
    // No line feed after the last row: it would scroll the screen by one.
    if (i + 1 < n) out += "\r\n";
  }
  out += "\x1b[J";
  return out;
}

Status run(const Context& ctx, Model& model, Terminal& term, const Renderer& r) {
  if (auto st = term.enter(); !st) return st;
  auto [runCtx, cancel] = withCancel(ctx);
  Chan<Msg> msgs(256);
  Status result = ok();
  {
    TaskGroup tasks;
    auto exec = [&, runCtx = runCtx](const Cmd& c) {
      for (const auto& fn : c.fns) {
        tasks.go([fn, msgs, runCtx] {
          Msg m = fn(runCtx);
          if (m.has_value()) (void)msgs.send(runCtx, std::move(m));
        });
      }
    };
    auto size = term.size();
    tasks.go([&term, msgs, runCtx = runCtx, size]() mutable {
      std::string pending;
      while (!runCtx.isDone()) {
        auto in = term.read(kInputPoll);
        if (!in) return;  // no more keys; the program goes on until quit by other means
        for (const auto& k : splitKeys(pending, *in)) {
          if (!msgs.send(runCtx, Msg(KeyMsg{keyName(k)}))) return;
        }
        if (auto now = term.size(); now != size) {
          size = now;
          if (!msgs.send(runCtx, Msg(WindowSizeMsg{now.first, now.second}))) return;
        }
      }
    });

    std::string last;
    auto draw = [&] {
      const auto [cols, rows] = term.size();
      std::string frame = frameBytes(model.View(), r, cols, rows);
      if (frame == last) return;
      term.write(frame);
      last = std::move(frame);
    };
    exec(model.Init());
    exec(model.Update(Msg(WindowSizeMsg{size.first, size.second})));
    draw();
    for (;;) {
      std::optional<Msg> got;
      bool ended = false;
      Select sel;
      sel.recv<Msg>(msgs, [&](std::optional<Msg> m) { got = std::move(m); });
      sel.done(ctx, [&] { ended = true; });
      if (auto w = sel.wait(); !w) {
        result = fail(w.error());
        break;
      }
      if (ended) {
        result = ctx.check();
        break;
      }
      if (!got || got->type() == typeid(QuitMsg)) break;
      exec(model.Update(*got));
      draw();
    }
    cancel();
    model.Stop();
  }  // every command and the key reader have ended here
  term.leave();
  return result;
}

// ---- components ----

bool Binding::matches(const KeyMsg& k) const {
  for (const auto& name : keys) {
    if (name == k.name) return true;
  }
  return false;
}

namespace {
constexpr std::string_view kShortSeparator = " • ";
constexpr std::string_view kFullSeparator = "    ";
constexpr std::string_view kEllipsis = "…";
}  // namespace

Help Help::withTheme(const Theme& t) {
  Help h;
  h.keyStyle = t.Value;
  h.descStyle = t.Muted;
  h.sepStyle = Style().Foreground(t.P.Subtle);
  if (t.Value.attrs.empty() && t.Muted.attrs.empty()) h.sepStyle = Style();
  return h;
}

Line Help::ShortHelpView(const std::vector<Binding>& bindings) const {
  Line out;
  for (size_t i = 0; i < bindings.size(); ++i) {
    Line item;
    if (i > 0) item += sepStyle(kShortSeparator);
    item += keyStyle(bindings[i].helpKey) + Line(" ") + descStyle(bindings[i].helpDesc);
    if (Width > 0 && out.width() + item.width() > Width) {
      // What does not fit becomes an ellipsis, when even that fits.
      if (out.width() + 1 + displayWidth(kEllipsis) <= Width) out += Line(" ") + sepStyle(kEllipsis);
      break;
    }
    out += item;
  }
  return out;
}

Block Help::FullHelpView(const std::vector<std::vector<Binding>>& columns) const {
  std::vector<Block> parts;
  int used = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    Block keys, descs;
    for (const auto& b : columns[i]) {
      keys.lines.push_back(keyStyle(b.helpKey));
      descs.lines.push_back(descStyle(b.helpDesc));
    }
    std::vector<Block> col;
    if (i > 0) col.push_back(Block(sepStyle(kFullSeparator)));
    col.push_back(keys);
    col.push_back(Block(Line(" ")));
    col.push_back(descs);
    Block joined = joinHorizontal(col);
    if (Width > 0 && used + joined.width() > Width) {
      if (used + 1 + displayWidth(kEllipsis) <= Width) parts.push_back(Block(Line(" ") + sepStyle(kEllipsis)));
      break;
    }
    used += joined.width();
    parts.push_back(std::move(joined));
  }
  return joinHorizontal(parts);
}

Cmd Spinner::Tick(Clock& clock) const {
  const int t = tag;
  return tick(clock, Interval, [t](TimePoint at) { return Msg(SpinnerTickMsg{t, at}); });
}

bool Spinner::Update(const Msg& msg, Clock& clock, Cmd* next) {
  const auto* t = std::any_cast<SpinnerTickMsg>(&msg);
  if (t == nullptr) return false;
  if (t->tag != tag) return true;  // a tick of a loop already replaced
  if (!Frames.empty()) frame = (frame + 1) % static_cast<int>(Frames.size());
  ++tag;
  if (next != nullptr) *next = Tick(clock);
  return true;
}

Line Spinner::View() const {
  if (Frames.empty()) return Line();
  return style(Frames[static_cast<size_t>(frame) % Frames.size()]);
}

Spring NewSpring(double dt, double omega, double zeta) {
  const double oz = omega * zeta;
  const double alpha = omega * std::sqrt(1.0 - zeta * zeta);
  const double e = std::exp(-oz * dt);
  const double co = std::cos(alpha * dt);
  const double si = std::sin(alpha * dt);
  Spring s;
  s.posPos = e * (co + oz * si / alpha);
  s.posVel = e * si / alpha;
  s.velPos = -e * si * (alpha + oz * oz / alpha);
  s.velVel = e * (co - oz * si / alpha);
  return s;
}

}  // namespace torvane::cli::tui
