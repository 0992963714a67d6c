// The service control manager of Windows itself: registrations through the SCM's database,
// and the run loop over StartServiceCtrlDispatcherW, whose control handler hands each request
// to the service's Handler and whose status reports go to SetServiceStatus.
#include "internal/base/win32_windows.hpp"

#include <tlhelp32.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.hpp"
#include "internal/base/text.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/scm.hpp"

namespace torvane::platform::scm {
namespace {

// How long the manager should wait between two pending reports before it deems the service
// hung: the start builds nothing slow before "running", the stop waits up to 30 s for the
// daemon's teardown.
constexpr DWORD kStartWaitHintMs = 10'000;
constexpr DWORD kStopWaitHintMs = 35'000;
// Enough entries for any process list; the walk stops there rather than trusting the list's end.
constexpr int kMaxProcessEntries = 1 << 16;

class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&&) = delete;
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_ = nullptr;
};

// The sentinel for the codes callers branch on, the system's own text otherwise.
Error scmError(std::string_view what, DWORD code) {
  switch (code) {
    case ERROR_SERVICE_EXISTS:
      return ErrServiceExists;
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ErrServiceDoesNotExist;
    case ERROR_SERVICE_ALREADY_RUNNING:
      return ErrServiceAlreadyRunning;
    case ERROR_SERVICE_NOT_ACTIVE:
      return ErrServiceNotActive;
    case ERROR_INVALID_SERVICE_CONTROL:
      return ErrInvalidServiceControl;
    default:
      return win32::systemError(what, code);
  }
}

// The manager reads an unquoted image path with spaces as a program name followed by
// arguments, and would run C:\Program.exe for C:\Program Files\...; quote such a path.
std::wstring imagePathOf(const std::string& path) {
  std::wstring w = win32::widen(path);
  if (w.find_first_of(L" \t") == std::wstring::npos || (w.size() >= 2 && w.front() == L'"')) return w;
  return L"\"" + w + L"\"";
}

std::string unquoted(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

ServiceStatus statusOf(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.state = static_cast<State>(s.dwCurrentState);
  out.accepts = s.dwControlsAccepted;
  out.exitCode = s.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? s.dwServiceSpecificExitCode : s.dwWin32ExitCode;
  out.processId = s.dwProcessId;
  return out;
}

// QueryServiceConfig2W fills a buffer whose size it reports first.
Result<std::vector<unsigned char>> queryConfig2(SC_HANDLE h, DWORD level) {
  DWORD need = 0;
  ::QueryServiceConfig2W(h, level, nullptr, 0, &need);
  const DWORD err = ::GetLastError();
  if (need == 0) return fail(scmError("query service configuration", err));
  std::vector<unsigned char> buf(need);
  if (!::QueryServiceConfig2W(h, level, buf.data(), need, &need)) {
    return fail(scmError("query service configuration", ::GetLastError()));
  }
  return buf;
}

class SystemService final : public Service {
 public:
  explicit SystemService(ScHandle h) : h_(std::move(h)) {}

  Status setRecoveryActions(const std::vector<RecoveryAction>& actions, uint32_t resetPeriodSeconds) override {
    std::vector<SC_ACTION> sc;
    sc.reserve(actions.size());
    for (const auto& a : actions) {
      sc.push_back({static_cast<SC_ACTION_TYPE>(a.type),
                    static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(a.delay).count())});
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = resetPeriodSeconds;
    fa.cActions = static_cast<DWORD>(sc.size());
    fa.lpsaActions = sc.data();
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return fail(scmError("set failure actions", ::GetLastError()));
    }
    return ok();
  }

  Status setRecoveryActionsOnNonCrashFailures(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{on ? TRUE : FALSE};
    if (!::ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return fail(scmError("set failure actions flag", ::GetLastError()));
    }
    return ok();
  }

  Status remove() override {
    if (!::DeleteService(h_.get())) return fail(scmError("delete service", ::GetLastError()));
    return ok();
  }

  Status start(const std::vector<std::string>& args) override {
    std::vector<std::wstring> wide;
    wide.reserve(args.size());
    for (const auto& a : args) wide.push_back(win32::widen(a));
    std::vector<const wchar_t*> argv;
    for (const auto& w : wide) argv.push_back(w.c_str());
    if (!::StartServiceW(h_.get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
      return fail(scmError("start service", ::GetLastError()));
    }
    return ok();
  }

  Result<ServiceStatus> control(Cmd cmd) override {
    SERVICE_STATUS s{};
    if (!::ControlService(h_.get(), static_cast<DWORD>(cmd), &s)) {
      return fail(scmError("control service", ::GetLastError()));
    }
    SERVICE_STATUS_PROCESS p{};
    p.dwCurrentState = s.dwCurrentState;
    p.dwControlsAccepted = s.dwControlsAccepted;
    p.dwWin32ExitCode = s.dwWin32ExitCode;
    p.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
    auto out = statusOf(p);
    out.processId = 0;
    return out;
  }

  Result<ServiceStatus> query() override {
    SERVICE_STATUS_PROCESS p{};
    DWORD need = 0;
    if (!::QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &need)) {
      return fail(scmError("query service status", ::GetLastError()));
    }
    auto out = statusOf(p);
    if (out.state == State::Stopped) out.processId = 0;
    return out;
  }

  Result<Registration> registration() override {
    DWORD need = 0;
    ::QueryServiceConfigW(h_.get(), nullptr, 0, &need);
    if (need == 0) return fail(scmError("query service configuration", ::GetLastError()));
    std::vector<unsigned char> buf(need);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(h_.get(), qc, need, &need)) {
      return fail(scmError("query service configuration", ::GetLastError()));
    }
    auto str = [](const wchar_t* w) { return w == nullptr ? std::string() : win32::narrow(w); };
    Registration r;
    r.config.serviceType = qc->dwServiceType;
    r.config.startType = qc->dwStartType;
    r.config.errorControl = qc->dwErrorControl;
    r.config.binaryPathName = unquoted(str(qc->lpBinaryPathName));
    r.config.serviceStartName = str(qc->lpServiceStartName);
    r.config.displayName = str(qc->lpDisplayName);
    // The parts below are optional to a registration: one the manager cannot read is left
    // at its zero value rather than failing the whole record.
    if (auto d = queryConfig2(h_.get(), SERVICE_CONFIG_DESCRIPTION)) {
      r.config.description = str(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d->data())->lpDescription);
    }
    if (auto d = queryConfig2(h_.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO)) {
      r.config.delayedAutoStart = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(d->data())->fDelayedAutostart != FALSE;
    }
    if (auto d = queryConfig2(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS)) {
      const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(d->data());
      r.resetPeriodSeconds = fa->dwResetPeriod;
      for (DWORD i = 0; i < fa->cActions && fa->lpsaActions != nullptr; ++i) {
        r.recoveryActions.push_back({static_cast<RecoveryAction::Type>(fa->lpsaActions[i].Type),
                                     std::chrono::milliseconds(fa->lpsaActions[i].Delay)});
      }
    }
    if (auto d = queryConfig2(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)) {
      r.recoveryOnNonCrashFailures =
          reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(d->data())->fFailureActionsOnNonCrashFailures != FALSE;
    }
    return r;
  }

 private:
  ScHandle h_;
};

class SystemManager final : public Manager {
 public:
  explicit SystemManager(ScHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<Service>> openService(std::string_view name) override {
    ScHandle s(::OpenServiceW(h_.get(), win32::widen(name).c_str(), SERVICE_ALL_ACCESS));
    if (!s.valid()) return fail(scmError(fmt::format("open service {}", name), ::GetLastError()));
    return std::unique_ptr<Service>(new SystemService(std::move(s)));
  }

  Result<std::unique_ptr<Service>> createService(std::string_view name, const Config& c) override {
    const std::wstring wname = win32::widen(name);
    const std::wstring display = win32::widen(c.displayName);
    const std::wstring image = imagePathOf(c.binaryPathName);
    const std::wstring account = win32::widen(c.serviceStartName);
    ScHandle s(::CreateServiceW(h_.get(), wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS, c.serviceType,
                                c.startType, c.errorControl, image.c_str(), nullptr, nullptr, nullptr,
                                account.empty() ? nullptr : account.c_str(), nullptr));
    if (!s.valid()) return fail(scmError(fmt::format("create service {}", name), ::GetLastError()));
    Status st = ok();
    if (!c.description.empty()) {
      std::wstring text = win32::widen(c.description);
      SERVICE_DESCRIPTIONW d{text.data()};
      if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
        st = fail(scmError("set service description", ::GetLastError()));
      }
    }
    if (st && c.delayedAutoStart) {
      SERVICE_DELAYED_AUTO_START_INFO d{TRUE};
      if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &d)) {
        st = fail(scmError("set delayed start", ::GetLastError()));
      }
    }
    if (!st) {
      // A half-made registration would block the next install with "already exists".
      (void)::DeleteService(s.get());
      return fail(st.error());
    }
    return std::unique_ptr<Service>(new SystemService(std::move(s)));
  }

 private:
  ScHandle h_;
};

// ---- the service host ----

// What one run of the service host shares between runService, ServiceMain (on the
// manager's thread) and the control handler (on the dispatcher's thread). A process hosts
// one service, so there is one of these at a time.
struct Host {
  std::wstring name;
  Handler* handler = nullptr;
  Mutex mu;
  SERVICE_STATUS_HANDLE statusHandle GUARDED_BY(mu) = nullptr;
  DWORD checkPoint GUARDED_BY(mu) = 0;
  std::shared_ptr<Dispatcher> dispatcher GUARDED_BY(mu);
  Status result GUARDED_BY(mu) = ok();
};

Mutex hostMu;
Host* currentHost GUARDED_BY(hostMu) = nullptr;

Host* host() {
  MutexLock lock(hostMu);
  return currentHost;
}

void report(Host& h, const ServiceStatus& s, bool specific) {
  MutexLock lock(h.mu);
  if (h.statusHandle == nullptr) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  if (specific) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = s.exitCode;
  } else {
    st.dwWin32ExitCode = s.exitCode;
  }
  // The manager tells progress from a hung start or stop by the check point growing.
  const bool pending = s.state == State::StartPending || s.state == State::StopPending;
  h.checkPoint = pending ? h.checkPoint + 1 : 0;
  st.dwCheckPoint = h.checkPoint;
  st.dwWaitHint = s.state == State::StartPending ? kStartWaitHintMs : s.state == State::StopPending ? kStopWaitHintMs : 0;
  (void)::SetServiceStatus(h.statusHandle, &st);
}

std::optional<ChangeRequest> requestOf(DWORD control, DWORD eventType, void* eventData) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return ChangeRequest{Cmd::Stop, 0, 0, {}};
    case SERVICE_CONTROL_SHUTDOWN:
      return ChangeRequest{Cmd::Shutdown, 0, 0, {}};
    case SERVICE_CONTROL_INTERROGATE:
      return ChangeRequest{Cmd::Interrogate, 0, 0, {}};
    case SERVICE_CONTROL_SESSIONCHANGE: {
      const auto* n = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
      return ChangeRequest{Cmd::SessionChange, eventType, n != nullptr ? n->dwSessionId : 0, {}};
    }
    default:
      return std::nullopt;
  }
}

// Runs on the dispatcher's thread. It waits until Execute takes the request, as the
// service's own request loop is the one place that decides what a control does.
DWORD WINAPI controlHandler(DWORD control, DWORD eventType, void* eventData, void* context) {
  auto* h = static_cast<Host*>(context);
  auto request = requestOf(control, eventType, eventData);
  if (!request) return ERROR_CALL_NOT_IMPLEMENTED;
  std::shared_ptr<Dispatcher> d;
  {
    MutexLock lock(h->mu);
    d = h->dispatcher;
  }
  if (!d) return ERROR_SERVICE_NOT_ACTIVE;
  if (!d->send(*request)) return ERROR_SERVICE_NOT_ACTIVE;
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Host* h = host();
  if (h == nullptr) return;
  SERVICE_STATUS_HANDLE sh = ::RegisterServiceCtrlHandlerExW(h->name.c_str(), controlHandler, h);
  if (sh == nullptr) {
    MutexLock lock(h->mu);
    h->result = fail(win32::systemError("register service control handler", ::GetLastError()));
    return;
  }
  // The first argument is the service's name; the rest are the start arguments.
  std::vector<std::string> args;
  for (DWORD i = 1; i < argc && argv != nullptr; ++i) args.push_back(win32::narrow(argv[i]));

  // The final "stopped" goes out below, with the flag Execute returned; a stopped report
  // before that would let the manager end the process under a still-running teardown.
  auto d = std::make_shared<Dispatcher>([h](const ServiceStatus& s) {
    if (s.state != State::Stopped) report(*h, s, false);
  });
  {
    MutexLock lock(h->mu);
    h->statusHandle = sh;
    h->dispatcher = d;
  }
  d->start(*h->handler, std::move(args));
  auto [specific, code] = d->wait();
  {
    MutexLock lock(h->mu);
    h->dispatcher.reset();
  }
  report(*h, ServiceStatus{State::Stopped, 0, code}, specific);
}

// The session id of a process, or nullopt when Windows will not say.
std::optional<DWORD> sessionOf(DWORD pid) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

std::optional<DWORD> parentProcessId() {
  win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  BOOL more = ::Process32FirstW(snap.get(), &e);
  for (int i = 0; more && i < kMaxProcessEntries; ++i) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
    more = ::Process32NextW(snap.get(), &e);
  }
  return std::nullopt;
}

std::optional<std::wstring> imageOf(DWORD pid) {
  win32::Handle p(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p.valid()) return std::nullopt;
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  if (!::QueryFullProcessImageNameW(p.get(), 0, path, &size)) return std::nullopt;
  return std::wstring(path, size);
}

// Paths on Windows compare without regard to case.
bool sameFile(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

Result<std::unique_ptr<Manager>> connect() {
  ScHandle h(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!h.valid()) return fail(win32::systemError("connect to service manager", ::GetLastError()));
  return std::unique_ptr<Manager>(new SystemManager(std::move(h)));
}

// A service runs in session 0, the services' own, and the service manager (services.exe in
// the system folder) started it; an interactive program meets neither, an elevated console
// in session 0 (over remote tools) only the first. What Windows says is declared to the rest
// of the process (the logger asks runningAsService); a declaration made before, by a host
// that knows better, stands.
Result<bool> isService() {
  auto session = sessionOf(::GetCurrentProcessId());
  if (!session) return fail(win32::systemError("process session", ::GetLastError()));
  if (*session != 0) return runningAsService();
  auto parent = parentProcessId();
  std::optional<std::wstring> image;
  if (parent) image = imageOf(*parent);
  const std::wstring services = win32::widen(systemRoot()) + L"\\System32\\services.exe";
  if (!image || !sameFile(*image, services)) return runningAsService();
  setRunningAsService(true);
  return true;
}

Status runService(std::string_view name, Handler& handler) {
  Host h;
  h.name = win32::widen(name);
  h.handler = &handler;
  {
    MutexLock lock(hostMu);
    if (currentHost != nullptr) return fail(Error("a service already runs in this process"));
    currentHost = &h;
  }
  std::wstring tableName = h.name;
  SERVICE_TABLE_ENTRYW table[] = {{tableName.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once every service of the table has reported "stopped".
  const BOOL ran = ::StartServiceCtrlDispatcherW(table);
  const DWORD err = ran ? ERROR_SUCCESS : ::GetLastError();
  {
    MutexLock lock(hostMu);
    currentHost = nullptr;
  }
  if (!ran) return fail(win32::systemError("start service control dispatcher", err));
  MutexLock lock(h.mu);
  return h.result;
}

}  // namespace torvane::platform::scm
