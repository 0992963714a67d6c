// Seams to the platform. A component declares each as an inline std::function initialised to
// the real operation:
//
//   inline std::function<Result<std::string>(const std::string&)> readMachineIdHook = readMachineId;
//
// and tests replace it for one scope:
//
//   ScopedOverride o(readMachineIdHook, [](auto&) { return std::string("fixed"); });
#pragma once

#include <functional>
#include <utility>

namespace torvane {

template <class F>
class ScopedOverride {
 public:
  template <class G>
  ScopedOverride(std::function<F>& hook, G&& replacement) : hook_(hook), saved_(std::move(hook)) {
    hook_ = std::function<F>(std::forward<G>(replacement));
  }
  ~ScopedOverride() { hook_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::function<F>& hook_;
  std::function<F> saved_;
};

template <class F, class G>
ScopedOverride(std::function<F>&, G&&) -> ScopedOverride<F>;

}  // namespace torvane
