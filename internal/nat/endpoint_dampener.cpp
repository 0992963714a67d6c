#include "internal/nat/endpoint_dampener.hpp"

#include <algorithm>

#include "internal/platform/netaddr.hpp"

namespace torvane::nat {

std::string endpointHost(const std::string& endpoint) {
  auto hp = platform::splitHostPort(endpoint);
  return hp ? hp->first : endpoint;
}

void endpointDampener::reset() {
  current_.clear();
  recent_.clear();
  unstable_ = false;
  unstableUntil_ = TimePoint{};
}

void endpointDampener::prune(TimePoint now) {
  const TimePoint cutoff = now - kDampenerWindow;
  std::erase_if(recent_, [&](const endpointSighting& s) { return !(s.at > cutoff); });
}

void endpointDampener::record(const std::string& endpoint, TimePoint now) {
  recent_.push_back({endpoint, now});
  while (recent_.size() > kDampenerMaxSightings) recent_.pop_front();
}

bool endpointDampener::seenInWindow(const std::string& host) const {
  return std::any_of(recent_.begin(), recent_.end(),
                     [&](const endpointSighting& s) { return endpointHost(s.endpoint) == host; });
}

int endpointDampener::flips() const {
  int n = 1;  // the change under observation, not yet recorded
  for (size_t i = 1; i < recent_.size(); ++i) {
    if (endpointHost(recent_[i - 1].endpoint) != endpointHost(recent_[i].endpoint)) ++n;
  }
  return n;
}

std::vector<std::string> endpointDampener::distinct(const std::string& extra) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& host) {
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  };
  for (const auto& s : recent_) add(endpointHost(s.endpoint));
  add(extra);
  return out;
}

endpointDecision endpointDampener::observe(const std::string& endpoint, TimePoint now) {
  if (endpoint.empty()) return {};
  prune(now);
  const std::string host = endpointHost(endpoint);
  const bool seenBefore = seenInWindow(host);
  const std::string prevSighting = recent_.empty() ? std::string() : recent_.back().endpoint;
  const bool inHold = unstable_ && now < unstableUntil_;

  endpointDecision d;
  auto accept = [&] {
    current_ = endpoint;
    d.Accepted = true;
    if (unstable_) {
      unstable_ = false;
      d.Exited = true;
    }
  };

  if (endpoint == current_) {
    if (unstable_ && !inHold) {
      unstable_ = false;
      d.Exited = true;
    }
  } else if (host != endpointHost(current_)) {
    if (inHold) {
      if (seenBefore) {
        unstableUntil_ = now + kDampenerHold;
      } else {
        accept();
      }
    } else if (seenBefore && flips() >= kDampenerUnstableFlips) {
      d.Entered = !unstable_;
      unstable_ = true;
      unstableUntil_ = now + kDampenerHold;
      if (d.Entered) d.Addresses = distinct(host);
    } else {
      accept();
    }
  } else if (!inHold && endpoint == prevSighting) {
    accept();
  }
  record(endpoint, now);
  return d;
}

}  // namespace torvane::nat
