#include "internal/platform/wgengine_fake.hpp"

namespace torvane::platform {

FakeWgEngine::FakeWgEngine(std::string name, std::shared_ptr<uapi::MemoryDevice> dev)
    : name_(std::move(name)), dev_(dev ? std::move(dev) : std::make_shared<uapi::MemoryDevice>()) {}

namespace {
Error closedError() { return Error("wireguard engine closed"); }
}  // namespace

Status FakeWgEngine::ipcSet(std::string_view body) {
  if (gone()) return fail(closedError());
  return dev_->set(body);
}

Result<std::string> FakeWgEngine::ipcGet() {
  if (gone()) return fail(closedError());
  return dev_->get();
}

Status FakeWgEngine::bindUpdate() {
  MutexLock lock(mu_);
  if (closed_ || exit_) return fail(closedError());
  if (bindError_) {
    Error e = *bindError_;
    bindError_.reset();
    return fail(e);
  }
  ++bindUpdates_;
  return ok();
}

Status FakeWgEngine::sendRawUDP(std::span<const uint8_t> payload, const AddrPort& target) {
  MutexLock lock(mu_);
  if (closed_ || exit_) return fail(closedError());
  sent_.push_back(Sent{{payload.begin(), payload.end()}, target});
  return ok();
}

Status FakeWgEngine::close() {
  MutexLock lock(mu_);
  closed_ = true;
  return ok();
}

std::vector<FakeWgEngine::Sent> FakeWgEngine::sent() const {
  MutexLock lock(mu_);
  return sent_;
}

int FakeWgEngine::bindUpdates() const {
  MutexLock lock(mu_);
  return bindUpdates_;
}

bool FakeWgEngine::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

void FakeWgEngine::failNextBindUpdate(Error e) {
  MutexLock lock(mu_);
  bindError_ = std::move(e);
}

void FakeWgEngine::die(int status) {
  MutexLock lock(mu_);
  exit_ = status;
}

std::optional<int> FakeWgEngine::exited() {
  MutexLock lock(mu_);
  if (closed_) return std::nullopt;
  return exit_;
}

bool FakeWgEngine::gone() const {
  MutexLock lock(mu_);
  return closed_ || exit_;
}

}  // namespace torvane::platform
