#include "internal/cli/main.hpp"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "internal/cli/app.hpp"
#include "internal/cli/prompt.hpp"
#include "internal/cli/uninstall.hpp"
#include "internal/platform/consolesignal.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::cli {

int Main(const std::vector<std::string>& args) {
  // The uninstaller is its own program behind the first word: no global flags, no agent.
  // An interrupt ends it the ordinary way, so that dpkg is never cut short by our own
  // context while it removes a package.
  if (!args.empty() && args.front() == "uninstall") {
    UninstallEnv env = systemUninstallEnv();
    return runUninstall(Context::background(), std::vector<std::string>(args.begin() + 1, args.end()), env);
  }
  // Ctrl-C cancels the command's context instead of ending the process, so that every
  // command leaves by its own path (the terminal restored, the connection closed).
  auto [ctx, cancel] = withCancel(Context::background());
  Chan<platform::ConsoleSignal> signals(4);
  auto sub = platform::notifyConsoleSignals(signals);
  std::jthread watcher;
  if (sub) {
    watcher = std::jthread([signals, cancel = cancel] {
      while (signals.recv().has_value()) cancel();
    });
  }

  App app;
  app.Out = &std::cout;
  app.Err = &std::cerr;
  app.In = &std::cin;
  app.Dial = realDialer;
  app.now = [] { return std::chrono::system_clock::now(); };
  app.outConsole = platform::standardOutput();
  app.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  app.select = [&app](const std::string& title, const std::vector<SelectOption>& options, const Theme& theme) {
    return runSelect(platform::standardInput(), *app.Out, app.renderer, title, options, theme);
  };
  const int code = app.Execute(ctx, args);
  std::cout.flush();
  sub = fail("done");  // ends the subscription before the watcher is told to stop
  signals.close();
  cancel();
  return code;
}

}  // namespace torvane::cli
