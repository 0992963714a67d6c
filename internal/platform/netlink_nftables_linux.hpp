// The packet filter's base chains as the kernel holds them, read over netlink: what
// `nft list ruleset` shows of each chain's hook and policy, without starting nft.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

struct nlmsghdr;

namespace torvane::platform::netlink {

// A chain attached to a hook. Names as nft writes them: family "inet", hook "input", policy
// "drop".
struct NftBaseChain {
  std::string family;
  std::string table;
  std::string chain;
  std::string hook;
  std::string policy;
};

// Every base chain of the calling thread's network namespace, of every table and family.
Result<std::vector<NftBaseChain>> listNftBaseChains();

// The base chain of one NFT_MSG_NEWCHAIN message; none for a chain on no hook.
std::optional<NftBaseChain> decodeNftChainMessage(const nlmsghdr* nlh);

}  // namespace torvane::platform::netlink
