#include "internal/base/chan.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "internal/base/context.hpp"

// Lock order: the channels an operation involves, by address, then the Parker of a waiting
// thread. A Parker's mutex is a leaf: nothing is locked while holding it.

namespace torvane::detail {

// Where a blocked thread sleeps until one of its operations is completed for it. Shared
// with the threads that complete it, which wake it only after releasing every lock it takes
// on waking: woken under one of them, the thread (often run at once on the waker's core)
// would only block on that lock and be woken a second time.
struct Parker {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> fired;  // the operation completed for this thread
  bool closed = false;
};

struct Waiter {
  std::shared_ptr<Parker> parker;
  size_t index;
  void* slot;
};

namespace {

// The threads whose operations this thread completed under the channel locks held while one
// is in scope; declared before those locks, it wakes them once the locks are released.
// Operations are completed only inside one (runOps, ChanCore::close); should a value's move
// ever reach another channel, the inner one serves that channel's operations.
class Wakes {
 public:
  Wakes() : outer_(current()) { current() = this; }
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    current() = outer_;
    for (const auto& p : parkers_) p->cv.notify_one();
  }
  static void add(std::shared_ptr<Parker> p) { current()->parkers_.push_back(std::move(p)); }

 private:
  static Wakes*& current() {
    thread_local Wakes* c = nullptr;
    return c;
  }
  Wakes* outer_;
  std::vector<std::shared_ptr<Parker>> parkers_;
};

// Completes a waiting thread's operation unless another channel already did (a thread
// blocked in a Select waits on several). `move` runs under the Parker's lock, so the thread
// sees the value as soon as it sees `fired`; it is woken by the Wakes in scope.
template <class Move>
bool serve(Waiter* w, bool closed, Move&& move) {
  Parker& p = *w->parker;
  std::lock_guard lock(p.mu);
  if (p.fired) return false;
  move();
  p.fired = w->index;
  p.closed = closed;
  Wakes::add(w->parker);
  return true;
}

Waiter* popFront(std::deque<Waiter*>& q) {
  Waiter* w = q.front();
  q.pop_front();
  return w;
}

std::minstd_rand& rng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}

}  // namespace

void ChanCore::close() {
  Wakes wakes;
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (Waiter* w : recvq_) serve(w, true, [] {});
  for (Waiter* w : sendq_) serve(w, true, [] {});
  recvq_.clear();
  sendq_.clear();
}

bool ChanCore::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t ChanCore::size() const {
  std::lock_guard lock(mu_);
  return bufferedLocked();
}

ChanCore::Outcome ChanCore::sendLocked(void* src) {
  if (closed_) return Outcome::closed;
  while (!recvq_.empty()) {
    Waiter* w = popFront(recvq_);
    if (serve(w, false, [&] { handOff(src, w->slot); })) return Outcome::done;
  }
  if (bufferedLocked() < capacity_) {
    pushLocked(src);
    return Outcome::done;
  }
  return Outcome::blocked;
}

ChanCore::Outcome ChanCore::recvLocked(void* dst) {
  if (bufferedLocked() > 0) {
    popLocked(dst);
    // The room just made goes to the longest-waiting sender, keeping FIFO order.
    while (!sendq_.empty()) {
      Waiter* w = popFront(sendq_);
      if (serve(w, false, [&] { pushLocked(w->slot); })) break;
    }
    return Outcome::done;
  }
  while (!sendq_.empty()) {
    Waiter* w = popFront(sendq_);
    if (serve(w, false, [&] { handOff(w->slot, dst); })) return Outcome::done;
  }
  return closed_ ? Outcome::closed : Outcome::blocked;
}

// Go's select: with every channel involved locked, take the first ready operation in a
// random order; if none is, queue a waiter on each channel and sleep until one is served.
// Only a queued waiter can be served by another thread, and it is served at most once (the
// Parker's `fired`), so at most one operation of a call ever completes.
std::optional<OpResult> runOps(std::span<const ChanOp> ops, bool block) {
  std::vector<ChanCore*> cores;
  cores.reserve(ops.size());
  for (const ChanOp& op : ops) cores.push_back(op.core);
  std::sort(cores.begin(), cores.end(), std::less<>());
  cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
  auto lockAll = [&] {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(cores.size());
    for (ChanCore* c : cores) locks.emplace_back(c->mu_);
    return locks;
  };

  std::vector<size_t> order(ops.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::shuffle(order.begin(), order.end(), rng());

  std::shared_ptr<Parker> parker;
  std::vector<Waiter> waiters;
  {
    Wakes wakes;
    auto locks = lockAll();
    for (size_t i : order) {
      const ChanOp& op = ops[i];
      auto out = op.send ? op.core->sendLocked(op.slot) : op.core->recvLocked(op.slot);
      // Returning releases the locks, then the wakes (declared before them) go out.
      if (out != ChanCore::Outcome::blocked) return OpResult{i, out == ChanCore::Outcome::closed};
    }
    if (!block) return std::nullopt;
    parker = std::make_shared<Parker>();
    waiters.reserve(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      waiters.push_back(Waiter{parker, i, ops[i].slot});
      (ops[i].send ? ops[i].core->sendq_ : ops[i].core->recvq_).push_back(&waiters.back());
    }
  }

  {
    std::unique_lock lock(parker->mu);
    parker->cv.wait(lock, [&] { return parker->fired.has_value(); });
  }

  // Dequeue the waiters nobody served; taking the locks also waits out any thread still
  // inside serve() for this parker.
  auto locks = lockAll();
  for (size_t i = 0; i < ops.size(); ++i) {
    std::erase(ops[i].send ? ops[i].core->sendq_ : ops[i].core->recvq_, &waiters[i]);
  }
  return OpResult{*parker->fired, parker->closed};
}

Result<bool> waitOp(const ChanOp& op, const Context* ctx) {
  if (ctx == nullptr) return runOps({&op, 1}, true)->closed;
  Chan<std::monostate> done = ctx->done();
  std::optional<std::monostate> ignored;
  const ChanOp ops[] = {op, {done.core().get(), false, &ignored}};
  OpResult r = *runOps(ops, true);
  if (r.index == 1) return fail(ctx->err().value_or(ErrCanceled));
  return r.closed;
}

}  // namespace torvane::detail

namespace torvane {

Select::Select() = default;
Select::~Select() = default;

Select& Select::done(const Context& ctx, std::function<void()> handler) {
  return recv<std::monostate>(ctx.done(), [h = std::move(handler)](std::optional<std::monostate>) {
    if (h) h();
  });
}

namespace {

// One round of a Select. A send on a closed channel is an error for wait(); poll() has no
// way to report it, so there the case counts as not ready and the others are tried again.
std::optional<Result<size_t>> runCases(std::vector<std::unique_ptr<Select::Case>>& cases, bool block) {
  if (cases.empty()) {
    if (block) return fail("select with no cases would block forever");
    return std::nullopt;
  }
  std::vector<detail::ChanOp> ops;
  std::vector<size_t> caseOf;
  for (size_t i = 0; i < cases.size(); ++i) {
    ops.push_back({cases[i]->core.get(), cases[i]->send, cases[i]->prepare()});
    caseOf.push_back(i);
  }
  while (!ops.empty()) {
    auto r = detail::runOps(ops, block);
    if (!r) return std::nullopt;
    Select::Case& c = *cases[caseOf[r->index]];
    if (!c.send || !r->closed) {
      c.fire();
      return caseOf[r->index];
    }
    if (block) return fail(ErrChanClosed);
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(r->index));
    caseOf.erase(caseOf.begin() + static_cast<std::ptrdiff_t>(r->index));
  }
  return std::nullopt;
}

}  // namespace

Result<size_t> Select::wait() { return *runCases(cases_, true); }

std::optional<size_t> Select::poll() {
  auto r = runCases(cases_, false);
  if (!r || !*r) return std::nullopt;
  return **r;
}

}  // namespace torvane
