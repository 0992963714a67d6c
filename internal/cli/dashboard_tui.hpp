// The small terminal-application toolkit the dashboard runs in: one event loop that hands
// messages to a model, runs the commands the model returns on tracked threads, and redraws
// the model's view after every message on the alternate screen; plus the pieces a live
// view needs (key bindings and their help line, a spinner, a damped spring).
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/style.hpp"
#include "internal/cli/theme.hpp"
#include "internal/platform/syshandle.hpp"

namespace torvane::cli::tui {

// A message for the model; an empty value is no message.
using Msg = std::any;

// One key press, by the name keyName gives it ("u", "esc", "ctrl+c").
struct KeyMsg {
  std::string name;
};
// The terminal's size: sent once at the start and after every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
// Ends the program.
struct QuitMsg {};

// Work run outside the loop; its single result is delivered to the model. The context is
// the program's, which ends when the program does.
using CmdFn = std::function<Msg(const Context&)>;

// Commands run side by side; none is an empty list.
struct Cmd {
  std::vector<CmdFn> fns;

  Cmd() = default;
  Cmd(CmdFn fn) { fns.push_back(std::move(fn)); }  // NOLINT: one command converts implicitly
  bool empty() const { return fns.empty(); }
  Cmd& operator+=(const Cmd& other) {
    fns.insert(fns.end(), other.fns.begin(), other.fns.end());
    return *this;
  }
  friend Cmd operator+(Cmd a, const Cmd& b) { return a += b; }
};

// A timer: after d on clock, the message make(the time it fired). Ends without a message
// when the program ends first.
Cmd tick(Clock& clock, Duration d, std::function<Msg(TimePoint)> make);
Cmd quit();

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  // Changes the model for one message and returns what to run next.
  virtual Cmd Update(const Msg& msg) = 0;
  // The whole screen; reads the model, never changes it.
  virtual Block View() const = 0;
  // Called on the loop once it has ended, before the program waits for the commands still
  // running: the place to cut what they wait on.
  virtual void Stop() {}
};

// What the program draws on and reads keys from.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw keys, the alternate screen, the cursor hidden.
  virtual Status enter() = 0;
  // Undoes enter; safe to call more than once.
  virtual void leave() = 0;
  // Columns and rows; {0, 0} when unknown.
  virtual std::pair<int, int> size() = 0;
  // Bytes typed within `limit`: empty when none came; fails at the end of input.
  virtual Result<std::string> read(Duration limit) = 0;
  virtual void write(std::string_view bytes) = 0;
};

inline const Error ErrEndOfInput{"end of terminal input"};

// The console: keys from in, the screen on out (whose console stream is outConsole).
std::unique_ptr<Terminal> consoleTerminal(platform::SysHandle in, std::ostream& out, platform::SysHandle outConsole);

// A line cut to at most `columns` display columns, its styling kept. A line wider than the
// terminal would wrap and push the rest of the frame down, scrolling the screen.
Line clipLine(const Line& line, int columns);

// The bytes that draw a frame from the top-left corner: each line cut to the terminal's
// columns, no more lines than it has rows, the rest of every line and of the screen
// cleared. A size of 0 means unknown and does not cut.
std::string frameBytes(const Block& view, const Renderer& r, int columns, int rows);

// Runs the model until a QuitMsg or the end of ctx: the terminal is entered first and left
// on every way out. Returns ctx's error when ctx ended the program.
Status run(const Context& ctx, Model& model, Terminal& term, const Renderer& r);

// ---- components ----

struct Binding {
  std::vector<std::string> keys;
  std::string helpKey;
  std::string helpDesc;
  bool matches(const KeyMsg& k) const;
};

// Renders key bindings: one line, or columns of bindings.
struct Help {
  bool ShowAll = false;
  int Width = 0;  // 0: no limit
  Style keyStyle, descStyle, sepStyle;

  static Help withTheme(const Theme& t);
  Line ShortHelpView(const std::vector<Binding>& bindings) const;
  Block FullHelpView(const std::vector<std::vector<Binding>>& columns) const;
};

// A busy mark that advances on its own tick messages.
struct SpinnerTickMsg {
  int tag = 0;
  TimePoint time;
};

struct Spinner {
  std::vector<std::string> Frames;
  Duration Interval{};
  Style style;
  int frame = 0;
  int tag = 0;

  // The next tick after one interval.
  Cmd Tick(Clock& clock) const;
  // Advances on its own tick (a stale one is ignored: no second loop ever starts); sets
  // next to the following tick.
  bool Update(const Msg& msg, Clock& clock, Cmd* next);
  Line View() const;
};

// One step of a damped harmonic oscillator over a fixed time step: the new offset from the
// target and the new velocity are linear in the old ones.
struct Spring {
  double posPos = 0, posVel = 0, velPos = 0, velVel = 0;
};
// The exact step for time step dt (seconds), angular frequency omega and damping ratio
// zeta; only the under-damped case (zeta < 1), which is what a lively bar wants.
Spring NewSpring(double dt, double omega, double zeta);

}  // namespace torvane::cli::tui
