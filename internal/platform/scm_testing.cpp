#include "internal/platform/scm_testing.hpp"

namespace torvane::platform::scm {

ServiceTestDriver::ServiceTestDriver()
    : dispatcher_([this](const ServiceStatus& s) {
        std::lock_guard lock(mu_);
        statuses_.push_back(s);
        cv_.notify_all();
      }) {}

ServiceTestDriver::~ServiceTestDriver() { (void)dispatcher_.wait(); }

void ServiceTestDriver::start(Handler& handler, std::vector<std::string> args) {
  dispatcher_.start(handler, std::move(args));
}

std::vector<ServiceStatus> ServiceTestDriver::statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

bool ServiceTestDriver::waitForStatuses(size_t count, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return statuses_.size() >= count; });
}

}  // namespace torvane::platform::scm
