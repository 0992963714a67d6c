#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/files.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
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

// netsh has no transaction: the commands run in order, as they always did there. A delete
// that fails does not stop the set: netsh fails alike on a rule that is not there, and tells
// the two apart only in words of the system's language.
CommandSetResult netshFirewallSet(const Context& ctx, const std::vector<std::vector<std::string>>& commands) {
  std::string output;
  std::optional<CommandSetResult::FailedDelete> failedDelete;
  for (size_t i = 0; i < commands.size(); ++i) {
    auto r = netshFirewall(ctx, commands[i]);
    output += r.output;
    const bool isDelete = commands[i].size() > 2 && commands[i][2] == "delete";
    if (!r.status && isDelete && !failedDelete) failedDelete = CommandSetResult::FailedDelete{i, r};
    if (!r.status && !isDelete) return {{std::move(output), std::move(r.status)}, i, i > 0, {}, std::move(failedDelete)};
  }
  return {{std::move(output), ok()}, 0, false, {}, std::move(failedDelete)};
}

Result<std::vector<std::string>> firewallRuleNames(const Context& ctx, std::string_view prefix) {
  const bool safe = !prefix.empty() && std::all_of(prefix.begin(), prefix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  if (!safe) return failf("firewall rule prefix {:?} is not allowed", prefix);
  // netsh's name= is the rule's display name; only the names are printed, one a line, so
  // nothing of the system's language is read.
  const std::string script = fmt::format(
      "$ErrorActionPreference = 'Stop'; Get-NetFirewallRule -Direction Outbound | "
      "Where-Object {{ $_.DisplayName.StartsWith('{}') }} | ForEach-Object {{ $_.DisplayName }}",
      prefix);
  auto [bounded, cancel] = withTimeout(ctx, kNetshLimit);
  const std::string powershell = files::joinPath(systemRoot(), "System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  auto out = process::run(bounded, powershell, {"-NoProfile", "-NonInteractive", "-Command", script});
  cancel();
  if (!out) return fail(wrap("list firewall rules", out.error()));
  if (!out->success()) return fail(wrap("list firewall rules", process::exitError(*out)));
  std::vector<std::string> names;
  for (const auto& raw : text::split(out->out, "\n")) {
    const std::string name(text::trimSpace(raw));
    if (name.starts_with(prefix) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace torvane::platform
