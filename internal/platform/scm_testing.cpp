#include "internal/platform/scm_testing.hpp"

namespace torvane::platform::scm {

ServiceTestDriver::ServiceTestDriver()
    : dispatcher_([this](const ServiceStatus& s) {
        MutexLock lock(mu_);
        statuses_.push_back(s);
        cv_.notify_all();
      }) {}

ServiceTestDriver::~ServiceTestDriver() { (void)dispatcher_.wait(); }

void ServiceTestDriver::start(Handler& handler, std::vector<std::string> args) {
  dispatcher_.start(handler, std::move(args));
}

std::vector<ServiceStatus> ServiceTestDriver::statuses() const {
  MutexLock lock(mu_);
  return statuses_;
}

bool ServiceTestDriver::waitForStatuses(size_t count, Duration limit) const {
  MutexLock lock(mu_);
  return cv_.wait_for(mu_, limit, [&]() REQUIRES(mu_) { return statuses_.size() >= count; });
}

}  // namespace torvane::platform::scm
