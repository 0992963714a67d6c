// Kept apart: the socket layer's header cannot be included beside the control-plane
// transport's.
#include "internal/daemon/exit_kick.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::daemon {

Status sendExitKick(const std::string& ip, int port) {
  auto addr = platform::Addr::parse(ip);
  if (!addr) return fail(addr.error());
  auto intr = platform::NetInterrupt::make();
  if (!intr) return fail(intr.error());
  auto conn = platform::UdpConn::dial(platform::AddrPort{addr->unmap(), static_cast<uint16_t>(port)}, *intr);
  if (!conn) return fail(conn.error());
  const uint8_t zero = 0;
  (void)conn->send(std::span<const uint8_t>(&zero, 1));
  return ok();
}

}  // namespace torvane::daemon
