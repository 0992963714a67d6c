#include <filesystem>

#include "internal/base/context.hpp"
#include "internal/platform/eventlog.hpp"
#include "internal/service/service.hpp"

namespace torvane::service {

namespace scm = platform::scm;

Status Install(const std::string& exePath) {
  auto m = connectHook();
  if (!m) return fail(m.error());
  std::string path = exePath;
  if (path.empty()) {
    auto self = executablePathHook();
    if (!self) return fail(wrap("resolve executable", self.error()));
    path = *self;
  }
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return failf("resolve executable: {}", ec.message());
  path = absolute.string();

  if ((*m)->openService(kServiceName)) return failf("service {} already exists", kServiceName);

  scm::Config c;
  c.serviceType = scm::ServiceWin32OwnProcess;
  c.startType = scm::StartAutomatic;
  c.delayedAutoStart = true;
  c.errorControl = scm::ErrorNormal;
  c.binaryPathName = path;
  c.serviceStartName = "LocalSystem";
  c.displayName = kDisplayName;
  c.description = kDescription;
  // The service's own teardown wait, and time to end the process after it.
  c.stopTimeout = kTeardownWait + kStopMargin;
  auto s = (*m)->createService(kServiceName, c);
  if (!s) return fail(wrap("create service", s.error()));

  using Action = scm::RecoveryAction;
  const std::vector<Action> actions{{Action::Type::Restart, std::chrono::seconds(5)},
                                    {Action::Type::Restart, std::chrono::seconds(15)},
                                    {Action::Type::Restart, std::chrono::seconds(30)}};
  if (auto st = (*s)->setRecoveryActions(actions, 86400); !st) return fail(wrap("set recovery actions", st.error()));
  if (auto st = (*s)->setRecoveryActionsOnNonCrashFailures(true); !st) {
    return fail(wrap("set non-crash recovery actions", st.error()));
  }
  // A source left by an earlier installation is fine as it is.
  (void)platform::installEventSource(kServiceName, kEventMessageFile,
                                     platform::EventTypeError | platform::EventTypeWarning |
                                         platform::EventTypeInformation);
  return ok();
}

Status Remove() {
  auto m = connectHook();
  if (!m) return fail(m.error());
  auto s = (*m)->openService(kServiceName);
  if (!s) return fail(wrap("open service", s.error()));
  if (auto st = (*s)->remove(); !st) return fail(wrap("delete service", st.error()));
  // A source left behind is harmless and the service itself is gone.
  (void)platform::removeEventSource(kServiceName);
  return ok();
}

Status Start() {
  auto m = connectHook();
  if (!m) return fail(m.error());
  auto s = (*m)->openService(kServiceName);
  if (!s) return fail(s.error());
  return (*s)->start({});
}

Status Stop(Clock& clock) {
  auto m = connectHook();
  if (!m) return fail(m.error());
  auto s = (*m)->openService(kServiceName);
  if (!s) return fail(s.error());
  auto sent = (*s)->control(scm::Cmd::Stop);
  if (!sent) return fail(sent.error());
  const TimePoint deadline = clock.now() + kStopWait;
  auto bg = Context::background();
  while (clock.now() < deadline) {
    // A background context never cancels, so the sleep cannot fail.
    (void)clock.sleep(bg, kStopPoll);
    auto q = (*s)->query();
    if (q && q->state == scm::State::Stopped) return ok();
  }
  return fail(ErrStopTimeout);
}

}  // namespace torvane::service
