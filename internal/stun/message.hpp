// STUN messages (RFC 5389) as far as the agent speaks them: it sends Binding requests with
// no attributes and reads the mapped address out of the answer. Answers come from the
// network, so decoding checks every length and rejects what it cannot vouch for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/platform/netaddr.hpp"

namespace torvane::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Message types: method Binding (0x001) in the request and success-response classes.
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrFingerprint = 0x8028;

// What a caller branches on: the datagram is not a STUN message at all, or it is one
// without the attribute asked for.
inline const Error ErrMalformed{"malformed STUN message"};
inline const Error ErrNoAttribute{"attribute not found"};

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // without padding
};

struct Message {
  uint16_t type = 0;
  TransactionID id{};
  std::vector<Attribute> attributes;

  // The first attribute of that type, or none.
  const Attribute* find(uint16_t attrType) const;
};

// A fresh transaction ID from the system's secure random source.
Result<TransactionID> newTransactionID();

// A Binding request with no attributes.
std::vector<uint8_t> bindingRequest(const TransactionID& id);

// The wire form; with `fingerprint` a FINGERPRINT attribute closes the message.
std::vector<uint8_t> encode(const Message& m, bool fingerprint = false);

// Header checks (the two leading zero bits, the cookie, a length that matches the datagram
// and is a multiple of 4), every attribute inside the message, and, when a FINGERPRINT is
// present, that it is last and matches.
Result<Message> decode(std::span<const uint8_t> datagram);

// XOR-MAPPED-ADDRESS, un-XORed with the cookie and the message's transaction ID.
Result<platform::AddrPort> xorMappedAddress(const Message& m);
// MAPPED-ADDRESS, which servers of the older RFC 3489 send instead.
Result<platform::AddrPort> mappedAddress(const Message& m);
// XOR-MAPPED-ADDRESS when present, else MAPPED-ADDRESS.
Result<platform::AddrPort> reflexiveAddress(const Message& m);

// The CRC-32 a FINGERPRINT carries for the bytes before it (already XORed with 0x5354554e).
uint32_t fingerprintOf(std::span<const uint8_t> bytes);

}  // namespace torvane::stun
