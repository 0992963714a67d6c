#include "internal/farway/tunnel.hpp"

namespace torvane::farway {

Status NoopController::Up(const Context&) {
  upCalls_++;
  MutexLock l(mu_);
  if (upErr_) return fail(*upErr_);
  return ok();
}

Status NoopController::Down(const Context&) {
  downCalls_++;
  MutexLock l(mu_);
  if (downErr_) return fail(*downErr_);
  return ok();
}

void NoopController::SetUpError(std::optional<Error> err) {
  MutexLock l(mu_);
  upErr_ = std::move(err);
}

void NoopController::SetDownError(std::optional<Error> err) {
  MutexLock l(mu_);
  downErr_ = std::move(err);
}

}  // namespace torvane::farway
