#include "internal/platform/netlink_nftables_linux.hpp"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <array>
#include <vector>

#include <libmnl/libmnl.h>

#include "internal/platform/netlink_socket_linux.hpp"

namespace torvane::platform::netlink {
namespace {

std::string familyName(uint8_t family) {
  switch (family) {
    case NFPROTO_INET: return "inet";
    case NFPROTO_IPV4: return "ip";
    case NFPROTO_ARP: return "arp";
    case NFPROTO_NETDEV: return "netdev";
    case NFPROTO_BRIDGE: return "bridge";
    case NFPROTO_IPV6: return "ip6";
    default: return "unknown";
  }
}

// Hook numbers mean different hooks in different families.
std::string hookName(uint8_t family, uint32_t hook) {
  if (family == NFPROTO_ARP) {
    constexpr std::array<const char*, 3> arp = {"input", "output", "forward"};
    return hook < arp.size() ? arp[hook] : "unknown";
  }
  if (family == NFPROTO_NETDEV) {
    constexpr std::array<const char*, 2> netdev = {"ingress", "egress"};
    return hook < netdev.size() ? netdev[hook] : "unknown";
  }
  constexpr std::array<const char*, 6> inet = {"prerouting", "input", "forward", "output", "postrouting", "ingress"};
  return hook < inet.size() ? inet[hook] : "unknown";
}

std::string policyName(uint32_t policy) {
  switch (policy) {
    case NF_DROP: return "drop";
    case NF_ACCEPT: return "accept";
    default: return "unknown";
  }
}

struct chainAttrs {
  std::array<const nlattr*, NFTA_CHAIN_MAX + 1> chain{};
  std::array<const nlattr*, NFTA_HOOK_MAX + 1> hook{};
};

int chainAttrCb(const nlattr* attr, void* data) {
  auto* tb = static_cast<std::array<const nlattr*, NFTA_CHAIN_MAX + 1>*>(data);
  const int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, NFTA_CHAIN_MAX) < 0) return MNL_CB_OK;
  const bool valid = [&] {
    switch (type) {
      case NFTA_CHAIN_TABLE:
      case NFTA_CHAIN_NAME: return mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0;
      case NFTA_CHAIN_HOOK: return mnl_attr_validate(attr, MNL_TYPE_NESTED) >= 0;
      case NFTA_CHAIN_POLICY: return mnl_attr_validate(attr, MNL_TYPE_U32) >= 0;
      default: return true;
    }
  }();
  if (valid) (*tb)[static_cast<size_t>(type)] = attr;
  return MNL_CB_OK;
}

int hookAttrCb(const nlattr* attr, void* data) {
  auto* tb = static_cast<std::array<const nlattr*, NFTA_HOOK_MAX + 1>*>(data);
  const int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, NFTA_HOOK_MAX) < 0) return MNL_CB_OK;
  if (type == NFTA_HOOK_HOOKNUM && mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;
  (*tb)[static_cast<size_t>(type)] = attr;
  return MNL_CB_OK;
}

int collectChainCb(const nlmsghdr* nlh, void* data) {
  if (auto chain = decodeNftChainMessage(nlh)) static_cast<std::vector<NftBaseChain>*>(data)->push_back(*chain);
  return MNL_CB_OK;
}

}  // namespace

std::optional<NftBaseChain> decodeNftChainMessage(const nlmsghdr* nlh) {
  if ((nlh->nlmsg_type & 0xff) != NFT_MSG_NEWCHAIN || (nlh->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) {
    return std::nullopt;
  }
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg))) return std::nullopt;
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  chainAttrs tb;
  if (mnl_attr_parse(nlh, sizeof(nfgenmsg), chainAttrCb, &tb.chain) < 0) return std::nullopt;
  const nlattr* hook = tb.chain[NFTA_CHAIN_HOOK];
  if (hook == nullptr || tb.chain[NFTA_CHAIN_TABLE] == nullptr || tb.chain[NFTA_CHAIN_NAME] == nullptr) {
    return std::nullopt;
  }
  if (mnl_attr_parse_nested(hook, hookAttrCb, &tb.hook) < 0 || tb.hook[NFTA_HOOK_HOOKNUM] == nullptr) {
    return std::nullopt;
  }
  NftBaseChain c;
  c.family = familyName(gen->nfgen_family);
  c.table = mnl_attr_get_str(tb.chain[NFTA_CHAIN_TABLE]);
  c.chain = mnl_attr_get_str(tb.chain[NFTA_CHAIN_NAME]);
  c.hook = hookName(gen->nfgen_family, ntohl(mnl_attr_get_u32(tb.hook[NFTA_HOOK_HOOKNUM])));
  // A base chain without a policy accepts, as nft shows it.
  const nlattr* policy = tb.chain[NFTA_CHAIN_POLICY];
  c.policy = policyName(policy != nullptr ? ntohl(mnl_attr_get_u32(policy)) : NF_ACCEPT);
  return c;
}

Result<std::vector<NftBaseChain>> listNftBaseChains() {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETCHAIN;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* gen = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  gen->nfgen_family = NFPROTO_UNSPEC;
  gen->version = NFNETLINK_V0;
  gen->res_id = 0;
  std::vector<NftBaseChain> chains;
  Socket s(NETLINK_NETFILTER);
  if (auto st = s.run(nlh, "list nftables chains", collectChainCb, &chains); !st) return fail(st.error());
  return chains;
}

}  // namespace torvane::platform::netlink
