// The one way the agent's firewall layers run `nft`: the program with its arguments and, when
// given, a script on its standard input, never through a shell. The kill switch's layer
// (netsh.hpp) and the DNS-leak guard each keep a table of their own and call it.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/netsh.hpp"

namespace torvane::platform {

// nft's output (standard output and error together), and a failure when it could not start
// or ended non-zero ("exit status 1"). ctx bounds the run.
CommandResult runNft(const Context& ctx, const std::vector<std::string>& args, const std::string& script = "");

}  // namespace torvane::platform
