// Runs kelvoctl command lines in-process against a FakeDaemon, capturing the streams.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/cli/app.hpp"
#include "internal/cli/daemon_fake.hpp"

namespace torvane::cli {

struct RunResult {
  std::string out;
  std::string err;
  int code = -1;
  int dials = 0;
};

// 2026-03-01T12:00:00Z: the tests' now.
// The second line of "cannot reach the Torvane agent": how this system's administrator
// starts the agent.
#ifdef _WIN32
inline constexpr std::string_view kAgentStartHint =
    "Is the agent running? Try, as Administrator: Start-Service TorvaneAgent\n";
#else
inline constexpr std::string_view kAgentStartHint = "Is the agent running? Try, as root: wardend -start\n";
#endif

inline TimePoint testNow() { return text::parseRFC3339("2026-03-01T12:00:00Z").value(); }

struct Harness {
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  bool tty = false;
  int width = 0;  // the terminal's columns; 0: none
  std::map<std::string, std::string> env;
  std::string stdinText;
  bool noStdin = false;
  std::optional<Error> dialError;
  std::function<Status(const std::string&)> openURL = [](const std::string&) { return Status{}; };
  SelectPrompt select;
  Context ctx = Context::background();
  std::function<TimePoint()> now = testNow;
  Clock* clock = nullptr;  // none: the system clock

  // When set, standard output goes through it instead of a string stream.
  std::streambuf* outBuf = nullptr;

  RunResult run(std::vector<std::string> args) {
    RunResult r;
    std::ostringstream captured, err;
    std::ostream through(outBuf);
    std::ostream& out = outBuf ? through : captured;
    std::istringstream in(stdinText);
    App app;
    app.Out = &out;
    app.Err = &err;
    app.In = noStdin ? nullptr : &in;
    app.IsTTY = tty;
    app.columns = width;
    app.now = now;
    if (clock != nullptr) app.clock = clock;
    app.getenv = [this](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    app.Dial = [this, &r](const Context&) -> Result<std::shared_ptr<Daemon>> {
      ++r.dials;
      if (dialError) return std::unexpected<Error>(*dialError);
      return std::shared_ptr<Daemon>(daemon);
    };
    app.openURL = openURL;
    app.select = select;
    r.code = app.Execute(ctx, std::move(args));
    r.out = captured.str();
    r.err = err.str();
    return r;
  }
};

}  // namespace torvane::cli
