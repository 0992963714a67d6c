#include "internal/nat/udp.hpp"

#include <fmt/format.h>

#include <charconv>

#include "internal/base/text.hpp"

namespace torvane::nat {

std::string bindAddr(const std::string& localIP, int port) {
  std::string host;
  if (auto a = platform::Addr::parse(localIP); a && a->unmap().is4()) host = a->unmap().str();
  return platform::joinHostPort(host, std::to_string(port));
}

Result<platform::UdpBoundSocket> ListenUDPWithReuseOn(const std::string& localIP, int port) {
  platform::Addr ip = platform::Addr::v4({0, 0, 0, 0});
  if (auto a = platform::Addr::parse(localIP); a && a->unmap().is4()) ip = a->unmap();
  return platform::UdpBoundSocket::bind({ip, static_cast<uint16_t>(port)}, port != 0);
}

Status SendUDP(platform::UdpBoundSocket& conn, std::span<const uint8_t> payload, const std::string& target) {
  auto hp = platform::splitHostPort(target);
  if (!hp) return fail(Error(fmt::format("split host port {}: {}", text::quote(target), hp.error().message()), hp.error()));
  auto ip = platform::Addr::parse(hp->first);
  if (!ip) return failf("invalid target ip {}", text::quote(hp->first));
  auto ap = platform::AddrPort::parse(platform::joinHostPort(ip->str(), hp->second));
  if (!ap) return fail(Error(fmt::format("resolve udp addr {}: {}", text::quote(target), ap.error().message()), ap.error()));
  return conn.sendTo(payload, *ap);
}

bool IsClosedConnErr(const Error& err) {
  return err.is(platform::ErrNetClosed) || err.message().find("use of closed network connection") != std::string::npos;
}

}  // namespace torvane::nat
