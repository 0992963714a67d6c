#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/process.hpp"
#include "internal/base/text.hpp"
#include "internal/base/win32_windows.hpp"
#include "internal/platform/ifaces.hpp"
#include "internal/platform/sockaddr_ip.hpp"

// The adapters as the IP Helper lists them. An adapter is named by its friendly name ("Ethernet",
// "Wi-Fi", the tunnel's own name), which is what the user sees and what the agent names its
// tunnel by; the adapter's GUID name only stands in when it has none.
namespace torvane::platform {
namespace {

// Windows has no interface flags; these follow from the adapter's kind and state the way the
// Linux flags would describe the same link.
uint32_t flagsOf(const IP_ADAPTER_ADDRESSES& a) {
  uint32_t out = 0;
  const bool up = a.OperStatus == IfOperStatusUp;
  if (up) out |= IfUp | IfRunning;
  switch (a.IfType) {
    case IF_TYPE_SOFTWARE_LOOPBACK: out |= IfLoopback; break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL: out |= IfPointToPoint; break;
    default: out |= IfBroadcast; break;
  }
  if ((a.Flags & IP_ADAPTER_NO_MULTICAST) == 0) out |= IfMulticast;
  return out;
}

// The list is re-read when it grew between the size query and the reading.
Result<std::vector<unsigned char>> readAdapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<unsigned char> buf(size);
    const ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    // No adapter at all is an empty list, not a failure.
    if (rc == ERROR_NO_DATA) return std::vector<unsigned char>();
    if (rc != ERROR_BUFFER_OVERFLOW) return fail(win32::systemError("GetAdaptersAddresses", rc));
  }
  return fail(Error("GetAdaptersAddresses: the adapter list kept growing"));
}

}  // namespace

Result<std::vector<NetInterface>> netInterfaces() {
  auto buf = readAdapters();
  if (!buf) return fail(buf.error());
  std::vector<NetInterface> out;
  if (buf->empty()) return out;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    NetInterface ifc;
    ifc.name = a->FriendlyName != nullptr ? win32::narrow(a->FriendlyName) : std::string();
    if (ifc.name.empty() && a->AdapterName != nullptr) ifc.name = a->AdapterName;
    ifc.flags = flagsOf(*a);
    ifc.up = (ifc.flags & IfUp) != 0;
    ifc.loopback = (ifc.flags & IfLoopback) != 0;
    // An adapter bound to IPv6 alone has its index there.
    ifc.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    // The loopback adapter reports no limit (all ones).
    ifc.mtu = a->Mtu == 0xFFFFFFFFu ? 0 : static_cast<int>(a->Mtu);
    for (const auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const Addr addr = addrOfSockaddr(u->Address.lpSockaddr);
      if (!addr.valid()) continue;
      const int bits = u->OnLinkPrefixLength <= addr.bitLen() ? u->OnLinkPrefixLength : addr.bitLen();
      ifc.addrs.emplace_back(addr, bits);
    }
    out.push_back(std::move(ifc));
  }
  return out;
}

// Windows announces changes through NotifyIpInterfaceChange; until the monitor's cost calls for
// it, each reading is a fresh one, which the header's promise allows.
Result<std::vector<NetInterface>> netInterfacesCached() { return interfaceReadingHook(); }

// netsh's own text, as the Wi-Fi detection parses it. netsh answers within a second; the limit
// only keeps a stuck one from holding the caller.
Result<std::string> wlanShowInterfaces() {
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(10));
  auto out = process::run(ctx, "netsh", {"wlan", "show", "interfaces"});
  cancel();
  if (!out) return fail(wrap("netsh wlan show interfaces", out.error()));
  // A machine without the wireless service says so on its output and exits non-zero.
  if (!out->success()) {
    const std::string said(text::trimSpace(out->out));
    return fail(said.empty() ? process::exitError(*out) : Error(said));
  }
  return std::move(out->out);
}

}  // namespace torvane::platform
