// Engine operations that the pipe handlers call and that the connection engine and exit-node
// routing will define. Until they do, these keep to the least the handlers need: starts and
// stops go through the Engine seam, waits return at once, and the exit-node helpers touch
// only the fields they name.
#include "internal/config/config.hpp"
#include "internal/daemon/runtime.hpp"
#include "internal/state/state.hpp"

namespace torvane::daemon {

Status Runtime::StopEngine(bool userInitiated) {
  MutexLock transition(engineTransitionMu);
  if (userInitiated) {
    WriterLock lock(mu);
    if (devicePolicy && devicePolicy->DisableDisconnect == "enforce_on") {
      logger->warn("disconnect blocked by device policy (disable_disconnect=enforce_on)");
      return fail(ErrDisconnectBlocked);
    }
    userDisconnected = true;
  }
  stopEngineInternal();
  return ok();
}

void Runtime::RestartEngine() {
  MutexLock transition(engineTransitionMu);
  {
    WriterLock lock(mu);
    userDisconnected = false;
  }
  stopEngineInternal();
  startEngine();
}

bool Runtime::DisconnectBlockedByPolicy() const {
  ReaderLock lock(mu);
  return devicePolicy && devicePolicy->DisableDisconnect == "enforce_on";
}

Status Runtime::WaitForEngineStop(const Context&) {
  logger->debug("engine stop wait: no engine run drains in this build");
  return ok();
}

void Runtime::ResetForLogout() {
  logger->debug("runtime reset for sign-out");
  setAuthOK(false);
}

Status Runtime::ReloadFromActiveState() {
  auto cfg = config::Load(cfgPath);
  if (!cfg) return fail(wrap("load config", cfg.error()));
  auto st = state::LoadState(cfg->StateDir);
  if (!st) return fail(wrap("load state", st.error()));
  logger->debug("runtime reloaded from the active account");
  setAuthOK(!st->AgentID.empty() && !st->AccessToken.empty());
  return ok();
}

Status Runtime::ReapplyExitConfig() {
  {
    ReaderLock lock(mu);
    if (!engineRunning || !wgMgr) return fail("engine not running");
    if (!lastAPIConfig) return fail("no config cached");
  }
  logger->info("reapplying exit config after user change");
  return ok();
}

std::string Runtime::AutoPickExitNodeID() {
  logger->debug("exit candidates are not ranked in this build");
  return "";
}

void Runtime::startEngine() { engine->StartEngine(); }

void Runtime::stopEngineInternal() { engine->stopEngineInternal(); }

void Runtime::setExitNodeStatus(const std::string& s) {
  WriterLock lock(mu);
  status.ExitNodeStatus = s;
}

std::shared_ptr<const api::ConfigResponse> Runtime::lastConfigResponse() const {
  ReaderLock lock(mu);
  return lastAPIConfig;
}

void Runtime::clearExitSwitchNotice() {
  WriterLock lock(mu);
  exitFailover.notice.clear();
  exitFailover.noticeAt = 0;
  exitFailover.pinnedNotice = false;
}

void settleExitDisable(const std::function<void(const std::string&)>& setStatus, const std::function<bool()>& probe,
                       Clock& clock) {
  for (int i = 0; i < 2; i++) {
    if (probe()) break;
    (void)clock.sleep(Context::background(), std::chrono::milliseconds(500));
  }
  setStatus("disabled");
}

bool defaultExitProbe() { return false; }

}  // namespace torvane::daemon
