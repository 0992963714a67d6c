// What the portable socket code (sockets.cpp) asks of each system's half beyond sockio: the
// server sockets, the batch read and the waits of a blocked server call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "internal/platform/sockets.hpp"
#include "internal/platform/sockio.hpp"

namespace torvane::platform::netsys {

// The end of a TCP stream before the next read brought anything.
inline const Error ErrEOF{"EOF"};

// A bound UDP server socket, ready for many readers.
Result<SockFd> datagramServer(const AddrPort& at);
// A bound, listening, non-blocking TCP server socket.
Result<SockFd> streamServer(const AddrPort& at);

// One datagram without waiting: its size (cut to buf), nullopt when none is queued. `from`: its
// sender. `skipRefused`: a port-unreachable answer to an earlier send is no failure of this read.
Result<std::optional<size_t>> recvOne(std::intptr_t s, std::span<uint8_t> buf, sockaddr_storage* from,
                                      bool skipRefused);

// What is queued, up to out.size() datagrams, in one call where the system has one. `from`: a
// listener's read, which also learns each datagram's sender and arrival. `skipRefused`: a
// port-unreachable answer to an earlier send is no failure of this read.
Result<size_t> recvBatch(std::intptr_t s, std::span<Datagram> out, bool from, bool skipRefused);

// A blocked accept's wait for the next connection: returns when one may be waiting, when the
// listener was shut down, or after a while of its own.
void awaitConnection(std::intptr_t s);
// Wakes the threads blocked in a server call on s, where the system can.
void wakeServerCalls(std::intptr_t s);

}  // namespace torvane::platform::netsys
