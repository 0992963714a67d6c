// Tracked threads. The agent runs tens of long-lived tasks, each ending when its context
// ends; TaskGroup joins them at shutdown, WaitGroup counts work done elsewhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.hpp"

namespace torvane {

class Context;

class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();
  // Waits until the count is zero or ctx ends; false when ctx ended first.
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Starts threads and joins all of them in wait() or the destructor. Finished threads are
// reaped as new ones start, so a long-lived group does not grow without bound. A thread
// cannot join itself: waiting from one of the group's own tasks aborts the process.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void go(std::function<void()> fn);
  void wait();
  // Waits at most `limit` (real time) for every task to end, then joins them; false, with
  // nothing joined, when some task still runs.
  bool waitFor(Duration limit);
  size_t running() const;

  struct Task;

 private:
  void abortIfOwnTaskLocked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Task>> tasks_;
  size_t running_ = 0;
};

// The thread of a process-wide service (the real clock's timers, the child spawner), owned
// by a static: when the process's statics are destroyed it is asked to stop and joined. A
// child forked from the process has no copy of the thread, and the thread cannot join
// itself (a static destroyed by an exit() it called): in both cases it is let go unjoined.
class ProcessThread {
 public:
  // `stop` must make `run` return.
  ProcessThread(std::function<void()> run, std::function<void()> stop);
  ~ProcessThread();
  ProcessThread(const ProcessThread&) = delete;
  ProcessThread& operator=(const ProcessThread&) = delete;

 private:
  std::function<void()> stop_;
  const long owner_;  // the process that started the thread
  std::unique_ptr<std::thread> thread_;
};

}  // namespace torvane
