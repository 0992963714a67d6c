// One exchange with one upstream (UDP first, TCP when the UDP answer is truncated or
// unreadable), and the fitting of every answer to the client that asked: its ID, its
// question, its EDNS state and its size limit.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/clock.hpp"
#include "internal/dns/message.hpp"
#include "internal/platform/sockets.hpp"

namespace torvane::dns {

// The gateway answered, but with a message that cannot be parsed.
inline const Error errUnusableAnswer{"gateway answer unusable"};

inline constexpr uint16_t kEDNSSize = 1232;
inline constexpr size_t kMinUDPSize = 512;
inline constexpr size_t kMaxTCPSize = 65535;

// What every exchange of one proxy shares: the time limit of each step and the interrupt
// that Stop fires to end them all.
struct exchangeConfig {
  Duration timeout = std::chrono::milliseconds(2500);
  platform::NetInterrupt intr;
};

Msg upstreamQuery(const ldns_struct_pkt* query);
Result<Msg> exchangeUpstream(const exchangeConfig& cfg, const ldns_struct_pkt* query, const std::string& upstream,
                             bool clientTCP);
// The part of an exchange over UDP that follows the UDP answer: the retry over TCP when it
// was truncated or unreadable.
bool needsTCPRetry(const Result<Msg>& udp);
Result<Msg> finishUDPExchange(const exchangeConfig& cfg, const ldns_struct_pkt* upstreamQuery,
                              const std::string& upstream, Result<Msg> udp);
Result<platform::AddrPort> upstreamAddr(const std::string& upstream);
Result<Msg> udpExchange(const exchangeConfig& cfg, const ldns_struct_pkt* query, const std::string& upstream);
Result<Msg> tcpExchange(const exchangeConfig& cfg, const ldns_struct_pkt* query, const std::string& upstream);
// One datagram read for a UDP exchange: the reply, an empty message for a datagram to
// ignore (another ID, another question), or the error that ends the exchange.
Result<Msg> readUDPReply(const ldns_struct_pkt* query, std::span<const uint8_t> dgram);
// The same for a query sent under another ID.
Result<Msg> readUDPReply(const ldns_struct_pkt* query, uint16_t id, std::span<const uint8_t> dgram);
bool isMalformedErr(const Error& err);
bool questionMatches(const ldns_struct_pkt* query, const ldns_struct_pkt* reply);
size_t clientLimit(const ldns_struct_pkt* query, bool tcp);
// The same from the query's EDNS state: whether it has an OPT record, and its UDP size.
size_t clientLimit(bool edns, uint16_t ednsSize, bool tcp);
// The reply as the client gets it, in wire form.
Result<Bytes> sizeForClient(const ldns_struct_pkt* query, const ldns_struct_pkt* reply, bool tcp);
// Drops whole records from the end until the compressed message fits `limit`; sets TC
// when it dropped any. A message with TSIG is left whole when it fits, else it keeps only
// its question, with TC set.
void truncateTo(ldns_struct_pkt* m, size_t limit);

}  // namespace torvane::dns
