#include "internal/stun/message.hpp"

#include <fmt/format.h>

#include "internal/platform/poller.hpp"

namespace torvane::stun {

namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr uint8_t kFamilyIPv4 = 0x01;
constexpr uint8_t kFamilyIPv6 = 0x02;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

Error malformed(std::string_view why) { return Error(fmt::format("{}: {}", ErrMalformed.message(), why), ErrMalformed); }

struct CrcTable {
  std::array<uint32_t, 256> t{};
  constexpr CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

// Both address attributes share one layout: a zero byte, the family, the port, the address.
Result<platform::AddrPort> readAddress(const Attribute& a, bool xored, const TransactionID& id) {
  const auto& v = a.value;
  if (v.size() < 4) return fail(malformed("address attribute too short"));
  uint16_t port = be16(&v[2]);
  std::array<uint8_t, 16> mask{};
  mask[0] = 0x21, mask[1] = 0x12, mask[2] = 0xA4, mask[3] = 0x42;
  for (size_t i = 0; i < id.size(); ++i) mask[4 + i] = id[i];
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (v[1] == kFamilyIPv4) {
    if (v.size() != 8) return fail(malformed("IPv4 address attribute of wrong length"));
    std::array<uint8_t, 4> b{};
    for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return platform::AddrPort{platform::Addr::v4(b), port};
  }
  if (v[1] == kFamilyIPv6) {
    if (v.size() != 20) return fail(malformed("IPv6 address attribute of wrong length"));
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return platform::AddrPort{platform::Addr::v6(b), port};
  }
  return fail(malformed(fmt::format("unknown address family {}", v[1])));
}

}  // namespace

const Attribute* Message::find(uint16_t attrType) const {
  for (const auto& a : attributes) {
    if (a.type == attrType) return &a;
  }
  return nullptr;
}

uint32_t fingerprintOf(std::span<const uint8_t> bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrc.t[(c ^ b) & 0xFF] ^ (c >> 8);
  return (c ^ 0xFFFFFFFFu) ^ kFingerprintXor;
}

Result<TransactionID> newTransactionID() {
  TransactionID id{};
  if (!platform::fillRandom(id)) return fail("stun: no random transaction ID");
  return id;
}

std::vector<uint8_t> bindingRequest(const TransactionID& id) { return encode(Message{kBindingRequest, id, {}}); }

std::vector<uint8_t> encode(const Message& m, bool fingerprint) {
  std::vector<uint8_t> b;
  put16(b, m.type);
  put16(b, 0);  // length, set below
  put32(b, kMagicCookie);
  b.insert(b.end(), m.id.begin(), m.id.end());
  for (const auto& a : m.attributes) {
    put16(b, a.type);
    put16(b, static_cast<uint16_t>(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4 != 0) b.push_back(0);
  }
  if (fingerprint) {
    // The length covers the FINGERPRINT itself before its CRC is taken.
    set16(b, 2, static_cast<uint16_t>(b.size() - kHeaderSize + 8));
    uint32_t crc = fingerprintOf(b);
    put16(b, kAttrFingerprint);
    put16(b, 4);
    put32(b, crc);
  }
  set16(b, 2, static_cast<uint16_t>(b.size() - kHeaderSize));
  return b;
}

Result<Message> decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return fail(malformed("shorter than a header"));
  if ((d[0] & 0xC0) != 0) return fail(malformed("leading bits not zero"));
  const size_t length = be16(&d[2]);
  if (length % 4 != 0) return fail(malformed("length not a multiple of 4"));
  if (length + kHeaderSize != d.size()) return fail(malformed("length does not match the datagram"));
  if (be32(&d[4]) != kMagicCookie) return fail(malformed("wrong magic cookie"));

  Message m;
  m.type = be16(&d[0]);
  std::copy(d.begin() + 8, d.begin() + 20, m.id.begin());
  size_t at = kHeaderSize;
  while (at < d.size()) {
    if (d.size() - at < 4) return fail(malformed("truncated attribute header"));
    const uint16_t type = be16(&d[at]);
    const size_t len = be16(&d[at + 2]);
    const size_t padded = (len + 3) & ~size_t{3};
    if (d.size() - at - 4 < padded) return fail(malformed("attribute runs past the message"));
    if (type == kAttrFingerprint) {
      if (len != 4 || at + 8 != d.size()) return fail(malformed("FINGERPRINT not last"));
      if (be32(&d[at + 4]) != fingerprintOf(d.first(at))) return fail(malformed("FINGERPRINT mismatch"));
    }
    m.attributes.push_back(Attribute{type, std::vector<uint8_t>(d.begin() + at + 4, d.begin() + at + 4 + len)});
    at += 4 + padded;
  }
  return m;
}

Result<platform::AddrPort> xorMappedAddress(const Message& m) {
  const Attribute* a = m.find(kAttrXorMappedAddress);
  if (!a) return fail(Error("XOR-MAPPED-ADDRESS: " + ErrNoAttribute.message(), ErrNoAttribute));
  return readAddress(*a, true, m.id);
}

Result<platform::AddrPort> mappedAddress(const Message& m) {
  const Attribute* a = m.find(kAttrMappedAddress);
  if (!a) return fail(Error("MAPPED-ADDRESS: " + ErrNoAttribute.message(), ErrNoAttribute));
  return readAddress(*a, false, m.id);
}

Result<platform::AddrPort> reflexiveAddress(const Message& m) {
  if (m.find(kAttrXorMappedAddress)) return xorMappedAddress(m);
  return mappedAddress(m);
}

}  // namespace torvane::stun
