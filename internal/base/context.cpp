#include "internal/base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace torvane {

// A parent holds its live children (so that cancelling it reaches contexts known only
// through their done() channel or a stop callback); a child holds its parent weakly and leaves
// the parent's list when it ends, so neither keeps the other alive past its cancel.
struct Context::State {
  State(std::optional<TimePoint> dl, bool canEnd) : deadline(dl), cancellable(canEnd) {}

  const std::optional<TimePoint> deadline;
  const bool cancellable;  // false only for background()
  const Chan<std::monostate> done;
  std::weak_ptr<State> parent;  // set before the state is shared

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::unordered_map<State*, std::shared_ptr<State>> children;
  std::optional<FuncTimer> timer;  // the deadline's
  // Stop callbacks waiting for the end, by registration; none is added once err is set.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 1;
  // The callback the ending runs at the moment (0: none), and on which thread.
  uint64_t runningCallback = 0;
  std::thread::id callbackRunner;
  std::condition_variable callbackDone;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

// Runs the stop callbacks of an ended context, one at a time, outside the lock.
void runCallbacks(const StatePtr& s) {
  std::unique_lock lock(s->mu);
  while (!s->callbacks.empty()) {
    auto first = s->callbacks.begin();
    std::function<void()> fn = std::move(first->second);
    s->runningCallback = first->first;
    s->callbackRunner = std::this_thread::get_id();
    s->callbacks.erase(first);
    lock.unlock();
    fn();
    lock.lock();
    s->runningCallback = 0;
    s->callbackDone.notify_all();
  }
}

// Ends s and, at once, every context below it. `detach` takes s off its parent's list (not
// needed when the parent is the one cancelling: it has already emptied its list).
void cancel(const StatePtr& s, const Error& err, bool detach) {
  std::unordered_map<Context::State*, StatePtr> children;
  std::optional<FuncTimer> timer;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    children.swap(s->children);
    timer.swap(s->timer);
  }
  s->cv.notify_all();
  s->done.close();
  runCallbacks(s);
  if (timer) timer->stop();
  for (auto& [raw, child] : children) cancel(child, err, false);
  if (detach) {
    if (StatePtr p = s->parent.lock()) {
      std::lock_guard lock(p->mu);
      p->children.erase(s.get());
    }
  }
}

// A child of parent, registered with it; born ended when parent already has.
StatePtr newChild(const Context& parent, std::optional<TimePoint> deadline) {
  const StatePtr& p = parent.state();
  auto s = std::make_shared<Context::State>(deadline, true);
  s->parent = p;
  if (!p->cancellable) return s;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(p->mu);
    if (p->err) {
      parentErr = p->err;
    } else {
      p->children.emplace(s.get(), s);
    }
  }
  if (parentErr) cancel(s, *parentErr, false);
  return s;
}

std::pair<Context, CancelFunc> handles(const StatePtr& s) {
  return {Context(s), [s] { cancel(s, ErrCanceled, true); }};
}

}  // namespace

Context Context::background() {
  static const Context root(std::make_shared<State>(std::nullopt, false));
  return root;
}

Chan<std::monostate> Context::done() const { return s_->done; }

bool Context::isDone() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  if (!s_->cancellable) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Status Context::check() const {
  if (auto e = err()) return fail(*e);
  return ok();
}

std::optional<TimePoint> Context::deadline() const { return s_->deadline; }

bool Context::waitFor(Duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

bool Context::canEnd() const { return s_->cancellable; }

StopCallback::StopCallback(const Context& ctx, std::function<void()> fn) : s_(ctx.state()) {
  if (!s_->cancellable) return;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      id_ = s_->nextCallback++;
      s_->callbacks.emplace(id_, std::move(fn));
      return;
    }
  }
  fn();
}

StopCallback::~StopCallback() {
  if (id_ == 0) return;
  std::unique_lock lock(s_->mu);
  if (s_->callbacks.erase(id_) > 0) return;
  // The callback that drops its own registration cannot wait for itself.
  if (s_->runningCallback == id_ && s_->callbackRunner == std::this_thread::get_id()) return;
  s_->callbackDone.wait(lock, [&] { return s_->runningCallback != id_; });
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  return handles(newChild(parent, parent.deadline()));
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  if (auto pd = parent.deadline(); pd && *pd <= deadline) return withCancel(parent);
  StatePtr s = newChild(parent, deadline);
  Duration left = deadline - clock.now();
  if (left <= Duration::zero()) {
    cancel(s, ErrDeadlineExceeded, true);
    return handles(s);
  }
  FuncTimer timer = clock.afterFunc(left, [w = std::weak_ptr(s)] {
    if (StatePtr live = w.lock()) cancel(live, ErrDeadlineExceeded, true);
  });
  bool kept = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      s->timer.emplace(timer);
      kept = true;
    }
  }
  if (!kept) timer.stop();  // the parent ended it meanwhile
  return handles(s);
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return withDeadline(parent, clock.now() + timeout, clock);
}

}  // namespace torvane
