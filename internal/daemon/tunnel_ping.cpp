// The datagram that makes traffic flow through the tunnel towards a gateway. Kept apart
// because the client sockets it uses and the control-plane connections of the Runtime's
// headers are two separate socket layers.
#include <chrono>
#include <string>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::daemon {

Status defaultSendGatewayPing(const std::string& tunnelIP);

namespace {
// Nothing listens there: the datagram only has to enter the tunnel.
constexpr int kPingPort = 1;
}  // namespace

Status defaultSendGatewayPing(const std::string& tunnelIP) {
  auto to = platform::AddrPort::parse(tunnelIP + ":" + std::to_string(kPingPort));
  if (!to) return fail(to.error());
  auto intr = platform::NetInterrupt::make();
  if (!intr) return fail(intr.error());
  auto conn = platform::UdpConn::dial(*to, *intr);
  if (!conn) return fail(conn.error());
  const uint8_t zero = 0;
  (void)conn->send(std::span<const uint8_t>(&zero, 1));
  return ok();
}

}  // namespace torvane::daemon
