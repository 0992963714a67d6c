#include "internal/dns/cache.hpp"

#include <algorithm>
#include <vector>

#include <ldns/ldns.h>

namespace torvane::dns {
namespace {

// The question's name in lower case, in presentation form with the trailing dot.
std::string lowerName(const ldns_rdf* name) {
  char* s = ldns_rdf2str(name);
  std::string out = s ? s : "";
  free(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string keyOf(const ldns_pkt* m) {
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(m), 0);
  return cacheKey(lowerName(ldns_rr_owner(q)), ldns_rr_get_type(q), ldns_rr_get_class(q));
}

}  // namespace

std::string cacheKey(std::string_view name, uint16_t type, uint16_t cls) {
  return fmt::format("{}|{}|{}", name, type, cls);
}

uint32_t responseTTL(const ldns_struct_pkt* reply) {
  bool any = false;
  uint32_t min = 0;
  for (const ldns_rr_list* l : {ldns_pkt_answer(reply), ldns_pkt_authority(reply), ldns_pkt_additional(reply)}) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(l); i++) {
      const ldns_rr* rr = ldns_rr_list_rr(l, i);
      if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_OPT) continue;
      uint32_t ttl = ldns_rr_ttl(rr);
      if (!any || ttl < min) min = ttl;
      any = true;
    }
  }
  if (!any) return kMinCacheTTL;
  return std::clamp(min, kMinCacheTTL, kMaxCacheTTL);
}

void answerCache::store(const ldns_struct_pkt* reply) {
  if (reply == nullptr || ldns_rr_list_rr_count(ldns_pkt_question(reply)) != 1 || ldns_pkt_tc(reply)) return;
  auto rcode = ldns_pkt_get_rcode(reply);
  if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN) return;
  TimePoint now = clock_.now();
  cacheEntry e{std::shared_ptr<ldns_struct_pkt>(ldns_pkt_clone(reply), ldns_pkt_free), now,
               now + std::chrono::seconds(responseTTL(reply))};
  std::string key = keyOf(reply);
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::move(key), std::move(e));
  evictLocked(now);
}

void answerCache::evictLocked(TimePoint now) {
  if (entries_.size() <= kCacheMaxEntries) return;
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiresAt + kStaleLimit < now; });
  if (entries_.size() <= kCacheMaxEntries) return;
  std::vector<std::pair<TimePoint, std::string>> byAge;
  byAge.reserve(entries_.size());
  for (const auto& [k, e] : entries_) byAge.emplace_back(e.storedAt, k);
  size_t drop = entries_.size() - kCacheMaxEntries;
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<ptrdiff_t>(drop - 1), byAge.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < drop; i++) entries_.erase(byAge[i].second);
}

Msg answerCache::stale(const ldns_struct_pkt* query) {
  if (ldns_rr_list_rr_count(ldns_pkt_question(query)) != 1) return nullptr;
  TimePoint now = clock_.now();
  std::string key = keyOf(query);
  std::shared_ptr<ldns_struct_pkt> hit;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now > it->second.expiresAt + kStaleLimit) return nullptr;
    hit = it->second.msg;
  }
  Msg out = cloneMsg(hit.get());
  ldns_pkt_set_id(out.get(), ldns_pkt_id(query));
  ldns_rr_list_deep_free(ldns_pkt_question(out.get()));
  ldns_rr_list* qs = ldns_rr_list_clone(ldns_pkt_question(query));
  ldns_pkt_set_question(out.get(), qs);
  ldns_pkt_set_qdcount(out.get(), static_cast<uint16_t>(ldns_rr_list_rr_count(qs)));
  ldns_pkt_set_qr(out.get(), true);
  for (ldns_rr_list* l : {ldns_pkt_answer(out.get()), ldns_pkt_authority(out.get()), ldns_pkt_additional(out.get())}) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(l); i++) {
      ldns_rr* rr = ldns_rr_list_rr(l, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_OPT) ldns_rr_set_ttl(rr, kStaleTTL);
    }
  }
  return out;
}

size_t answerCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace torvane::dns
