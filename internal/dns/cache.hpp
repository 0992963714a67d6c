// The answer cache: recent answers kept only as an outage fallback, served up to 30
// minutes past their expiry with short TTLs while no upstream answers.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/base/mutex.hpp"
#include "internal/base/clock.hpp"
#include "internal/dns/message.hpp"
#include "internal/dns/wire.hpp"

namespace torvane::dns {

inline constexpr size_t kCacheMaxEntries = 2048;
inline constexpr Duration kStaleLimit = std::chrono::minutes(30);
inline constexpr uint32_t kStaleTTL = 30;
inline constexpr uint32_t kMinCacheTTL = 30;
inline constexpr uint32_t kMaxCacheTTL = 3600;

std::string cacheKey(std::string_view name, uint16_t type, uint16_t cls);
// The key of a message's first question: its name in lower case, in presentation form.
std::string questionKey(const ldns_struct_pkt* m);
// The lifetime of a reply in the cache, in seconds.
uint32_t responseTTL(const ldns_struct_pkt* reply);

class answerCache {
 public:
  explicit answerCache(Clock& clock) : clock_(clock) {}
  void store(const ldns_struct_pkt* reply);
  // The same for a reply the caller has no further use for: kept without a copy.
  void store(Msg reply);
  // The same for a reply in wire form, as walkMessage laid it out: kept as it came, and
  // parsed only if an outage ever serves it.
  void store(std::span<const uint8_t> reply, const wireLayout& layout);
  // The outage answer for a query, or null.
  Msg stale(const ldns_struct_pkt* query);
  size_t size() const;

 private:
  struct cacheEntry {
    std::shared_ptr<ldns_struct_pkt> msg;  // null when the answer is kept in wire form
    Bytes wire;
    TimePoint storedAt, expiresAt;
  };
  void put(std::string key, cacheEntry e);
  void evictLocked(TimePoint now) REQUIRES(mu_);

  Clock& clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, cacheEntry> entries_ GUARDED_BY(mu_);
};

}  // namespace torvane::dns
