#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/netlink_linux.hpp"

namespace torvane::platform::netlink {
namespace {

struct Hop {
  uint32_t ifindex = 0;
  const char* gateway = nullptr;  // nullptr: a hop without one
};

struct Message {
  uint8_t family = AF_INET;
  const char* dst = "0.0.0.0/0";
  uint8_t table = RT_TABLE_MAIN;
  uint8_t type = RTN_UNICAST;
  uint32_t metric = 0;
  uint32_t oif = 0;                 // 0: no RTA_OIF
  const char* gateway = nullptr;    // RTA_GATEWAY
  std::vector<Hop> multipath = {};  // RTA_MULTIPATH when not empty
};

void putAddr(nlmsghdr* nlh, uint16_t type, const Addr& a) {
  mnl_attr_put(nlh, type, static_cast<size_t>(a.bitLen() / 8), a.bytes().data());
}

// What the kernel sends for such a route in a dump.
std::vector<char> encode(const Message& m) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  Prefix dst = *Prefix::parse(m.dst);
  rtm->rtm_family = m.family;
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.bits());
  rtm->rtm_table = m.table;
  rtm->rtm_type = m.type;
  if (dst.bits() > 0) putAddr(nlh, RTA_DST, dst.addr());
  if (m.metric != 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, m.metric);
  if (m.oif != 0) mnl_attr_put_u32(nlh, RTA_OIF, m.oif);
  if (m.gateway != nullptr) putAddr(nlh, RTA_GATEWAY, *Addr::parse(m.gateway));
  if (!m.multipath.empty()) {
    nlattr* nest = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
    for (const auto& hop : m.multipath) {
      auto* nh = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
      nlh->nlmsg_len += RTNH_ALIGN(sizeof(rtnexthop));
      *nh = rtnexthop{};
      nh->rtnh_ifindex = static_cast<int>(hop.ifindex);
      if (hop.gateway != nullptr) putAddr(nlh, RTA_GATEWAY, *Addr::parse(hop.gateway));
      nh->rtnh_len = static_cast<unsigned short>(static_cast<char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                                 reinterpret_cast<char*>(nh));
    }
    mnl_attr_nest_end(nlh, nest);
  }
  buf.resize(nlh->nlmsg_len);
  return buf;
}

struct Row {
  const char* dst;
  const char* gateway;  // "" for none
  uint32_t ifindex;
  uint32_t metric;
};

TEST(DecodeRouteMessage, RowsOfEachRouteKind) {
  struct Case {
    const char* name;
    Message msg;
    std::vector<Row> want;
  };
  const std::vector<Case> cases = {
      {"one next hop", {.metric = 100, .oif = 2, .gateway = "192.168.1.1"}, {{"0.0.0.0/0", "192.168.1.1", 2, 100}}},
      {"on-link", {.dst = "10.0.0.0/24", .oif = 3}, {{"10.0.0.0/24", "", 3, 0}}},
      {"several next hops",
       {.metric = 20, .multipath = {{2, "192.168.1.1"}, {3, "10.0.0.1"}}},
       {{"0.0.0.0/0", "192.168.1.1", 2, 20}, {"0.0.0.0/0", "10.0.0.1", 3, 20}}},
      {"a next hop without gateway",
       {.multipath = {{4, nullptr}, {2, "192.168.1.1"}}},
       {{"0.0.0.0/0", "", 4, 0}, {"0.0.0.0/0", "192.168.1.1", 2, 0}}},
      {"IPv6 next hops",
       {.family = AF_INET6, .dst = "::/0", .metric = 1024, .multipath = {{2, "fe80::1"}, {3, "fe80::2"}}},
       {{"::/0", "fe80::1", 2, 1024}, {"::/0", "fe80::2", 3, 1024}}},
      {"another table", {.table = RT_TABLE_LOCAL, .oif = 2, .gateway = "192.168.1.1"}, {}},
      {"not unicast", {.type = RTN_BLACKHOLE}, {}},
      {"another family", {.family = AF_BRIDGE, .oif = 2}, {}},
  };
  for (const auto& c : cases) {
    auto bytes = encode(c.msg);
    auto rows = decodeRouteMessage(reinterpret_cast<const nlmsghdr*>(bytes.data()));
    ASSERT_EQ(rows.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& w = c.want[i];
      EXPECT_EQ(rows[i].dst.str(), w.dst) << c.name << " row " << i;
      EXPECT_EQ(rows[i].gateway.valid() ? rows[i].gateway.str() : "", w.gateway) << c.name << " row " << i;
      EXPECT_EQ(rows[i].ifindex, w.ifindex) << c.name << " row " << i;
      EXPECT_EQ(rows[i].metric, w.metric) << c.name << " row " << i;
    }
  }
}

}  // namespace
}  // namespace torvane::platform::netlink
