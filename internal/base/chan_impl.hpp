// Template half of chan.hpp (included at its end). The waiting, waking and matching of
// senders with receivers lives in chan.cpp on the type-erased ChanCore; the typed layer only
// stores values and moves them between a buffer and the waiting threads' slots.
#pragma once

#include <deque>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

namespace torvane {
namespace detail {

// A thread blocked in a channel operation, queued on that channel (defined in chan.cpp).
struct Waiter;

// One channel operation. `slot` points to the value to send (T*) or to the place a received
// value goes (std::optional<T>*), T being the channel's element type; a slot is only moved
// from when its send completes.
struct ChanOp {
  ChanCore* core;
  bool send;
  void* slot;
};

struct OpResult {
  size_t index;  // of the operation that completed
  bool closed;   // it completed because the channel is closed (a recv got nothing, a send failed)
};

// Completes one operation of `ops`, picked at random among the ready ones. When none is
// ready: waits for one if `block`, else returns nullopt. Values are handed over exactly once:
// operations that did not complete have neither taken nor given anything.
std::optional<OpResult> runOps(std::span<const ChanOp> ops, bool block);
// Completes op, waiting as long as it takes or until ctx (when given) ends. The value is
// whether the channel was closed.
Result<bool> waitOp(const ChanOp& op, const Context* ctx);

class ChanCore {
 public:
  explicit ChanCore(size_t capacity) : capacity_(capacity) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  void close();
  bool closed() const;
  size_t size() const;
  size_t capacity() const { return capacity_; }

 protected:
  // Moves of the concrete element type, all called with mu_ held.
  virtual size_t bufferedLocked() const = 0;
  virtual void pushLocked(void* src) = 0;          // buffer <- *src
  virtual void popLocked(void* dst) = 0;           // *dst <- front of buffer
  virtual void handOff(void* src, void* dst) = 0;  // *dst <- *src, bypassing the buffer

 private:
  enum class Outcome { done, closed, blocked };
  Outcome sendLocked(void* src);
  Outcome recvLocked(void* dst);
  friend std::optional<OpResult> runOps(std::span<const ChanOp> ops, bool block);

  mutable std::mutex mu_;
  const size_t capacity_;
  bool closed_ = false;
  // Threads waiting on this channel; a receiver waits only while the buffer is empty, a
  // sender only while it is full.
  std::deque<Waiter*> recvq_;
  std::deque<Waiter*> sendq_;
};

template <class T>
class TypedChanCore final : public ChanCore {
 public:
  using ChanCore::ChanCore;

 protected:
  size_t bufferedLocked() const override { return buf_.size(); }
  void pushLocked(void* src) override { buf_.push_back(std::move(*static_cast<T*>(src))); }
  void popLocked(void* dst) override {
    static_cast<std::optional<T>*>(dst)->emplace(std::move(buf_.front()));
    buf_.pop_front();
  }
  void handOff(void* src, void* dst) override {
    static_cast<std::optional<T>*>(dst)->emplace(std::move(*static_cast<T*>(src)));
  }

 private:
  std::deque<T> buf_;
};

}  // namespace detail

template <class T>
Chan<T>::Chan(size_t capacity) : core_(std::make_shared<detail::TypedChanCore<T>>(capacity)) {}

template <class T>
Status Chan<T>::send(const Context& ctx, T value) const {
  auto closed = detail::waitOp({core_.get(), true, &value}, &ctx);
  if (!closed) return fail(closed.error());
  if (*closed) return fail(ErrChanClosed);
  return ok();
}

template <class T>
bool Chan<T>::trySend(T value) const {
  detail::ChanOp op{core_.get(), true, &value};
  auto r = detail::runOps({&op, 1}, false);
  return r && !r->closed;
}

template <class T>
Result<std::optional<T>> Chan<T>::recv(const Context& ctx) const {
  std::optional<T> out;
  auto r = detail::waitOp({core_.get(), false, &out}, &ctx);
  if (!r) return fail(r.error());
  return out;
}

template <class T>
std::optional<T> Chan<T>::recv() const {
  std::optional<T> out;
  // Waiting without a context cannot be cancelled; a closed channel leaves out empty.
  (void)detail::waitOp({core_.get(), false, &out}, nullptr);
  return out;
}

template <class T>
std::optional<T> Chan<T>::tryRecv() const {
  std::optional<T> out;
  detail::ChanOp op{core_.get(), false, &out};
  // Not waiting: the only outcome is whether out was filled.
  (void)detail::runOps({&op, 1}, false);
  return out;
}

template <class T>
void Chan<T>::close() const {
  core_->close();
}

template <class T>
bool Chan<T>::closed() const {
  return core_->closed();
}

template <class T>
size_t Chan<T>::size() const {
  return core_->size();
}

template <class T>
size_t Chan<T>::capacity() const {
  return core_->capacity();
}

struct Select::Case {
  Case(std::shared_ptr<detail::ChanCore> c, bool s) : core(std::move(c)), send(s) {}
  virtual ~Case() = default;
  // Readies the case for one wait and returns its slot (see detail::ChanOp).
  virtual void* prepare() = 0;
  // Runs the handler after the case won.
  virtual void fire() = 0;

  const std::shared_ptr<detail::ChanCore> core;
  const bool send;
};

namespace detail {

template <class T>
struct RecvCase final : Select::Case {
  RecvCase(const Chan<T>& ch, std::function<void(std::optional<T>)> h)
      : Case(ch.core(), false), handler(std::move(h)) {}
  void* prepare() override {
    slot.reset();
    return &slot;
  }
  void fire() override {
    std::optional<T> v = std::exchange(slot, std::nullopt);
    if (handler) handler(std::move(v));
  }

  std::function<void(std::optional<T>)> handler;
  std::optional<T> slot;
};

template <class T>
struct SendCase final : Select::Case {
  SendCase(const Chan<T>& ch, T v, std::function<void()> h)
      : Case(ch.core(), true), value(std::move(v)), handler(std::move(h)) {}
  // Each wait sends a fresh copy, so a reused Select sends the same value every time; a
  // move-only value can be sent once.
  void* prepare() override {
    if constexpr (std::is_copy_constructible_v<T>) {
      work.emplace(value);
      return &*work;
    } else {
      return &value;
    }
  }
  void fire() override {
    if (handler) handler();
  }

  T value;
  std::optional<T> work;
  std::function<void()> handler;
};

}  // namespace detail

template <class T>
Select& Select::recv(const Chan<T>& ch, std::function<void(std::optional<T>)> handler) {
  cases_.push_back(std::make_unique<detail::RecvCase<T>>(ch, std::move(handler)));
  return *this;
}

template <class T>
Select& Select::send(const Chan<T>& ch, T value, std::function<void()> handler) {
  cases_.push_back(std::make_unique<detail::SendCase<T>>(ch, std::move(value), std::move(handler)));
  return *this;
}

}  // namespace torvane
