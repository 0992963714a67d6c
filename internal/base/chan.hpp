// Channels between threads, Go-style: bounded, closeable, shared by copy (every copy is the
// same channel), with a Select over several of them. Capacity 0 is a synchronous hand-off:
// a send completes only when a receiver takes the value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.hpp"

namespace torvane {

class Context;

// A send on a closed channel fails with this (Go would panic).
inline const Error ErrChanClosed{"send on closed channel"};

namespace detail {
// Type-erased core every Chan<T> builds on; Select waits on several of them at once.
class ChanCore;
}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0);

  // Waits for room (or a receiver, for capacity 0). Fails with ctx's error when ctx ends
  // first, with ErrChanClosed when the channel is or gets closed.
  Status send(const Context& ctx, T value) const;
  // Offers without waiting; false when there is no room or the channel is closed.
  bool trySend(T value) const;
  // Waits for a value. nullopt once the channel is closed and drained; ctx's error when ctx
  // ends first.
  Result<std::optional<T>> recv(const Context& ctx) const;
  // Waits without a context (for tasks that own the channel's lifetime).
  std::optional<T> recv() const;
  // A value if one is ready now; nullopt when none is (see closed() to tell why).
  std::optional<T> tryRecv() const;

  // Wakes every waiting receiver; buffered values can still be received. Idempotent.
  void close() const;
  bool closed() const;
  size_t size() const;
  size_t capacity() const;

  bool operator==(const Chan& other) const { return core_ == other.core_; }
  std::shared_ptr<detail::ChanCore> core() const { return core_; }

 private:
  std::shared_ptr<detail::ChanCore> core_;
};

// Waits for the first ready case of several channels, like Go's select. A ready case is
// picked at random among the ready ones so that no source starves.
//
//   Select sel;
//   sel.recv(ticker.c(), [&](std::optional<TimePoint>) { ... });
//   sel.recv(events, [&](std::optional<Event> ev) { if (!ev) closed...; });
//   sel.done(ctx, [&] { stop = true; });
//   sel.wait();
//
// A Select may be built once and waited on repeatedly.
class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Fires with the value, or nullopt when the channel is closed and drained.
  template <class T>
  Select& recv(const Chan<T>& ch, std::function<void(std::optional<T>)> handler);
  // Fires once `value` was handed over; a closed channel makes the case fail with
  // ErrChanClosed from wait().
  template <class T>
  Select& send(const Chan<T>& ch, T value, std::function<void()> handler);
  // Fires when ctx ends.
  Select& done(const Context& ctx, std::function<void()> handler);

  // Blocks until one case fires and runs its handler (outside any lock); returns its index
  // in the order the cases were added. A Select with no cases fails instead of blocking
  // forever.
  Result<size_t> wait();
  // Runs one ready case if there is one (Go's select with default); nullopt when none is.
  // A send case on a closed channel never counts as ready here.
  std::optional<size_t> poll();

  struct Case;

 private:
  std::vector<std::unique_ptr<Case>> cases_;
};

}  // namespace torvane

#include "internal/base/chan_impl.hpp"
