// The one way the agent's firewall layers run `nft`: the program with its arguments and, when
// given, a script on its standard input, never through a shell. The kill switch's layer
// (netsh.hpp) and the DNS-leak guard each keep a table of their own and call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/netsh.hpp"

namespace torvane::platform {

// nft's output (standard output and error together), and a failure when it could not start
// or ended non-zero ("exit status 1"). ctx bounds the run.
CommandResult runNft(const Context& ctx, const std::vector<std::string>& args, const std::string& script = "");

// Whether nftables holds the table `table` of family inet, asked of the kernel in one netlink
// request: a start that only clears what an earlier run may have left finds no table, and a
// process of `nft` per rule dominated its time. Fails when the kernel could not be asked;
// callers then ask `nft` itself, as before.
Result<bool> nftTableExists(std::string_view table);

// Seams of the firewall layers; tests replace them.
inline std::function<CommandResult(const Context&, const std::vector<std::string>&, const std::string&)> runNftFn =
    runNft;
inline std::function<Result<bool>(std::string_view)> nftTableExistsFn = nftTableExists;

}  // namespace torvane::platform
