#include <windows.h>

#include <optional>

#include "internal/base/mutex.hpp"
#include "internal/platform/consolesignal.hpp"

// The console's control events: Ctrl-C and Ctrl-Break are the interrupt (as Go's
// os.Interrupt has them), closing the console window, logging off and shutting down are the
// termination request. The system calls the handler on a thread of its own.
namespace torvane::platform {
namespace {

Mutex g_mu;
std::optional<Chan<ConsoleSignal>> g_out GUARDED_BY(g_mu);

std::optional<ConsoleSignal> signalOf(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: return ConsoleSignal::Interrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: return ConsoleSignal::Terminate;
    default: return std::nullopt;
  }
}

BOOL WINAPI onControl(DWORD event) {
  auto sig = signalOf(event);
  if (!sig) return FALSE;
  std::optional<Chan<ConsoleSignal>> out;
  {
    MutexLock lock(g_mu);
    out = g_out;
  }
  if (!out) return FALSE;  // a late event after the subscription ended: the default handling
  out->trySend(*sig);
  return TRUE;
}

class WindowsConsoleSignals final : public ConsoleSignals {
 public:
  ~WindowsConsoleSignals() override {
    ::SetConsoleCtrlHandler(onControl, FALSE);
    MutexLock lock(g_mu);
    g_out.reset();
  }
};

}  // namespace

Result<std::unique_ptr<ConsoleSignals>> notifyConsoleSignals(Chan<ConsoleSignal> out) {
  {
    MutexLock lock(g_mu);
    if (g_out) return fail(Error("console signals: already subscribed"));
    g_out = out;
  }
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
    const DWORD err = ::GetLastError();
    MutexLock lock(g_mu);
    g_out.reset();
    return fail(Error(fmt::format("console signals: SetConsoleCtrlHandler failed (error {})", err)));
  }
  return std::unique_ptr<ConsoleSignals>(new WindowsConsoleSignals());
}

}  // namespace torvane::platform
