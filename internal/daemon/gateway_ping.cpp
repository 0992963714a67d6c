// One datagram towards a gateway's tunnel address, which only makes traffic flow through the
// tunnel. Kept apart: the socket layer's header cannot be included beside the control-plane
// transport's.
#include "internal/platform/sockets.hpp"

namespace torvane::daemon {

Status sendTunnelPing(const platform::AddrPort& to) {
  auto intr = platform::NetInterrupt::make();
  if (!intr) return fail(intr.error());
  auto conn = platform::UdpConn::dial(to, *intr);
  if (!conn) return fail(conn.error());
  const uint8_t zero = 0;
  return conn->send(std::span<const uint8_t>(&zero, 1));
}

}  // namespace torvane::daemon
