// The public-resolver path of the control-plane dialer: a stub resolver of our own (ldns)
// that sends its queries over UDP straight to one resolver, bypassing the operating
// system's resolver and whatever it was told.
#include <chrono>
#include <memory>

#include "internal/platform/cpnet.hpp"
#include "internal/security/dialer.hpp"

// Last: its C headers define names (false, true) that must not reach the standard headers.
#include <ldns/ldns.h>

namespace torvane::security {
namespace {

struct ResolverDeleter {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PktDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfDeleter {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RRListDeleter {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};

void appendAnswers(const ldns_resolver* res, const ldns_rdf* name, ldns_rr_type type, std::vector<std::string>& out) {
  std::unique_ptr<ldns_pkt, PktDeleter> pkt(ldns_resolver_query(res, name, type, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt || ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR) return;
  std::unique_ptr<ldns_rr_list, RRListDeleter> rrs(ldns_pkt_rr_list_by_type(pkt.get(), type, LDNS_SECTION_ANSWER));
  if (!rrs) return;
  for (size_t i = 0; i < ldns_rr_list_rr_count(rrs.get()); ++i) {
    ldns_rdf* rd = ldns_rr_rdf(ldns_rr_list_rr(rrs.get(), i), 0);
    if (rd == nullptr) continue;
    char* s = ldns_rdf2str(rd);
    if (s == nullptr) continue;
    if (auto ip = platform::parseIP(s)) out.push_back(ip->canonical);
    free(s);
  }
}

}  // namespace

std::vector<std::string> lookupViaResolver(const std::string& resolver, const std::string& host, Duration timeout) {
  auto hp = platform::splitHostPort(resolver);
  if (!hp) return {};
  auto ip = platform::parseIP(hp->first);
  int port = std::atoi(hp->second.c_str());
  if (!ip || port <= 0 || port > 65535) return {};

  std::unique_ptr<ldns_resolver, ResolverDeleter> res(ldns_resolver_new());
  std::unique_ptr<ldns_rdf, RdfDeleter> ns(
      ldns_rdf_new_frm_str(ip->v4 ? LDNS_RDF_TYPE_A : LDNS_RDF_TYPE_AAAA, ip->canonical.c_str()));
  const std::string fqdn = host.ends_with('.') ? host : host + ".";
  std::unique_ptr<ldns_rdf, RdfDeleter> name(ldns_dname_new_frm_str(fqdn.c_str()));
  if (!res || !ns || !name) return {};
  if (ldns_resolver_push_nameserver(res.get(), ns.get()) != LDNS_STATUS_OK) return {};
  ldns_resolver_set_port(res.get(), static_cast<uint16_t>(port));
  ldns_resolver_set_usevc(res.get(), false);
  ldns_resolver_set_fallback(res.get(), false);
  ldns_resolver_set_recursive(res.get(), true);
  ldns_resolver_set_retry(res.get(), 1);
  ldns_resolver_set_retrans(res.get(), 0);

  // Both queries share the one budget.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> out;
  for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct timeval tv;
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(left.count() / 1000000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(left.count() % 1000000);
    ldns_resolver_set_timeout(res.get(), tv);
    appendAnswers(res.get(), name.get(), type, out);
  }
  return out;
}

}  // namespace torvane::security
