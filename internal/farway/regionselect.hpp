// Picks the egress region to move to: the first preferred region that is neither the one
// in use nor used recently, else the least recently used one.
#pragma once

#include <string>
#include <vector>

#include "internal/base/mutex.hpp"

namespace torvane::farway {

struct SelectorConfig {
  std::vector<std::string> Preferred;
  int RecentSize = 3;
};

class Selector {
 public:
  explicit Selector(SelectorConfig cfg);

  // An empty region is ignored.
  void MarkActive(const std::string& region) EXCLUDES(mu_);
  // The trigger takes no part in the choice; empty when there is nothing to move to.
  std::string Pick(const std::string& trigger) const EXCLUDES(mu_);
  std::vector<std::string> Recent() const EXCLUDES(mu_);
  std::string Current() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  const std::vector<std::string> preferred_;
  const size_t recentSize_;
  std::vector<std::string> recent_ GUARDED_BY(mu_);  // oldest first
  std::string currentRegion_ GUARDED_BY(mu_);
};

}  // namespace torvane::farway
