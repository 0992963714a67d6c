// DNS messages walked in wire form without building them: the few edits the hot path makes
// (the ID, the question's letter case, the OPT record) cost a copy instead of a parse and
// a pack. Every function gives nullopt for a message it does not handle, and the caller
// falls back to the full ldns path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/dns/message.hpp"

namespace torvane::dns {

struct wireLayout {
  uint16_t counts[4] = {};   // question, answer, authority, additional
  size_t questionEnd = 0;    // after the first question
  size_t end = 0;            // after the last record; anything beyond is not part of it
  size_t optCount = 0;       // OPT records in the additional section
  size_t optStart = 0;       // the first one's owner name
  size_t optFixed = 0;       // its type field: class (the UDP size) at +2, TTL at +4
  bool optLast = false;      // it is the message's last record
  bool optElsewhere = false; // an OPT record outside the additional section
};

// The message's sections, when every name and record lies within it and every record is of
// a common type with data of exactly its form.
std::optional<wireLayout> walkMessage(std::span<const uint8_t> m);

// The query an upstream gets for a client's query: under `id`, with an OPT record offering
// kEDNSSize (the client's own OPT otherwise kept as it is).
std::optional<Bytes> upstreamQueryWire(std::span<const uint8_t> clientQuery, uint16_t id);

// An upstream's reply fitted to the client as the ldns path does it (the client's ID and
// question, the OPT record set for the client's EDNS state), when the result needs no
// trimming to `limit`.
std::optional<Bytes> fitReplyWire(std::span<const uint8_t> clientQuery, std::span<const uint8_t> reply,
                                  bool clientEDNS, bool clientDO, size_t limit);

}  // namespace torvane::dns
