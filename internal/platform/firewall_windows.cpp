#include <chrono>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/netsh.hpp"
#include "internal/platform/paths.hpp"

// On Windows the rules are the system firewall's own: the command is handed to netsh as it
// is, by its full path below the system folder so that no netsh.exe earlier in PATH (or in
// the working folder) can stand in for it.
namespace torvane::platform {
namespace {

// netsh answers in well under a second; a caller's context without a deadline must still not
// wait on a stuck one for ever.
constexpr auto kNetshLimit = std::chrono::seconds(60);

}  // namespace

CommandResult netshFirewall(const Context& ctx, const std::vector<std::string>& args) {
  auto [bounded, cancel] = withTimeout(ctx, kNetshLimit);
  const std::string netsh = files::joinPath(systemRoot(), "System32\\netsh.exe");
  auto out = process::run(bounded, netsh, args);
  cancel();
  if (!out) return {"", fail(wrap("netsh", out.error()))};
  if (!out->success()) return {std::move(out->out), fail(process::exitError(*out))};
  return {std::move(out->out), ok()};
}

// netsh has no transaction: the commands run in order, as they always did there.
CommandSetResult netshFirewallSet(const Context& ctx, const std::vector<std::vector<std::string>>& commands) {
  std::string output;
  for (size_t i = 0; i < commands.size(); ++i) {
    auto r = netshFirewall(ctx, commands[i]);
    output += r.output;
    const bool isDelete = commands[i].size() > 2 && commands[i][2] == "delete";
    if (!r.status && !isDelete) return {{std::move(output), std::move(r.status)}, i, i > 0};
  }
  return {{std::move(output), ok()}, 0};
}

}  // namespace torvane::platform
