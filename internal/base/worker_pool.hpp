// A bounded set of threads that run queued jobs in order of arrival. Threads start as work
// comes, when a job finds every thread busy, up to the limit, and then stay until stop():
// a pool sized for a burst costs no stacks while no burst has come.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "internal/base/mutex.hpp"

namespace torvane {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit WorkerPool(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues j; false once the pool stops (j is dropped). Throws std::system_error, with j
  // not queued, when a thread it needed could not start.
  bool push(Job j);
  // Runs the queued jobs to the end and ends the threads. Callers make sure running jobs
  // end (they cancel what the jobs wait for) before calling this.
  void stop();

  size_t threads() const;

 private:
  void work();

  const size_t limit_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a job
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace torvane
