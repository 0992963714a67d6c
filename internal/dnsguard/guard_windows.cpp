// The guard on Windows: Windows Firewall rules in one group, made and removed through
// PowerShell's firewall cmdlets. PowerShell is run by its path below the system folder, with
// arguments only, so neither PATH nor a shell picks the program.
#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/dnsguard/guard.hpp"
#include "internal/platform/paths.hpp"
#include "internal/platform/programnames.hpp"

namespace torvane::dnsguard {

namespace {

Status runCommand(const command& c) {
  if (c.Name != kPowerShell) return failf("{}: not a program the DNS guard runs", c.Name);
  // Wine's powershell.exe is a stub that exits 0 having done nothing: taking that for success
  // would report rules that do not exist.
  if (win32::runningUnderWine()) {
    return failf("{}: Wine's PowerShell is a stub that changes no firewall rule; the DNS-leak guard needs Windows",
                 c.Name);
  }
  const std::string program =
      files::joinPath(platform::systemRoot(), platform::systemProgramPath(platform::SystemProgram::powershell));
  auto [ctx, cancel] = withTimeout(Context::background(), kCommandTimeout);
  CancelGuard stop(cancel);
  process::Options opts;
  opts.stdinData = c.Stdin;
  auto out = process::run(ctx, program, c.Args, opts);
  if (!out) return fail(out.error());
  if (out->success()) return ok();
  const Error cause = process::exitError(*out);
  return fail(Error(fmt::format("{}: {}", cause.message(), text::trimSpace(out->out)), cause));
}

Result<rulePlan> livePlan(const std::vector<std::string>& tunnels) {
  auto ifaces = liveInterfaceInfo();
  if (!ifaces) return fail(ifaces.error());
  return windowsRulePlan(*ifaces, tunnels);
}

}  // namespace

std::shared_ptr<Guard> New() {
  auto g = std::make_shared<managedGuard>(runCommand, livePlan, windowsDisableCommands());
  // Rules a run that ended without lowering the guard may have left; a failure shows as
  // IsEnabled() staying true.
  (void)g->Disable();
  return g;
}

}  // namespace torvane::dnsguard
