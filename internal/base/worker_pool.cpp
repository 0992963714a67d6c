#include "internal/base/worker_pool.hpp"

namespace torvane {

bool WorkerPool::push(Job j) {
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    // A thread more only when the queued jobs, this one among them, outnumber the threads
    // waiting for one. It starts before the job is queued, so a start that fails (throwing
    // std::system_error) leaves nothing behind that would run later.
    if (jobs_.size() + 1 > idle_ && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
      jobs_.push_back(std::move(j));
      return true;
    }
    jobs_.push_back(std::move(j));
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
