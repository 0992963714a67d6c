#include "apps/desktop/app.hpp"

#include <atomic>
#include <cstdio>

#include "apps/desktop/update_relaunch.hpp"
#include "internal/base/text.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/startup/startup.hpp"

namespace torvane::desktop {

namespace {
std::atomic<App*> theApp{nullptr};
}  // namespace

App* processApp() { return theApp.load(); }
void setProcessApp(App* app) { theApp.store(app); }

json::Json toJson(const VersionInfo& v) {
  json::Json j = json::Json::object();
  j["version"] = v.Version;
  j["build_mode"] = v.BuildMode;
  j["display"] = v.Display;
  j["commit"] = v.Commit;
  j["build_date"] = v.BuildDate;
  j["platform"] = v.Platform;
  return j;
}

std::string versionDisplay(const std::string& version, const std::string& buildMode) {
  std::string d = "v" + version;
  if (buildMode == "dev") d += "-DEV";
  return d;
}

FirstRun firstRunDecision(Duration elapsed, const Result<ipc::LoginStatusResult>& login,
                          const Result<ipc::StatusResult>& status) {
  if (!login) return elapsed >= kUnreachableShowAfter ? FirstRun::Show : FirstRun::Continue;
  if (!login->Authorized) return FirstRun::Show;
  if (status && status->AccessDenied) return FirstRun::Show;
  return FirstRun::End;
}

std::string tailLogsText(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (out.size() > kTailLogsLimit) {
      out += "\n...";
      return out;
    }
    out += lines[i];
    if (i + 1 < lines.size()) out += "\n";
  }
  if (out.size() > kTailLogsLimit) out += "\n...";
  return out;
}

App::App(AppOptions opts) : opts_(std::move(opts)) {
  if (!opts_.setLaunchOnStartup) opts_.setLaunchOnStartup = startup::SetEnabled;
  if (!opts_.clock) opts_.clock = &systemClock();
}

App::~App() { shutdown(); }

void App::startup(Shell* s, const Context& shellCtx) {
  {
    MutexLock lock(shellMu_);
    shell_ = s;
    shellCtx_ = shellCtx;
  }
  {
    MutexLock lock(cliMu_);
    (void)openLocked();  // the first call dials again
  }
  if (opts_.startTasks) opts_.startTasks(*this, shellCtx);
  go([this, shellCtx] { updateRelaunch::process().watch(shellCtx, kRelaunchWatchPeriod); });
  go([this] { maybeShowWindowOnFirstRun(); });
}

void App::shutdown() {
  if (auto stop = stopTray.get()) stop();
  {
    MutexLock lock(shellMu_);
    shell_ = nullptr;
  }
  close();
  // The tasks end with the shell's context, which the shell cancels before it calls here.
  tasks_.wait();
}

void App::close() {
  MutexLock lock(cliMu_);
  if (cli_) (void)cli_->Close();
  cli_.reset();
}

void App::go(std::function<void()> fn) { tasks_.go(std::move(fn)); }

Context App::shellContext() const {
  MutexLock lock(shellMu_);
  return shellCtx_ ? *shellCtx_ : Context::background();
}

Shell* App::shell() const {
  MutexLock lock(shellMu_);
  return shell_;
}

Status App::openLocked() {
  if (cli_) return ok();
  auto [ctx, cancel] = withTimeout(Context::background(), kDialTimeout);
  CancelGuard guard(cancel);
  auto c = ipcclient::Dial(ctx, opts_.dial);
  if (!c) return fail(c.error());
  cli_ = std::shared_ptr<ipcclient::Client>(std::move(*c));
  return ok();
}

Error App::explained(const Error& err) const {
  if (auto line = ipcclient::refusalLine(err, opts_.runningAsRoot && opts_.runningAsRoot(), kRefusedRemedy,
                                         kFolderRemedy)) {
    return Error(*line, err);
  }
  if (err.is(platform::ErrIOTimeout) || err.is(ErrDeadlineExceeded) || err.is(ipcclient::ErrClientClosed)) {
    return Error(std::string(kNoAnswerInTime), err);
  }
  return err;
}

Status App::reconnectLocked() {
  cli_.reset();
  return openLocked();
}

Status App::nextLocked(std::shared_ptr<ipcclient::Client>& c) {
  Status st = c && cli_ == c ? reconnectLocked() : openLocked();
  if (!st) return st;
  c = cli_;
  return ok();
}

// ---- bound methods that reach the agent ----

Status App::ApplySettings(const std::string& logLevel, const std::optional<std::vector<std::string>>& pins,
                          std::optional<bool> launchOnStartup, std::optional<bool> autoConnect) {
  ipc::ApplySettingsArgs args;
  args.LogLevel = logLevel;
  args.TLSPins = pins;
  args.LaunchOnStartup = launchOnStartup;
  args.AutoConnect = autoConnect;
  // A save that fails changes nothing: the start-at-logon entry, the user's own, is written
  // only once the agent has taken the rest.
  if (auto st = call(ipc::method::ApplySettings, args); !st) return st;
  // Not given while the organisation decides it: the agent keeps the entry as its policy says.
  if (!launchOnStartup) return ok();
  if (auto st = opts_.setLaunchOnStartup(*launchOnStartup); !st) {
    std::printf("warning: failed to set launch on startup: %s\n", st.error().message().c_str());
    return fail(Error(fmt::format("{}: {}", *launchOnStartup ? kStartAtLogonNotOn : kStartAtLogonNotOff,
                                  st.error().message()),
                      ErrStartAtLogonNotSet));
  }
  return ok();
}

Result<std::string> App::TailLogs(int64_t n) {
  auto lines = call(ipc::method::GetLogs, {n});
  if (!lines) return fail(lines.error());
  return tailLogsText(*lines);
}

// ---- window and version ----

VersionInfo App::GetVersion() const {
  VersionInfo v;
  v.Version = buildinfo::Version;
  v.BuildMode = opts_.buildMode;
  v.Display = versionDisplay(v.Version, v.BuildMode);
  v.Commit = buildinfo::Commit;
  v.BuildDate = buildinfo::BuildDate;
  v.Platform = diag::platformName();
  return v;
}

void App::ShowWindow() {
  Shell* s = shell();
  if (!s) return;
  s->show();
  // Raised above the others once, not kept there.
  s->setAlwaysOnTop(true);
  s->setAlwaysOnTop(false);
}

void App::ShowWindowPath(const std::string& path) {
  ShowWindow();
  Shell* s = shell();
  if (!s || text::trimSpace(path).empty()) return;
  s->runScript(fmt::format("window.location.href = {};", text::quote(path)));
}

void App::HideWindow() {
  if (Shell* s = shell()) s->hide();
}

void App::Quit() {
  if (auto stop = stopTray.get()) stop();
  if (Shell* s = shell()) s->quit();
}

void App::maybeShowWindowOnFirstRun() {
  Clock& clock = *opts_.clock;
  const TimePoint start = clock.now();
  for (;;) {
    const Context ctx = shellContext();
    if (ctx.isDone() || !shell()) return;
    const Duration elapsed = clock.since(start);
    auto login = call(ipc::method::LoginStatus);
    auto status = call(ipc::method::GetStatus);
    switch (firstRunDecision(elapsed, login, status)) {
      case FirstRun::Show:
        ShowWindow();
        return;
      case FirstRun::End:
        return;
      case FirstRun::Continue:
        break;
    }
    if (!clock.sleep(ctx, kFirstRunPass)) return;
  }
}

}  // namespace torvane::desktop
