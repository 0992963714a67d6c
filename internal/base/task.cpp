#include "internal/base/task.hpp"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "internal/base/context.hpp"

namespace torvane {

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("torvane: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::wait(const Context& ctx) {
  // Set up before taking mu_: the callback runs right here when ctx has already ended.
  StopCallback wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0 || ctx.isDone(); });
  return count_ == 0;
}

struct TaskGroup::Task {
  ~Task() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  bool finished = false;  // guarded by the group's mu_
};

TaskGroup::TaskGroup() = default;
TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::go(std::function<void()> fn) {
  std::vector<std::unique_ptr<Task>> reaped;  // joined once mu_ is released
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) {
    if (t->finished) reaped.push_back(std::move(t));
  }
  std::erase(tasks_, nullptr);

  Task* task = tasks_.emplace_back(std::make_unique<Task>()).get();
  ++running_;
  try {
    task->thread = std::thread([this, task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task captured is released before wait() can return
      std::lock_guard taskLock(mu_);
      task->finished = true;
      if (--running_ == 0) cv_.notify_all();
    });
  } catch (...) {
    // No thread means nothing will ever count this task down: undo it, or wait() would
    // hang, then let the caller see why.
    tasks_.pop_back();
    if (--running_ == 0) cv_.notify_all();
    throw;
  }
}

void TaskGroup::abortIfOwnTaskLocked() const {
  // The wait would never end (the caller counts itself as running) and its join would throw:
  // the owner's lifetime is wrong, which no caller can mend at this point.
  const auto self = std::this_thread::get_id();
  for (const auto& t : tasks_) {
    if (!t->finished && t->thread.get_id() == self) {
      std::fputs("torvane: a TaskGroup waited for from one of its own tasks\n", stderr);
      std::abort();
    }
  }
}

void TaskGroup::wait() {
  std::vector<std::unique_ptr<Task>> all;
  {
    std::unique_lock lock(mu_);
    abortIfOwnTaskLocked();
    cv_.wait(lock, [&] { return running_ == 0; });
    all.swap(tasks_);
  }
  // ~Task joins each thread here, outside the lock.
}

bool TaskGroup::waitFor(Duration limit) {
  std::vector<std::unique_ptr<Task>> all;
  {
    std::unique_lock lock(mu_);
    abortIfOwnTaskLocked();
    if (!cv_.wait_for(lock, limit, [&] { return running_ == 0; })) return false;
    all.swap(tasks_);
  }
  return true;
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

ProcessThread::ProcessThread(std::function<void()> run, std::function<void()> stop)
    : stop_(std::move(stop)), owner_(::getpid()), thread_(std::make_unique<std::thread>(std::move(run))) {}

ProcessThread::~ProcessThread() {
  // A forked child holds copies of locks some other thread may have held at the fork:
  // nothing here is touched.
  if (::getpid() != owner_) {
    (void)thread_.release();  // the handle of a thread this process does not have
    return;
  }
  stop_();
  if (std::this_thread::get_id() == thread_->get_id()) {
    (void)thread_.release();  // it is running the exit: the process ends under it
    return;
  }
  thread_->join();
}

}  // namespace torvane
