// Owns one socket of the socket layer and closes it once: the kit's descriptor owner here; on
// Windows a SOCKET, which only closesocket may end (a descriptor's close would leak it).
#pragma once

#include <cstdint>
#include <utility>

#include "internal/base/fd.hpp"

namespace torvane::platform {

#ifdef _WIN32
void closeSocket(std::intptr_t socket);  // cpnet.hpp's, repeated so this header stays small

class SockFd {
 public:
  explicit SockFd(std::intptr_t s = -1) : s_(s) {}
  ~SockFd() { reset(); }
  SockFd(SockFd&& o) noexcept : s_(o.release()) {}
  SockFd& operator=(SockFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  SockFd(const SockFd&) = delete;
  SockFd& operator=(const SockFd&) = delete;

  std::intptr_t get() const { return s_; }
  bool valid() const { return s_ != -1; }
  std::intptr_t release() { return std::exchange(s_, -1); }
  void reset(std::intptr_t s = -1) {
    if (s_ != -1) closeSocket(s_);
    s_ = s;
  }

 private:
  std::intptr_t s_;
};
#else
using SockFd = Fd;
#endif

}  // namespace torvane::platform
