#include "internal/farway/regionselect.hpp"

#include <algorithm>

namespace torvane::farway {

Selector::Selector(SelectorConfig cfg)
    : preferred_(std::move(cfg.Preferred)), recentSize_(cfg.RecentSize > 0 ? static_cast<size_t>(cfg.RecentSize) : 0) {}

void Selector::MarkActive(const std::string& region) {
  if (region.empty()) return;
  MutexLock l(mu_);
  currentRegion_ = region;
  if (!recent_.empty() && recent_.back() == region) return;
  recent_.push_back(region);
  while (recent_.size() > recentSize_) recent_.erase(recent_.begin());
}

std::string Selector::Pick(const std::string&) const {
  MutexLock l(mu_);
  if (preferred_.empty()) return {};
  for (const auto& r : preferred_) {
    if (r != currentRegion_ && std::find(recent_.begin(), recent_.end(), r) == recent_.end()) return r;
  }
  for (const auto& r : recent_) {
    if (r != currentRegion_) return r;
  }
  return {};
}

std::vector<std::string> Selector::Recent() const {
  MutexLock l(mu_);
  return recent_;
}

std::string Selector::Current() const {
  MutexLock l(mu_);
  return currentRegion_;
}

}  // namespace torvane::farway
