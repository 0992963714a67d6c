#include "internal/dns/proxy_sizing.hpp"

#include <array>
#include <map>
#include <memory>

#include "internal/base/context.hpp"

#include <ldns/ldns.h>

namespace torvane::dns {
namespace {

// One read buffer per thread that exchanges: a worker reuses it for every query, so no
// exchange allocates 64 KiB. On the heap, made on a thread's first exchange: an array held
// in thread-local storage itself would be part of every thread's start-up block, zeroed on
// each thread of the process (the agent's many mostly sleeping ones too) and kept resident
// on its stack.
std::span<uint8_t> readBuffer() {
  thread_local std::unique_ptr<std::array<uint8_t, 65535>> buf;
  if (!buf) buf = std::make_unique<std::array<uint8_t, 65535>>();
  return *buf;
}

// Each worker keeps one connected socket per upstream instead of opening one per
// exchange: the socket calls cost more than the rest of a query. Late answers to an
// earlier exchange on the same socket are told apart by ID and question, like forged ones,
// and a socket whose exchange failed is not used again.
constexpr size_t kMaxUpstreamSockets = 64;
thread_local std::map<std::string, platform::UdpConn> upstreamSockets;

Result<platform::UdpConn*> upstreamSocket(const platform::AddrPort& to, const std::string& key,
                                         const platform::NetInterrupt& intr) {
  if (intr.fired()) upstreamSockets.clear();
  auto it = upstreamSockets.find(key);
  if (it != upstreamSockets.end()) return &it->second;
  auto conn = platform::UdpConn::dial(to, intr);
  if (!conn) return fail(conn.error());
  if (upstreamSockets.size() >= kMaxUpstreamSockets) upstreamSockets.clear();
  return &upstreamSockets.emplace(key, std::move(*conn)).first->second;
}

void dropUpstreamSocket(const std::string& key) { upstreamSockets.erase(key); }

void clearEDNS(ldns_pkt* m) {
  ldns_pkt_set_edns_udp_size(m, 0);
  ldns_pkt_set_edns_extended_rcode(m, 0);
  ldns_pkt_set_edns_version(m, 0);
  ldns_pkt_set_edns_z(m, 0);
  ldns_rdf_deep_free(ldns_pkt_edns_data(m));
  ldns_pkt_set_edns_data(m, nullptr);
  ldns_pkt_set_edns_option_list(m, nullptr);
  m->_edns_present = 0;
}

size_t rrWireSize(const ldns_rr* rr) {
  size_t n = ldns_rdf_size(ldns_rr_owner(rr)) + 10;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) n += ldns_rdf_size(ldns_rr_rdf(rr, i));
  return n;
}

size_t uncompressedSize(const ldns_pkt* m) {
  size_t n = kHeaderLen;
  const ldns_rr_list* q = ldns_pkt_question(m);
  for (size_t i = 0; i < ldns_rr_list_rr_count(q); i++) n += ldns_rdf_size(ldns_rr_owner(ldns_rr_list_rr(q, i))) + 4;
  for (const ldns_rr_list* l : {ldns_pkt_answer(m), ldns_pkt_authority(m), ldns_pkt_additional(m)}) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(l); i++) n += rrWireSize(ldns_rr_list_rr(l, i));
  }
  if (ldns_pkt_edns(m)) n += 11 + (ldns_pkt_edns_data(m) ? ldns_rdf_size(ldns_pkt_edns_data(m)) : 0);
  return n;
}

size_t packedSize(const ldns_pkt* m) {
  uint8_t* out = nullptr;
  size_t len = 0;
  if (ldns_pkt2wire(&out, m, &len) != LDNS_STATUS_OK) len = SIZE_MAX;
  free(out);
  return len;
}

}  // namespace

Result<platform::AddrPort> upstreamAddr(const std::string& upstream) {
  auto ap = platform::AddrPort::parse(upstream);
  if (!ap) return fail(Error(fmt::format("dial {}: {}", upstream, ap.error().message()), platform::ErrNetwork));
  return ap;
}

Msg upstreamQuery(const ldns_struct_pkt* query) {
  Msg q = cloneMsg(query);
  if (!ldns_pkt_edns(q.get())) {
    clearEDNS(q.get());
    q->_edns_present = 1;
  }
  ldns_pkt_set_edns_udp_size(q.get(), kEDNSSize);
  return q;
}

bool isMalformedErr(const Error& err) {
  if (err.is(platform::ErrNetwork)) return false;
  return err.is(ErrMalformed);
}

bool questionMatches(const ldns_struct_pkt* query, const ldns_struct_pkt* reply) {
  const ldns_rr_list* rq = ldns_pkt_question(reply);
  const ldns_rr_list* qq = ldns_pkt_question(query);
  if (ldns_rr_list_rr_count(rq) == 0) return true;
  if (ldns_rr_list_rr_count(rq) != ldns_rr_list_rr_count(qq)) return false;
  const ldns_rr* a = ldns_rr_list_rr(qq, 0);
  const ldns_rr* b = ldns_rr_list_rr(rq, 0);
  return ldns_rr_get_type(a) == ldns_rr_get_type(b) && ldns_rr_get_class(a) == ldns_rr_get_class(b) &&
         ldns_dname_compare(ldns_rr_owner(a), ldns_rr_owner(b)) == 0;
}

Result<Msg> udpExchange(const exchangeConfig& cfg, const ldns_struct_pkt* query, const std::string& upstream) {
  auto deadline = platform::NetClock::now() + cfg.timeout;
  auto to = upstreamAddr(upstream);
  if (!to) return fail(to.error());
  auto wire = packMsg(query);
  if (!wire) return fail(wire.error());
  auto conn = upstreamSocket(*to, upstream, cfg.intr);
  if (!conn) return fail(conn.error());
  if (auto st = (*conn)->send(*wire); !st) {
    dropUpstreamSocket(upstream);
    return fail(st.error());
  }
  auto buf = readBuffer();
  for (;;) {
    auto n = (*conn)->recv(buf, deadline, cfg.intr);
    if (!n) {
      dropUpstreamSocket(upstream);
      return fail(n.error());
    }
    auto reply = readUDPReply(query, buf.first(*n));
    if (!reply) return fail(reply.error());
    if (*reply) return std::move(*reply);
  }
}

Result<Msg> readUDPReply(const ldns_struct_pkt* query, std::span<const uint8_t> dgram) {
  return readUDPReply(query, ldns_pkt_id(query), dgram);
}

Result<Msg> readUDPReply(const ldns_struct_pkt* query, uint16_t id, std::span<const uint8_t> dgram) {
  if (dgram.size() < kHeaderLen) return fail(Error("dns: short read", ErrMalformed));
  if (wireID(dgram) != id) return Msg();  // stray or forged: keep listening
  auto reply = parseMsg(dgram);
  if (!reply) return fail(reply.error());
  if (!questionMatches(query, reply->get())) return Msg();
  return reply;
}

Result<Msg> tcpExchange(const exchangeConfig& cfg, const ldns_struct_pkt* query, const std::string& upstream) {
  auto to = upstreamAddr(upstream);
  if (!to) return fail(to.error());
  auto wire = packMsg(query);
  if (!wire) return fail(wire.error());
  auto conn = platform::TcpStream::dial(*to, platform::NetClock::now() + cfg.timeout, cfg.intr);
  if (!conn) return fail(conn.error());
  auto deadline = platform::NetClock::now() + cfg.timeout;
  Bytes framed;
  framed.reserve(wire->size() + 2);
  framed.push_back(static_cast<uint8_t>(wire->size() >> 8));
  framed.push_back(static_cast<uint8_t>(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());
  if (auto st = conn->writeAll(framed, deadline, cfg.intr); !st) return fail(st.error());
  std::array<uint8_t, 2> lenBuf{};
  if (auto st = conn->readFull(lenBuf, deadline, cfg.intr); !st) return fail(st.error());
  size_t len = (size_t{lenBuf[0]} << 8) | lenBuf[1];
  auto buf = readBuffer().first(len);
  if (auto st = conn->readFull(buf, deadline, cfg.intr); !st) return fail(st.error());
  Result<Msg> reply = parseMsg(buf);
  if (reply && ldns_pkt_id(reply->get()) != ldns_pkt_id(query)) {
    reply = fail(Error("dns: id mismatch", ErrMalformed));
  }
  if (!reply) return fail(Error(fmt::format("{}: {}", errUnusableAnswer.message(), reply.error().message()),
                                errUnusableAnswer));
  return reply;
}

Result<Msg> exchangeUpstream(const exchangeConfig& cfg, const ldns_struct_pkt* query, const std::string& upstream,
                             bool clientTCP) {
  Msg q = upstreamQuery(query);
  if (clientTCP) return tcpExchange(cfg, q.get(), upstream);
  return finishUDPExchange(cfg, q.get(), upstream, udpExchange(cfg, q.get(), upstream));
}

bool needsTCPRetry(const Result<Msg>& udp) {
  return udp ? ldns_pkt_tc(udp->get()) : isMalformedErr(udp.error());
}

Result<Msg> finishUDPExchange(const exchangeConfig& cfg, const ldns_struct_pkt* q, const std::string& upstream,
                              Result<Msg> udp) {
  if (!needsTCPRetry(udp)) return udp;
  bool truncated = bool(udp);
  auto tcp = tcpExchange(cfg, q, upstream);
  if (tcp) return tcp;
  std::string udpText = truncated ? "truncated (TC)" : udp.error().message();
  if (tcp.error().is(errUnusableAnswer)) {
    return fail(Error(fmt::format("{}: udp: {}; tcp: {}", errUnusableAnswer.message(), udpText, tcp.error().message()),
                      errUnusableAnswer));
  }
  return fail(Error(fmt::format("tcp retry after udp {}: {}", udpText, tcp.error().message()), tcp.error()));
}

size_t clientLimit(const ldns_struct_pkt* query, bool tcp) {
  return clientLimit(ldns_pkt_edns(query), ldns_pkt_edns_udp_size(query), tcp);
}

size_t clientLimit(bool edns, uint16_t ednsSize, bool tcp) {
  if (tcp) return kMaxTCPSize;
  if (!edns) return kMinUDPSize;
  return std::clamp<size_t>(ednsSize, kMinUDPSize, kEDNSSize);
}

void truncateTo(ldns_struct_pkt* m, size_t limit) {
  if (ldns_rr* sig = ldns_pkt_tsig(m)) {
    // A signature covers the whole message: one cut record by record no longer verifies.
    // Whole if it fits, else nothing but the question and TC, so the client asks over TCP.
    if (packedSize(m) <= limit) return;
    ldns_rr_free(sig);
    ldns_pkt_set_tsig(m, nullptr);
    for (ldns_rr_list* l : {ldns_pkt_answer(m), ldns_pkt_authority(m), ldns_pkt_additional(m)}) {
      for (size_t i = 0; i < ldns_rr_list_rr_count(l); i++) ldns_rr_free(ldns_rr_list_rr(l, i));
      ldns_rr_list_set_rr_count(l, 0);
    }
    ldns_pkt_set_ancount(m, 0);
    ldns_pkt_set_nscount(m, 0);
    ldns_pkt_set_arcount(m, 0);
    ldns_pkt_set_tc(m, true);
    return;
  }
  if (uncompressedSize(m) <= limit) return;
  std::array<ldns_rr_list*, 3> lists{ldns_pkt_answer(m), ldns_pkt_authority(m), ldns_pkt_additional(m)};
  std::array<size_t, 3> orig{};
  size_t total = 0;
  for (size_t i = 0; i < 3; i++) total += orig[i] = ldns_rr_list_rr_count(lists[i]);
  auto keep = [&](size_t k) {
    std::array<size_t, 3> n{};
    for (size_t i = 0; i < 3; i++) {
      n[i] = std::min(k, orig[i]);
      k -= n[i];
      ldns_rr_list_set_rr_count(lists[i], n[i]);
    }
    ldns_pkt_set_ancount(m, static_cast<uint16_t>(n[0]));
    ldns_pkt_set_nscount(m, static_cast<uint16_t>(n[1]));
    ldns_pkt_set_arcount(m, static_cast<uint16_t>(n[2]));
  };
  // The compressed size only grows with every record kept, so the longest prefix of
  // records that fits is found by halving.
  size_t lo = 0, hi = total;
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    keep(mid);
    if (packedSize(m) <= limit) lo = mid;
    else hi = mid - 1;
  }
  // Free what is dropped, then settle on the kept prefix.
  size_t k = lo;
  for (size_t i = 0; i < 3; i++) {
    size_t kept = std::min(k, orig[i]);
    k -= kept;
    ldns_rr_list_set_rr_count(lists[i], orig[i]);
    for (size_t j = kept; j < orig[i]; j++) ldns_rr_free(ldns_rr_list_rr(lists[i], j));
  }
  keep(lo);
  if (lo < total) ldns_pkt_set_tc(m, true);
}

Result<Bytes> sizeForClient(const ldns_struct_pkt* query, const ldns_struct_pkt* reply, bool tcp) {
  Msg r = cloneMsg(reply);
  ldns_pkt_set_id(r.get(), ldns_pkt_id(query));
  ldns_rr_list_deep_free(ldns_pkt_question(r.get()));
  ldns_rr_list* qs = ldns_rr_list_clone(ldns_pkt_question(query));
  ldns_pkt_set_question(r.get(), qs);
  ldns_pkt_set_qdcount(r.get(), static_cast<uint16_t>(ldns_rr_list_rr_count(qs)));
  if (ldns_pkt_edns(query)) {
    if (!ldns_pkt_edns(r.get())) {
      clearEDNS(r.get());
      r->_edns_present = 1;
    }
    ldns_pkt_set_edns_udp_size(r.get(), kEDNSSize);
    if (!ldns_pkt_edns_do(query)) ldns_pkt_set_edns_do(r.get(), false);
  } else {
    unsigned full = (unsigned{ldns_pkt_edns_extended_rcode(r.get())} << 4) | ldns_pkt_get_rcode(r.get());
    clearEDNS(r.get());
    if (full > 15) ldns_pkt_set_rcode(r.get(), LDNS_RCODE_SERVFAIL);
  }
  truncateTo(r.get(), clientLimit(query, tcp));
  return packMsg(r.get());
}

}  // namespace torvane::dns
