#include "internal/dns/message.hpp"

#include <fmt/format.h>

#include <ldns/ldns.h>

namespace torvane::dns {

void PktDeleter::operator()(ldns_struct_pkt* p) const { ldns_pkt_free(p); }

Result<Msg> parseMsg(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderLen) return fail(Error("dns: short read", ErrMalformed));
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
