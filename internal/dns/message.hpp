// DNS messages as ldns packets with an owner, and the few wire helpers the proxy shares.
// ldns's own header is included only by .cpp files, last, since it breaks <optional>.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.hpp"

extern "C" {
struct ldns_struct_pkt;
}

namespace torvane::dns {

using Bytes = std::vector<uint8_t>;

struct PktDeleter {
  void operator()(ldns_struct_pkt* p) const;
};
// An owned DNS message.
using Msg = std::unique_ptr<ldns_struct_pkt, PktDeleter>;

// A message that could not be read: a short read, a body that does not unpack, or an ID
// that does not belong to the query.
inline const Error ErrMalformed{"dns: bad message"};

inline constexpr size_t kHeaderLen = 12;

// Parses a whole message; failures carry ErrMalformed.
Result<Msg> parseMsg(std::span<const uint8_t> wire);
// The message in wire form with name compression.
Result<Bytes> packMsg(const ldns_struct_pkt* m);
Msg cloneMsg(const ldns_struct_pkt* m);

inline uint16_t wireID(std::span<const uint8_t> wire) {
  return static_cast<uint16_t>((wire[0] << 8) | wire[1]);
}

}  // namespace torvane::dns
