#include "internal/base/worker_pool.hpp"

namespace torvane {

bool WorkerPool::push(Job j) {
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(j));
    // A thread more only when the queued jobs outnumber the threads waiting for one.
    if (jobs_.size() > idle_ && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
      return true;
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

size_t WorkerPool::threads() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void WorkerPool::work() {
  for (;;) {
    Job j;
    {
      MutexLock lock(mu_);
      ++idle_;
      cv_.wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      j = std::move(jobs_.front());
      jobs_.pop_front();
    }
    j();
  }
}

}  // namespace torvane
