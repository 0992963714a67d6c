// A system object the platform layer lends out for waiting on or handing back to it: a
// descriptor here, a HANDLE or SOCKET on Windows. Callers store, compare and pass it on;
// only the layer's own implementation looks inside, so no caller depends on what a
// descriptor is.
#pragma once

#include <cstdint>

namespace torvane::platform {

class SysHandle {
 public:
  constexpr SysHandle() = default;
  // Adopts nothing: the caller keeps owning the object.
  static constexpr SysHandle fromNative(std::intptr_t v) {
    SysHandle h;
    h.v_ = v;
    return h;
  }
  constexpr std::intptr_t native() const { return v_; }
  // Both systems use -1 for "none" (INVALID_HANDLE_VALUE, INVALID_SOCKET as a signed value).
  constexpr bool valid() const { return v_ != -1; }
  friend constexpr bool operator==(SysHandle, SysHandle) = default;

 private:
  std::intptr_t v_ = -1;
};

}  // namespace torvane::platform
