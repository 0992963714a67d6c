#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/ifaces.hpp"

namespace torvane::platform {
namespace {

// The IPv4 address table, an older view of the same adapters, names each address's interface
// index: the record of the adapter carrying the address must agree with it.
std::vector<MIB_IPADDRROW> ipv4Rows() {
  ULONG size = 0;
  ::GetIpAddrTable(nullptr, &size, FALSE);
  std::vector<unsigned char> buf(size);
  auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buf.data());
  if (size == 0 || ::GetIpAddrTable(table, &size, FALSE) != NO_ERROR) return {};
  return {table->table, table->table + table->dwNumEntries};
}

Addr addrOfRow(const MIB_IPADDRROW& row) {
  std::array<uint8_t, 4> b{};
  std::memcpy(b.data(), &row.dwAddr, 4);
  return Addr::v4(b);
}

TEST(NetInterfaces, LoopbackAdapterCarries127Slash8) {
  auto ifaces = netInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  const auto v4 = Prefix::parse("127.0.0.1/8");
  ASSERT_TRUE(v4);
  auto lo = std::find_if(ifaces->begin(), ifaces->end(), [&](const NetInterface& i) {
    return std::find(i.addrs.begin(), i.addrs.end(), *v4) != i.addrs.end();
  });
  ASSERT_NE(lo, ifaces->end()) << "no adapter carries 127.0.0.1/8";
  EXPECT_TRUE(lo->up) << lo->name;
  EXPECT_TRUE(lo->loopback) << lo->name;
  EXPECT_NE(lo->flags & IfLoopback, 0u);
  EXPECT_NE(lo->flags & IfUp, 0u);
  EXPECT_EQ(lo->flags & IfBroadcast, 0u) << "a loopback adapter does not broadcast";
  EXPECT_GT(lo->index, 0);
  EXPECT_FALSE(lo->name.empty());
}

TEST(NetInterfaces, NamesAreDistinctAndIndexesAgreeWithTheAddressTable) {
  auto ifaces = netInterfaces();
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  std::set<std::string> names;
  for (const auto& i : *ifaces) {
    EXPECT_FALSE(i.name.empty());
    EXPECT_TRUE(names.insert(i.name).second) << "twice: " << i.name;
    EXPECT_EQ(i.up, (i.flags & IfUp) != 0) << i.name;
    EXPECT_EQ(i.loopback, (i.flags & IfLoopback) != 0) << i.name;
  }
  const auto rows = ipv4Rows();
  ASSERT_FALSE(rows.empty()) << "the IPv4 address table is empty";
  for (const auto& row : rows) {
    const Addr a = addrOfRow(row);
    auto owner = std::find_if(ifaces->begin(), ifaces->end(), [&](const NetInterface& i) {
      return std::any_of(i.addrs.begin(), i.addrs.end(), [&](const Prefix& p) { return p.addr() == a; });
    });
    ASSERT_NE(owner, ifaces->end()) << a.str() << " is in the address table but on no adapter";
    EXPECT_EQ(owner->index, static_cast<int>(row.dwIndex)) << a.str() << " on " << owner->name;
  }
}

}  // namespace
}  // namespace torvane::platform
