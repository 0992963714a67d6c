#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/diag/diag.hpp"
#include "internal/platform/ifaces.hpp"

namespace torvane::diag {

namespace {

constexpr std::pair<platform::InterfaceFlag, std::string_view> kFlagNames[] = {
    {platform::IfUp, "up"},
    {platform::IfBroadcast, "broadcast"},
    {platform::IfLoopback, "loopback"},
    {platform::IfPointToPoint, "pointtopoint"},
    {platform::IfMulticast, "multicast"},
    {platform::IfRunning, "running"},
};

std::string flagsText(uint32_t flags) {
  std::vector<std::string> names;
  for (const auto& [bit, name] : kFlagNames) {
    if ((flags & bit) != 0) names.emplace_back(name);
  }
  return names.empty() ? "0" : text::join(names, "|");
}

}  // namespace

std::string interfacesDump() {
  auto ifs = platform::netInterfaces();
  if (!ifs) return "error: " + ifs.error().message() + "\n";
  std::string out;
  for (const auto& ifc : *ifs) {
    out += fmt::format("{} (index {}, mtu {}, flags {})\n", ifc.name, ifc.index, ifc.mtu, flagsText(ifc.flags));
    for (const auto& p : ifc.addrs) out += "  " + p.str() + "\n";
  }
  return out;
}

std::string runSnapshotCmd(const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
  auto [cmdCtx, cancel] = withTimeout(ctx, snapshotCmdTimeout);
  process::Output cut;
  process::Options opts;
  opts.cutOutput = &cut;
  auto r = process::run(cmdCtx, name, args, opts);
  cancel();
  // A command cut at its limit keeps what it had printed: often most of the answer.
  if (!r) return fmt::format("error running {}: {}\n{}", name, r.error().message(), cut.out);
  if (!r->success()) return fmt::format("error running {}: {}\n{}", name, process::exitError(*r).message(), r->out);
  return r->out;
}

std::string NetworkSnapshot(const Context& ctx) {
  std::vector<std::string> sections;
  if (snapshotListsInterfaces) sections.push_back("== Interfaces ==\n" + interfacesDump());
  for (const auto& c : platformCommandsHook()) {
    std::string out = runSnapshotCmd(ctx, c.name, c.args);
    if (out.empty() && !c.whenEmpty.empty()) out = c.whenEmpty + "\n";
    sections.push_back("== " + c.title + " ==\n" + out);
  }
  return text::join(sections, "\n");
}

}  // namespace torvane::diag
