#include "internal/cli/app.hpp"

#include <cstdlib>
#include <ostream>
#include <sstream>

#include "internal/base/text.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/platform/programnames.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::cli {

using namespace std::chrono_literals;

// How long a command may take to reach the agent; each request then has the client's own bounds.
inline constexpr Duration kDialBound = 8s;

std::string quoteQ(std::string_view s) { return text::quote(s); }

Error usageError(const std::string& text) { return Error(text, ErrUsage); }

Status noArgs(const std::string& name, const std::vector<std::string>& rest) {
  if (rest.empty()) return ok();
  return usagef("kelvoctl {} takes no arguments (got {})", name, quoteQ(text::join(rest, " ")));
}

namespace {

// The parser never prints: its texts reach the user through Execute.
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

}  // namespace

Status parseFlags(flags::FlagSet& fs, const std::vector<std::string>& args) {
  static NullBuffer nullBuf;
  static std::ostream nullOut(&nullBuf);
  fs.setOutput(&nullOut);
  fs.usage = [] {};
  auto st = fs.parse(args);
  if (st) return ok();
  std::string msg = st.error().message();
  constexpr std::string_view kUndefined = "flag provided but not defined: ";
  if (msg.starts_with(kUndefined)) msg = "unknown flag: " + msg.substr(kUndefined.size());
  return std::unexpected<Error>(usageError(msg));
}

void boolFlag(flags::FlagSet& fs, optBool& ob, const std::string& name, const std::string& usage) {
  // Checked at each occurrence, so a bad value is refused even when a good one follows.
  fs.funcVar(name, usage, [&ob](const std::string& raw) -> Status {
    const std::string v = text::toLower(raw);
    if (v == "1" || v == "on" || v == "yes" || v == "true") {
      ob.val = true;
    } else if (v == "0" || v == "no" || v == "off" || v == "false") {
      ob.val = false;
    } else {
      return fail(fmt::format("want true or false, got {}", quoteQ(raw)));
    }
    return ok();
  });
}

// ---- front end ----

std::vector<std::string> App::parseGlobals(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      kept.insert(kept.begin(), "help");
    } else if (a == "-v" || a == "--version") {
      kept.insert(kept.begin(), "version");
    } else if (a == "-json" || a == "--json") {
      Mode = ModeJSON;
    } else if (a == "-rich" || a == "--rich") {
      Mode = ModeRich;
    } else if (a == "-plain" || a == "--plain") {
      Mode = ModePlain;
    } else if (a == "-no-color" || a == "--no-color") {
      if (Mode == ModeAuto) Mode = ModePlain;
    } else {
      kept.push_back(a);
    }
  }
  if (getenv && getenv("NO_COLOR") != nullptr && Mode == ModeAuto) Mode = ModePlain;
  return kept;
}

void App::resolveTTY() {
  if (!outConsole.valid()) return;
  IsTTY = platform::isConsole(outConsole);
  if (IsTTY) columns = platform::terminalWidth(outConsole).value_or(0);
}

int App::Execute(const Context& ctx, std::vector<std::string> args) {
  args = parseGlobals(args);
  resolveTTY();
  Theme = NewTheme(!styled());
  if (styled()) {
    auto env = [&](const char* n) { return getenv ? getenv(n) : nullptr; };
    renderer.profile = detectColorProfile(env("NO_COLOR"), env("COLORTERM"), env("TERM"));
    renderer.dark = detectDarkBackground(env("COLORFGBG"));
  } else {
    renderer.profile = ColorProfile::Ascii;
  }

  std::string word;
  std::vector<std::string> rest;
  if (args.empty()) {
    // A console gets the live dashboard; redirected, plain or JSON output the status card.
    word = "status";
    if (IsTTY && (Mode == ModeAuto || Mode == ModeRich) && commands().count("dashboard") != 0) word = "dashboard";
  } else {
    word = args.front();
    rest.assign(args.begin() + 1, args.end());
  }
  const auto& table = commands();
  auto it = table.find(word);
  if (it == table.end()) {
    *Err << text(Block(Theme.BadTxt("unknown command: ") + Line(word))) << "\n";
    *Err << text(Block(Line("run ") + Theme.AccentTxt("kelvoctl help") + Line(" for usage"))) << "\n";
    Err->flush();
    return 2;
  }
  auto st = it->second.run(ctx, *this, rest);
  Out->flush();
  if (st) return 0;
  *Err << text(Block(Theme.BadTxt("error: "))) << st.error().message() << "\n";
  if (st.error().is(ErrUsage)) {
    *Err << text(Block(Line("run ") + Theme.AccentTxt("kelvoctl help " + word) + Line(" for usage"))) << "\n";
    Err->flush();
    return 2;
  }
  Err->flush();
  return 1;
}

std::optional<std::string> refusedConnectionLine(const Error& err, bool root) {
  return ipcclient::refusalLine(err, root, "run kelvoctl with sudo");
}

Error explainRefusal(const Error& err) {
  if (auto line = refusedConnectionLine(err, runningAsRootHook())) return Error(*line, err);
  return err;
}

Status App::withDaemon(const Context& ctx, const std::function<Status(Daemon&)>& body) {
  auto [dialCtx, cancel] = withTimeout(ctx, kDialBound);
  auto d = Dial(dialCtx);
  if (!d) {
    cancel();
    if (auto line = refusedConnectionLine(d.error(), runningAsRootHook()); line && d.error().is(ErrPermission)) {
      return fail(Error(*line, d.error()));
    }
    const auto how = platform::agentStart();
    const std::string hint =
        text(Block(Theme.Muted(fmt::format("Is the agent running? Try, as {}: {}", how.who, how.command))));
    return fail(Error(fmt::format("cannot reach the Torvane agent: {}\n{}", d.error().message(), hint), d.error()));
  }
  auto st = body(**d);
  // The command's own status is the answer; closing the pipe client cannot change it.
  if (auto* c = dynamic_cast<Closer*>(d->get())) (void)c->Close();
  cancel();
  if (!st) return fail(explainRefusal(st.error()));
  return st;
}

Status App::emit(const json::Json& value, const std::function<Block()>& render) {
  if (jsonMode()) {
    *Out << json::marshalIndent(value, "", "  ") << "\n";
    if (!*Out) return fail("write output: I/O error");
    return torvane::ok();
  }
  print(render());
  return torvane::ok();
}

void App::ok(const std::string& message) {
  if (jsonMode()) {
    json::Json j = json::Json::object();
    j["message"] = message;
    j["ok"] = true;
    *Out << json::marshal(j) << "\n";
    return;
  }
  const Line mark = styled() ? Theme.GoodTxt("✓") : Line("✓");
  print(Block(mark + Line(" " + message)));
}

Line App::hr(int width) const {
  std::string s;
  for (int i = 0; i < width; ++i) s += "─";
  if (!styled()) return Line(s);
  return Style().Foreground(Theme.P.Subtle)(s);
}

Line App::kv(std::string_view label, const Line& value) const {
  Style l = Theme.Label;
  l.Width(9);
  // A label wider than its field widens the row rather than wrapping.
  return l(label) + Line(" ") + value;
}

TimePoint App::timeNow() const { return now ? now() : std::chrono::system_clock::now(); }

void App::print(const Block& b) { *Out << text(b) << "\n"; }

}  // namespace torvane::cli
