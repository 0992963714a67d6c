#include "internal/platform/netaddr.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace torvane::platform {
namespace {

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || len > 3) return std::nullopt;
    if (len > 1 && s[start] == '0') return std::nullopt;  // no octal-looking octets
    out[field++] = static_cast<uint8_t>(value);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  size_t i = 0;
  int n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    size_t start = i;
    int value = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      value = value * 16 + hexValue(s[i]);
      ++i;
      if (i - start > 4) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // Trailing dotted IPv4 part; it must end the text and fit.
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n + 4 > 16) return std::nullopt;
      auto v4 = parse4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[n + k] = (*v4)[k];
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return std::nullopt;
    out[n] = static_cast<uint8_t>(value >> 8);
    out[n + 1] = static_cast<uint8_t>(value & 0xff);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + shift] = out[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

std::string format4(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string format6(const std::array<uint8_t, 16>& b) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  // RFC 5952: compress the first longest run of at least two zero groups.
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[k]);
  }
  return out;
}

}  // namespace

Addr Addr::v4(std::array<uint8_t, 4> b) {
  Addr a;
  a.bits_ = 32;
  for (int k = 0; k < 4; ++k) a.b_[k] = b[k];
  return a;
}

Addr Addr::v6(std::array<uint8_t, 16> b) {
  Addr a;
  a.bits_ = 128;
  a.b_ = b;
  return a;
}

Result<Addr> Addr::parse(std::string_view s) {
  auto bad = [&] { return failf("ParseAddr({}): unable to parse IP", text::quote(s)); };
  if (s.empty()) return bad();
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parse4(s);
    if (!v4) return bad();
    return Addr::v4(*v4);
  }
  auto v6 = parse6(s);
  if (!v6) return bad();
  return Addr::v6(*v6);
}

bool Addr::is4in6() const {
  if (bits_ != 128) return false;
  for (int k = 0; k < 10; ++k)
    if (b_[k] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::unmap() const {
  if (!is4in6()) return *this;
  return Addr::v4({b_[12], b_[13], b_[14], b_[15]});
}

bool Addr::isUnspecified() const {
  if (!valid()) return false;
  for (int k = 0; k < bits_ / 8; ++k)
    if (b_[k] != 0) return false;
  return true;
}

std::array<uint8_t, 16> Addr::as16() const {
  if (bits_ == 128) return b_;
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xff;
  for (int k = 0; k < 4; ++k) out[12 + k] = b_[k];
  return out;
}

std::string Addr::str() const {
  if (bits_ == 32) return format4(b_.data());
  if (bits_ == 128) {
    if (is4in6()) return "::ffff:" + format4(b_.data() + 12);
    return format6(b_);
  }
  return "invalid IP";
}

Result<Prefix> Prefix::parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return failf("netip.ParsePrefix({}): no '/'", text::quote(s));
  auto addr = Addr::parse(s.substr(0, slash));
  if (!addr) return failf("netip.ParsePrefix({}): {}", text::quote(s), addr.error().message());
  std::string_view bitsText = s.substr(slash + 1);
  int bits = -1;
  auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars takes a minus sign, and "-0" would read as 0: only plain digits, no leading zero.
  if (ec != std::errc() || ptr != bitsText.data() + bitsText.size() || bitsText.empty() ||
      (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9'))) {
    return failf("netip.ParsePrefix({}): bad bits after slash: {}", text::quote(s), text::quote(bitsText));
  }
  if (bits < 0 || bits > addr->bitLen()) {
    return failf("netip.ParsePrefix({}): prefix length out of range", text::quote(s));
  }
  return Prefix(*addr, bits);
}

Prefix Prefix::masked() const {
  if (!valid()) return *this;
  auto b = addr_.bytes();
  int total = addr_.bitLen() / 8;
  for (int k = 0; k < total; ++k) {
    int keep = bits_ - k * 8;
    if (keep >= 8) continue;
    if (keep <= 0) {
      b[k] = 0;
    } else {
      b[k] &= static_cast<uint8_t>(0xff << (8 - keep));
    }
  }
  Addr a = addr_.is4() ? Addr::v4({b[0], b[1], b[2], b[3]}) : Addr::v6(b);
  return Prefix(a, bits_);
}

bool Prefix::contains(const Addr& a) const {
  if (!valid() || a.bitLen() != addr_.bitLen()) return false;
  return Prefix(a, bits_).masked().addr() == masked().addr();
}

std::string Prefix::str() const {
  if (!valid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.str(), bits_);
}

Result<AddrPort> AddrPort::parse(std::string_view s) {
  auto hp = splitHostPort(s);
  if (!hp) return fail(hp.error());
  auto [host, portText] = *hp;
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
    return failf("invalid port {} parsing {}", text::quote(portText), text::quote(s));
  }
  auto addr = Addr::parse(host);
  if (!addr) return fail(addr.error());
  // An IPv6 address needs its brackets and an IPv4 one must not have them.
  bool bracketed = !s.empty() && s[0] == '[';
  if (addr->is6() != bracketed) return failf("invalid address {}", text::quote(s));
  return AddrPort{*addr, static_cast<uint16_t>(port)};
}

std::string AddrPort::str() const {
  if (addr.is6()) return fmt::format("[{}]:{}", addr.str(), port);
  return fmt::format("{}:{}", addr.str(), port);
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](std::string_view why) {
    return failf("address {}: {}", hostport, why);
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace torvane::platform
