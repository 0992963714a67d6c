// DNS messages walked in wire form without building them: the few edits the hot path makes
// (the ID, the question's letter case, the OPT record) cost a copy instead of a parse and
// a pack. Every function gives nullopt for a message it does not handle, and the caller
// falls back to the full ldns path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
  bool anyTTL = false;       // a record other than OPT, whose TTLs give minTTL
  uint32_t minTTL = 0;
  bool dnameIntoQuestion = false;  // a DNAME's target points into the question
};

// What the proxy needs of an upstream's answer to pass it on without parsing it with ldns:
// given only for a plain NOERROR answer (not truncated, no extended code) to exactly the
// client's question, spelled the same up to letter case, whose every name and record the
// walk checked as strictly as ldns reads them.
std::optional<wireLayout> plainAnswer(std::span<const uint8_t> clientQuery, std::span<const uint8_t> reply);
// The same for a client query the caller walked already: `q` is its layout.
std::optional<wireLayout> plainAnswer(std::span<const uint8_t> clientQuery, const wireLayout& q,
                                      std::span<const uint8_t> reply);

// The cache key of the message's first question, as questionKey gives it for the parsed
// message; nullopt for a name with characters that key spells with escapes.
std::optional<std::string> wireQuestionKey(std::span<const uint8_t> m, const wireLayout& l);

// The message's sections, when every name and record lies within it and every record is of
// a common type with data of exactly its form. Names in the question carry no compression
// pointer; every other pointer points back, and every name read through its pointers is
// one ldns reads too (at most 255 octets).
std::optional<wireLayout> walkMessage(std::span<const uint8_t> m);

// The query an upstream gets for a client's query: under `id`, with an OPT record offering
// kEDNSSize (the client's own OPT otherwise kept as it is).
std::optional<Bytes> upstreamQueryWire(std::span<const uint8_t> clientQuery, uint16_t id);
std::optional<Bytes> upstreamQueryWire(std::span<const uint8_t> clientQuery, const wireLayout& l, uint16_t id);

// An upstream's reply fitted to the client as the ldns path does it (the client's ID and
// question, the OPT record set for the client's EDNS state), when the result needs no
// trimming to `limit`.
std::optional<Bytes> fitReplyWire(std::span<const uint8_t> clientQuery, std::span<const uint8_t> reply,
                                  bool clientEDNS, bool clientDO, size_t limit);
// The same for messages the caller walked already: `q` and `r` are their layouts.
std::optional<Bytes> fitReplyWire(std::span<const uint8_t> clientQuery, const wireLayout& q,
                                  std::span<const uint8_t> reply, const wireLayout& r, bool clientEDNS, bool clientDO,
                                  size_t limit);

// ASCII letter case, the only case DNS names know; unlike std::tolower, no locale and no call.
constexpr uint8_t asciiLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }
// The octets a cache key spells as they are: letters, digits, '-' and '_'.
constexpr bool plainNameOctet(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace torvane::dns
