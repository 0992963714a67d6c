#include "internal/dns/cache.hpp"

#include <algorithm>
#include <vector>

#include <ldns/ldns.h>

namespace torvane::dns {
namespace {

// The question's name in lower case, in presentation form with the trailing dot. Names of
// letters, digits, '-' and '_' only (nearly all) are written here; ldns writes the others,
// with its escapes, at the cost of a large buffer per call.
std::string lowerName(const ldns_rdf* name) {
  const uint8_t* d = ldns_rdf_data(name);
  size_t n = ldns_rdf_size(name);
  std::string plain;
  plain.reserve(n);
  bool simple = n > 0;
  for (size_t i = 0; simple && i < n && d[i] != 0; i += size_t{d[i]} + 1) {
    if (i + 1 + d[i] > n) simple = false;
    for (size_t j = i + 1; simple && j <= i + d[i]; j++) {
      simple = plainNameOctet(d[j]);
      plain.push_back(static_cast<char>(asciiLower(d[j])));
    }
    plain.push_back('.');
  }
  if (simple) return plain.empty() ? "." : plain;
  char* s = ldns_rdf2str(name);
  std::string out = s ? s : "";
  free(s);
  for (auto& c : out) c = static_cast<char>(asciiLower(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace

std::string questionKey(const ldns_struct_pkt* m) {
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(m), 0);
  return cacheKey(lowerName(ldns_rr_owner(q)), ldns_rr_get_type(q), ldns_rr_get_class(q));
}

std::string cacheKey(std::string_view name, uint16_t type, uint16_t cls) {
  return fmt::format("{}|{}|{}", name, type, cls);
}

namespace {

// The lowest TTL of the records, when there are any, within the cache's bounds.
uint32_t boundedTTL(bool any, uint32_t min) { return any ? std::clamp(min, kMinCacheTTL, kMaxCacheTTL) : kMinCacheTTL; }

bool storableCode(uint8_t rcode) { return rcode == LDNS_RCODE_NOERROR || rcode == LDNS_RCODE_NXDOMAIN; }

}  // namespace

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
  return boundedTTL(any, min);
}

namespace {

bool storable(const ldns_pkt* reply) {
  if (reply == nullptr || ldns_rr_list_rr_count(ldns_pkt_question(reply)) != 1 || ldns_pkt_tc(reply)) return false;
  return storableCode(ldns_pkt_get_rcode(reply));
}

}  // namespace

void answerCache::store(const ldns_struct_pkt* reply) {
  if (storable(reply)) store(cloneMsg(reply));
}

void answerCache::store(Msg reply) {
  if (!storable(reply.get())) return;
  TimePoint now = clock_.now();
  TimePoint expires = now + std::chrono::seconds(responseTTL(reply.get()));
  std::string key = questionKey(reply.get());
  put(std::move(key), cacheEntry{std::shared_ptr<ldns_struct_pkt>(reply.release(), ldns_pkt_free), {}, now, expires});
}

void answerCache::store(std::span<const uint8_t> reply, const wireLayout& layout) {
  bool truncated = (reply[2] & 0x02) != 0;
  if (layout.counts[0] != 1 || truncated || !storableCode(reply[3] & 0x0f)) return;
  auto key = wireQuestionKey(reply, layout);
  if (!key) {
    // A name the key spells with escapes: ldns writes it.
    if (auto m = parseMsg(reply)) store(std::move(*m));
    return;
  }
  TimePoint now = clock_.now();
  TimePoint expires = now + std::chrono::seconds(boundedTTL(layout.anyTTL, layout.minTTL));
  put(std::move(*key), cacheEntry{nullptr, Bytes(reply.begin(), reply.begin() + static_cast<ptrdiff_t>(layout.end)),
                                  now, expires});
}

void answerCache::put(std::string key, cacheEntry e) {
  TimePoint now = e.storedAt;
  MutexLock lock(mu_);
  auto [it, fresh] = entries_.try_emplace(std::move(key));
  std::swap(it->second, e);  // the entry replaced is freed after the lock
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
  std::string key = questionKey(query);
  std::shared_ptr<ldns_struct_pkt> hit;
  Bytes wire;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now > it->second.expiresAt + kStaleLimit) return nullptr;
    hit = it->second.msg;
    if (!hit) wire = it->second.wire;
  }
  Msg out;
  if (hit) {
    out = cloneMsg(hit.get());
  } else if (auto parsed = parseMsg(wire)) {
    out = std::move(*parsed);
  } else {
    return nullptr;
  }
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
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace torvane::dns
