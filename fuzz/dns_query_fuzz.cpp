// Hostile packets on both sides of the DNS proxy. The first byte picks the side:
//  - even: a client's message through the server's acceptance rules and the query path
//    (with an empty pool, so every accepted query is answered by the proxy itself), and
//    the wire walk that lets a query go on unparsed against ldns's reading of it;
//  - odd: a datagram from an upstream, read for a fixed query, then everything the query
//    path does with an answer: block markers, the sinkhole, the cache and the fitting to
//    clients over UDP (with and without EDNS) and TCP, by the ldns path and by the
//    wire-form edits, which must agree whenever they take the answer; and the reader of
//    plain answers, which passes answers on without ldns: whatever it takes, ldns must read
//    the same way (the question, the code, the TTLs, the cache key and the outage answer).
// No crash, no read past a buffer, and every answer stays within the client's limit.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>

#include "internal/base/clock.hpp"
#include "internal/dns/cache.hpp"
#include "internal/dns/proxy.hpp"
#include "internal/dns/proxy_sizing.hpp"
#include "internal/dns/wire.hpp"

#include <ldns/ldns.h>

namespace {

using namespace torvane;

dns::Bytes fixedQuery(int edns) {
  // a.example. A IN, ID 0x1234, RD; with an OPT record of the given size when edns >= 0.
  dns::Bytes q{0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(edns >= 0),
               0x01, 'a',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',  0x00, 0x00, 0x01, 0x00, 0x01};
  if (edns >= 0) {
    dns::Bytes opt{0x00, 0x00, 0x29, static_cast<uint8_t>(edns >> 8), static_cast<uint8_t>(edns), 0, 0, 0, 0, 0, 0};
    q.insert(q.end(), opt.begin(), opt.end());
  }
  return q;
}

std::shared_ptr<dns::Proxy> clientSideProxy() {
  static auto p = [] {
    auto proxy = dns::Proxy::NewProxy(nullptr);
    proxy->SetPermittedUpstreams({});
    return proxy;
  }();
  return p;
}

// The upstream's EDNS options travel to the client as they came, outside the trimming.
void checkFits(const torvane::Result<dns::Bytes>& out, size_t limit, const ldns_pkt* answer) {
  size_t opt = ldns_pkt_edns_data(answer) ? ldns_rdf_size(ldns_pkt_edns_data(answer)) + 11 : 11;
  if (out && out->size() > limit + opt) std::abort();
}

dns::Bytes canonical(std::span<const uint8_t> wire) {
  auto m = dns::parseMsg(wire);
  if (!m) std::abort();  // the wire edits made something ldns cannot read
  return dns::packMsg(m->get()).value_or(dns::Bytes());
}

// Whether ldns writes the message back as it read it; for records it cannot render (data
// of the wrong length for the type, say) it does not, and the wire edits, which pass the
// upstream's records on as they came, are then the truer copy.
bool roundTrips(const ldns_pkt* m) {
  auto once = dns::packMsg(m);
  if (!once) return false;
  auto back = dns::parseMsg(*once);
  if (!back) return false;
  for (auto count : {ldns_pkt_ancount, ldns_pkt_nscount, ldns_pkt_arcount}) {
    if (count(back->get()) != count(m)) return false;
  }
  return dns::packMsg(back->get()).value_or(dns::Bytes()) == *once;
}

// The wire edits against the ldns path for one client. Where the ldns path trimmed records
// the upstream's own compression may have let the whole answer fit: only the size counts.
void checkWire(std::span<const uint8_t> clientWire, const ldns_pkt* query, std::span<const uint8_t> reply,
               const ldns_pkt* answer, bool tcp) {
  size_t limit = dns::clientLimit(query, tcp);
  auto fitted = dns::fitReplyWire(clientWire, reply, ldns_pkt_edns(query), ldns_pkt_edns_do(query), limit);
  if (!fitted) return;
  if (fitted->size() > limit) std::abort();
  auto want = dns::sizeForClient(query, answer, tcp);
  if (!want) return;
  auto wantMsg = dns::parseMsg(*want);
  if (!wantMsg) std::abort();
  if (ldns_pkt_tc(wantMsg->get()) != ldns_pkt_tc(answer) || !roundTrips(answer)) return;
  if (canonical(*fitted) != canonical(*want)) std::abort();
}

// A plain answer is one ldns reads too, to the same question and code, with the same
// lifetime and key in the cache and the same outage answer made of it.
void checkPlain(std::span<const uint8_t> clientWire, const ldns_pkt* query, std::span<const uint8_t> reply) {
  auto plain = dns::plainAnswer(clientWire, reply);
  if (!plain) return;
  auto parsed = dns::readUDPReply(query, dns::wireID(reply), reply);
  if (!parsed || !*parsed) std::abort();
  const ldns_pkt* m = parsed->get();
  if (ldns_pkt_get_rcode(m) != LDNS_RCODE_NOERROR || ldns_pkt_tc(m)) std::abort();
  if (std::clamp(plain->minTTL, dns::kMinCacheTTL, dns::kMaxCacheTTL) != dns::responseTTL(m) && plain->anyTTL) std::abort();
  auto key = dns::wireQuestionKey(reply, *plain);
  if (key && *key != dns::questionKey(m)) std::abort();
  FakeClock clock;
  dns::answerCache byWire(clock), byMsg(clock);
  byWire.store(reply, *plain);
  byMsg.store(m);
  if (byWire.size() != byMsg.size()) std::abort();
  auto a = byWire.stale(query);
  auto b = byMsg.stale(query);
  if (bool(a) != bool(b)) std::abort();
  if (a && dns::packMsg(a.get()).value_or(dns::Bytes()) != dns::packMsg(b.get()).value_or(dns::Bytes())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    bool tcp = data[0] & 2;
    auto out = clientSideProxy()->serveMessage(body, tcp);
    if (out && out->size() > (tcp ? dns::kMaxTCPSize : dns::kEDNSSize)) std::abort();
    auto parsed = dns::parseMsg(body);
    // A query the walk reads goes on unparsed: ldns must read it too, to the same EDNS state.
    if (auto l = dns::walkMessage(body)) {
      if (!parsed) std::abort();
      if (l->optCount == 1 && !l->optElsewhere) {
        const ldns_pkt* m = parsed->get();
        uint16_t size = static_cast<uint16_t>((body[l->optFixed + 2] << 8) | body[l->optFixed + 3]);
        if (!ldns_pkt_edns(m) || ldns_pkt_edns_udp_size(m) != size ||
            ldns_pkt_edns_do(m) != ((body[l->optFixed + 6] & 0x80) != 0)) {
          std::abort();
        }
      }
      if (l->optCount == 0 && !l->optElsewhere && ldns_pkt_edns(parsed->get())) std::abort();
    }
    if (!parsed) return 0;
    if (auto up = dns::upstreamQueryWire(body, 0x5151)) {
      dns::Msg want = dns::upstreamQuery(parsed->get());
      ldns_pkt_set_id(want.get(), 0x5151);
      auto packed = dns::packMsg(want.get());
      if (packed && canonical(*up) != canonical(*packed)) std::abort();
    }
    return 0;
  }
  static FakeClock clock;
  static dns::answerCache cache(clock);
  static const dns::Bytes q = fixedQuery(-1);
  static const dns::Bytes qEDNS = fixedQuery(4096);
  auto query = dns::parseMsg(q);
  auto queryEDNS = dns::parseMsg(qEDNS);
  if (!query || !queryEDNS) std::abort();
  checkPlain(q, query->get(), body);
  checkPlain(qEDNS, queryEDNS->get(), body);
  auto reply = dns::readUDPReply(query->get(), body);
  if (!reply || !*reply) return 0;
  dns::Msg answer = std::move(*reply);
  auto [md, blocked] = dns::ParseBlockedResponseWithMetadata(query->get(), answer.get());
  (void)md;
  if (blocked) answer = dns::sinkholeResponse(query->get());
  if (!blocked) {
    checkWire(q, query->get(), body, answer.get(), false);
    checkWire(qEDNS, queryEDNS->get(), body, answer.get(), false);
    checkWire(q, query->get(), body, answer.get(), true);
  }
  cache.store(answer.get());
  checkFits(dns::sizeForClient(query->get(), answer.get(), false), dns::kMinUDPSize, answer.get());
  checkFits(dns::sizeForClient(queryEDNS->get(), answer.get(), false), dns::kEDNSSize, answer.get());
  checkFits(dns::sizeForClient(query->get(), answer.get(), true), dns::kMaxTCPSize, answer.get());
  if (auto stale = cache.stale(queryEDNS->get())) {
    checkFits(dns::sizeForClient(queryEDNS->get(), stale.get(), false), dns::kEDNSSize, stale.get());
  }
  clock.advance(std::chrono::minutes(1));
  return 0;
}
