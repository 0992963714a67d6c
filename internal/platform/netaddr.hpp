// IP addresses, prefixes and address:port pairs as plain values, parsed and printed the way
// Go's net/netip does, so that texts read the same on every side of the tunnel layer. Pure
// C++: portable callers use these instead of the system's socket headers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"

namespace torvane::platform {

class Addr {
 public:
  Addr() = default;  // invalid: no family
  static Addr v4(std::array<uint8_t, 4> b);
  static Addr v6(std::array<uint8_t, 16> b);
  // "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1". Zones and leading zeros in IPv4
  // octets are rejected, as netip.ParseAddr does.
  static Result<Addr> parse(std::string_view s);

  bool valid() const { return bits_ != 0; }
  bool is4() const { return bits_ == 32; }
  bool is6() const { return bits_ == 128; }
  bool is4in6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
  Addr unmap() const;
  bool isUnspecified() const;
  int bitLen() const { return bits_; }
  // 4 bytes for IPv4, 16 for IPv6 (the first `bitLen()/8` bytes of the array).
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  std::array<uint8_t, 4> as4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  // The 16-byte form (IPv4 as IPv4-mapped).
  std::array<uint8_t, 16> as16() const;

  // Standard notation: dotted decimal, RFC 5952 for IPv6 ("::ffff:1.2.3.4" when mapped).
  std::string str() const;

  auto operator<=>(const Addr&) const = default;

 private:
  int bits_ = 0;
  std::array<uint8_t, 16> b_{};
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(a), bits_(bits) {}
  // "10.0.0.0/8", "2001:db8::/32"; the address keeps its host bits as written.
  static Result<Prefix> parse(std::string_view s);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }
  // The same prefix with the host bits cleared.
  Prefix masked() const;
  bool contains(const Addr& a) const;
  std::string str() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  // "192.0.2.1:51820", "[2001:db8::1]:51820"; addresses only, no host names.
  static Result<AddrPort> parse(std::string_view s);
  std::string str() const;
  auto operator<=>(const AddrPort&) const = default;
};

// Go's net.SplitHostPort: "host:port", "[host]:port"; fails with "missing port in address",
// "too many colons in address" and the like.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace torvane::platform
