#include "internal/dns/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include <ldns/ldns.h>

namespace torvane::dns {

namespace {

// Whether ldns would meet a second TSIG record in the message's additional section. ldns
// keeps one signature per message and drops an earlier one without freeing it, so each such
// message would leak; it is malformed anyway (the signature is the additional section's
// last record). Records are read as ldns reads them, so both agree on where each one is;
// only a message carrying the type's bytes at all is read twice.
bool repeatsTSIG(std::span<const uint8_t> wire) {
  static constexpr std::array<uint8_t, 2> kTSIG{0x00, 0xfa};
  if (std::ranges::search(wire.subspan(kHeaderLen), kTSIG).empty()) return false;
  auto count = [&](size_t at) { return size_t{wire[at]} << 8 | wire[at + 1]; };
  const size_t qd = count(4), an = count(6), ns = count(8);
  size_t ar = count(10);
  size_t pos = kHeaderLen;
  size_t signatures = 0;
  auto next = [&](ldns_pkt_section section) -> std::optional<ldns_rr_type> {
    ldns_rr* rr = nullptr;
    if (ldns_wire2rr(&rr, wire.data(), wire.size(), &pos, section) != LDNS_STATUS_OK || rr == nullptr) {
      ldns_rr_free(rr);
      return std::nullopt;
    }
    ldns_rr_type type = ldns_rr_get_type(rr);
    ldns_rr_free(rr);
    return type;
  };
  for (size_t i = 0; i < qd; i++) {
    if (!next(LDNS_SECTION_QUESTION)) return false;
  }
  for (size_t i = 0; i < an + ns; i++) {
    if (!next(i < an ? LDNS_SECTION_ANSWER : LDNS_SECTION_AUTHORITY)) return false;
  }
  // ldns counts a signature out of the section as it meets it, as here.
  for (size_t i = 0; i < ar; i++) {
    auto type = next(LDNS_SECTION_ADDITIONAL);
    if (!type) return false;
    if (*type == LDNS_RR_TYPE_TSIG) {
      if (++signatures > 1) return true;
      ar--;
    }
  }
  return false;
}

}  // namespace

void PktDeleter::operator()(ldns_struct_pkt* p) const { ldns_pkt_free(p); }

Result<Msg> parseMsg(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderLen) return fail(Error("dns: short read", ErrMalformed));
  if (repeatsTSIG(wire)) return fail(Error("dns: unpack: more than one TSIG record", ErrMalformed));
  ldns_pkt* p = nullptr;
  ldns_status st = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK || p == nullptr) {
    if (p) ldns_pkt_free(p);
    return fail(Error(fmt::format("dns: unpack: {}", ldns_get_errorstr_by_id(st)), ErrMalformed));
  }
  return Msg(p);
}

Result<Bytes> packMsg(const ldns_struct_pkt* m) {
  uint8_t* out = nullptr;
  size_t len = 0;
  ldns_status st = ldns_pkt2wire(&out, m, &len);
  if (st != LDNS_STATUS_OK || out == nullptr) {
    free(out);
    return failf("dns: pack: {}", ldns_get_errorstr_by_id(st));
  }
  Bytes b(out, out + len);
  free(out);
  return b;
}

Msg cloneMsg(const ldns_struct_pkt* m) { return Msg(ldns_pkt_clone(m)); }

}  // namespace torvane::dns
