#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/context.hpp"
#include "internal/base/fd.hpp"
#include "internal/base/process.hpp"
#include "internal/platform/nft.hpp"

namespace torvane::platform {

namespace {

// Where Debian installs it; PATH is not searched, so that nothing earlier in it can stand in.
constexpr std::array<const char*, 2> kNftPaths = {"/usr/sbin/nft", "/sbin/nft"};

Result<std::string> nftPath() {
  for (const char* p : kNftPaths) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return fail(Error(fmt::format("nft is not installed (no {} or {})", kNftPaths[0], kNftPaths[1]),
                    process::ErrNotFound));
}

// The kernel answers at once; the limit only keeps a wedged socket from holding a caller.
constexpr timeval kNetlinkTimeout{1, 0};
constexpr size_t kTableNameMax = 256;

}  // namespace

CommandResult runNft(const Context& ctx, const std::vector<std::string>& args, const std::string& script) {
  auto path = nftPath();
  if (!path) return {"", fail(path.error())};
  process::Options opts;
  opts.stdinData = script;
  auto out = process::run(ctx, *path, args, opts);
  if (!out) return {"", fail(out.error())};
  if (!out->success()) return {out->out, fail(process::exitError(*out))};
  return {out->out, ok()};
}

Result<bool> nftTableExists(std::string_view table) {
  if (table.empty() || table.size() >= kTableNameMax) return fail("nftables table name: bad length");
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!fd.valid()) return fail(systemError("nftables netlink socket", errno));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kNetlinkTimeout, sizeof kNetlinkTimeout) != 0) {
    return fail(systemError("nftables netlink timeout", errno));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(systemError("nftables netlink bind", errno));
  }

  // GETTABLE of one table by name: the table comes back followed by an acknowledgement, or
  // an error (ENOENT when there is none).
  alignas(nlmsghdr) std::array<uint8_t, NLMSG_ALIGN(sizeof(nlmsghdr)) + NLMSG_ALIGN(sizeof(nfgenmsg)) +
                                            NLA_HDRLEN + NLA_ALIGN(kTableNameMax)>
      req{};
  auto* nlh = reinterpret_cast<nlmsghdr*>(req.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = 1;
  auto* gen = reinterpret_cast<nfgenmsg*>(req.data() + NLMSG_ALIGN(sizeof(nlmsghdr)));
  gen->nfgen_family = NFPROTO_INET;
  gen->version = NFNETLINK_V0;
  auto* attr = reinterpret_cast<nlattr*>(reinterpret_cast<uint8_t*>(gen) + NLMSG_ALIGN(sizeof(nfgenmsg)));
  attr->nla_type = NFTA_TABLE_NAME;
  attr->nla_len = static_cast<uint16_t>(NLA_HDRLEN + table.size() + 1);
  std::memcpy(reinterpret_cast<uint8_t*>(attr) + NLA_HDRLEN, table.data(), table.size());
  nlh->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(sizeof(nlmsghdr)) + NLMSG_ALIGN(sizeof(nfgenmsg)) +
                                         NLA_ALIGN(attr->nla_len));

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req.data(), nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail(systemError("nftables netlink send", errno));
  }
  bool found = false;
  alignas(nlmsghdr) std::array<uint8_t, 8192> buf{};
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("nftables netlink receive", errno));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("nftables netlink: short error message");
        const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) return found;
        if (err == ENOENT) return false;
        return fail(systemError("nftables netlink get table", err));
      }
      if (h->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE)) found = true;
      if (h->nlmsg_type == NLMSG_DONE) return found;
    }
  }
}

}  // namespace torvane::platform
