// The desktop program's one object: everything the pages, the tray and the notification
// watcher need from the agent goes through it, over a single pipe client that is opened on
// first use and replaced when a call fails. It holds no state of the agent's own.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "apps/desktop/shell.hpp"
#include "internal/base/clock.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/func_slot.hpp"
#include "internal/base/json.hpp"
#include "internal/base/mutex.hpp"
#include "internal/base/task.hpp"
#include "internal/diag/diag.hpp"
#include "internal/ipc/methods.hpp"
#include "internal/ipc/types.hpp"
#include "internal/ipcclient/client.hpp"
#include "internal/platform/terminal.hpp"

namespace torvane::desktop {

// Time-outs of the requests that are not one pipe method (each method has its own in the
// pipe's table).
inline constexpr Duration kCollectTimeout = std::chrono::seconds(30);
inline constexpr Duration kDialTimeout = std::chrono::seconds(5);

// What a user the agent turns away can do, after the line saying whom it admits.
inline constexpr std::string_view kRefusedRemedy =
    "ask an administrator to add your account to that group, then sign in to this computer again";
// What a user whom a folder on the socket's way keeps out can do, after the failure that
// names the folder: the agent never saw them, so its access list has nothing to do with it.
inline constexpr std::string_view kFolderRemedy =
    "the agent itself was not asked; ask the folder's owner to let your account through it";

// A call the agent did not answer within its time, whatever became of the connection it
// waited on (the client gives up on it, and callers queued behind it find it closed).
inline constexpr std::string_view kNoAnswerInTime = "the Torvane service did not answer in time";

// A save the agent took, of which this computer's start at logon (the user's own entry,
// written once the agent has accepted) could not follow: the settings stand, and the user
// must hear that Torvane starts at logon otherwise than the page shows. The settings page
// knows the texts by their start.
inline const Error ErrStartAtLogonNotSet{"settings saved, but start at logon not changed"};
inline constexpr std::string_view kStartAtLogonNotOn = "settings saved, but Torvane will not start at logon";
inline constexpr std::string_view kStartAtLogonNotOff = "settings saved, but Torvane will still start at logon";

// TailLogs stops adding lines once the text is longer than this.
inline constexpr size_t kTailLogsLimit = 8000;

// The first-run check: how long an unreachable agent may stay silent before the window shows,
// and the pause between passes.
inline constexpr Duration kUnreachableShowAfter = std::chrono::seconds(10);
inline constexpr Duration kFirstRunPass = std::chrono::milliseconds(500);

struct VersionInfo {
  std::string Version;
  std::string BuildMode;
  std::string Display;
  std::string Commit;
  std::string BuildDate;
  std::string Platform;
};
json::Json toJson(const VersionInfo& v);
// "v" + version, with "-DEV" for a development build.
std::string versionDisplay(const std::string& version, const std::string& buildMode);

enum class FirstRun { Show, End, Continue };
// One pass of the first-run check: the user must sign in, is denied access, or the agent
// has stayed unreachable for long enough.
FirstRun firstRunDecision(Duration elapsed, const Result<ipc::LoginStatusResult>& login,
                          const Result<ipc::StatusResult>& status);

// Joins log lines for a page: at most a little over kTailLogsLimit bytes, then "\n...".
std::string tailLogsText(const std::vector<std::string>& lines);

class App;

struct AppOptions {
  // Where and whom the client dials; the default is the agent's own pipe.
  ipcclient::DialOptions dial;
  Clock* clock = &systemClock();
  // The user's start-at-logon value, written before "ApplySettings" is sent.
  std::function<Status(bool)> setLaunchOnStartup;
  std::string buildMode = "dev";
  // Tasks of other parts that live as long as the shell (the notification watcher), started
  // by the start-up hook with the shell's context; each goes through go().
  std::function<void(App&, const Context&)> startTasks;
  // Whether the program runs as root, whom the agent never turns away.
  std::function<bool()> runningAsRoot = platform::runningAsRoot;
};

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's start-up hook: remembers the window, opens the client (a failure is left
  // to the first call) and starts the relaunch watcher and the first-run check. Tasks of
  // other parts (the notification watcher) are started with go().
  void startup(Shell* shell, const Context& shellCtx);
  // The shell's shutdown hook and the entry's last step: stops the tray, forgets the window,
  // closes the client and waits for the tasks started here.
  void shutdown();
  // Closes the client; the next call dials again.
  void close();
  // Starts a tracked task that ends with the shell's context (joined by shutdown()).
  void go(std::function<void()> fn);
  // The shell's context; background before start-up.
  Context shellContext() const;
  // Between the start-up and shutdown hooks.
  bool hasWindow() const { return shell() != nullptr; }

  // Called by Quit and at shutdown; the tray sets it.
  FuncSlot<void()> stopTray;

  // ---- bound methods that reach the agent ----
  // An empty level and an absent switch leave the agent's value as it is; an absent launch
  // on startup also leaves this computer's start at logon.
  Status ApplySettings(const std::string& logLevel, const std::optional<std::vector<std::string>>& pins,
                       std::optional<bool> launchOnStartup, std::optional<bool> autoConnect);
  // One method of the pipe's table within its time-out, under ipcCall's retry rule; the
  // pages reach the table's bound methods through it.
  template <class M>
  typename M::Reply call(const M& method, const typename M::Args& args = {}) {
    return ipcCall(method.spec.timeout,
                   [&](const Context& ctx, ipcclient::Client& c) { return c.call(ctx, method, args); });
  }
  Result<std::string> TailLogs(int64_t n);

  // ---- window and version ----
  VersionInfo GetVersion() const;
  void ShowWindow();
  void ShowWindowPath(const std::string& path);
  void HideWindow();
  void Quit();

  // ---- diagnostics (diagnostics.cpp) ----
  Result<std::string> ExportDiagnostics();
  Status CopyDiagnostics();
  Status CopyText(const std::string& text);
  Status OpenLogsFolder();
  Result<diag::Collected> collectBundle(int64_t n);

  // open, time-out, and on any failure one reconnect and one retry; the second answer is
  // final. A connection the agent turned away fails with the line saying who may connect.
  // Each caller's failure is its own: a request that another caller's broken exchange kept
  // from going out goes out on the new client, and no caller closes a client another may be
  // using. op: (const Context&, ipcclient::Client&) -> Result<T>.
  template <class Op>
  auto ipcCall(Duration timeout, Op&& op) -> std::invoke_result_t<Op&, const Context&, ipcclient::Client&>;

  // The first-run check, one pass every kFirstRunPass until it decided.
  void maybeShowWindowOnFirstRun();

 private:
  class CollectionReads;
  // Runs op on c; when c was found closed before op's request went out, moves c to the
  // current client (replacing it when it is still c) and runs op again, until ctx ends.
  template <class Op>
  std::invoke_result_t<Op&, const Context&, ipcclient::Client&> exchange(
      const Context& ctx, std::shared_ptr<ipcclient::Client>& c, Op& op) EXCLUDES(cliMu_);
  Status openLocked() REQUIRES(cliMu_);
  // Forgets the current client and dials a new one. The old one is not closed: another
  // caller's request may be on it. One whose exchange broke off closed itself; a sound one
  // closes when its last caller lets it go.
  Status reconnectLocked() REQUIRES(cliMu_);
  // Sets c to the client a call goes on next: after a failure on c, c's replacement when c
  // is still the client (one dial however many callers failed on it), else the client
  // another caller put in its place; with c empty, the client (dialled when there is none).
  Status nextLocked(std::shared_ptr<ipcclient::Client>& c) REQUIRES(cliMu_);
  Shell* shell() const EXCLUDES(shellMu_);
  // A failed call's error as the pages show it: the broken connection of a refusal says
  // nothing to the user, whom the agent admits does; nor does the connection given up on
  // after a time-out, that the agent did not answer in time does.
  Error explained(const Error& err) const;

  AppOptions opts_;
  Mutex cliMu_;
  std::shared_ptr<ipcclient::Client> cli_ GUARDED_BY(cliMu_);
  mutable Mutex shellMu_;
  Shell* shell_ GUARDED_BY(shellMu_) = nullptr;
  std::optional<Context> shellCtx_ GUARDED_BY(shellMu_);
  TaskGroup tasks_;
};

// The process's App, for the relaunch watcher's quit and the tray; null before the entry
// made it and after it ended.
App* processApp();
void setProcessApp(App* app);

template <class Op>
auto App::ipcCall(Duration timeout, Op&& op) -> std::invoke_result_t<Op&, const Context&, ipcclient::Client&> {
  std::shared_ptr<ipcclient::Client> c;
  {
    MutexLock lock(cliMu_);
    if (auto st = nextLocked(c); !st) return fail(explained(st.error()));
  }
  auto [first, cancelFirst] = withTimeout(Context::background(), timeout, *opts_.clock);
  // Released only after the second attempt, like the request it belongs to.
  CancelGuard firstGuard(cancelFirst);
  auto r = exchange(first, c, op);
  if (r) return r;
  {
    MutexLock lock(cliMu_);
    if (auto st = nextLocked(c); !st) {
      return fail(explained(Error(
          fmt::format("reconnect failed: {} (original: {})", st.error().message(), r.error().message()), st.error())));
    }
  }
  auto [second, cancelSecond] = withTimeout(Context::background(), timeout, *opts_.clock);
  CancelGuard secondGuard(cancelSecond);
  auto again = exchange(second, c, op);
  if (!again) return fail(explained(again.error()));
  return again;
}

template <class Op>
std::invoke_result_t<Op&, const Context&, ipcclient::Client&> App::exchange(
    const Context& ctx, std::shared_ptr<ipcclient::Client>& c, Op& op) {
  for (;;) {
    auto r = op(ctx, *c);
    if (r || !r.error().is(ipcclient::ErrClientClosed)) return r;
    // Another caller's exchange broke c off before this request went out: nothing of this
    // call's own failed, so the request goes out on the client in use now, in its own time.
    if (auto st = ctx.check(); !st) return fail(st.error());
    MutexLock lock(cliMu_);
    if (auto st = nextLocked(c); !st) return fail(st.error());
  }
}

}  // namespace torvane::desktop
