// A GoogleTest environment that enters the lab's private machine (private_machine.hpp) once,
// before the first test, while the process has no other thread. A test skips with
// skipReason() when the machine cannot have the private desktop user, and fails with
// failure() when entering it failed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/lab/private_machine.hpp"
#include "tests/netns/netns.hpp"

namespace torvane::lab {

class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (netns::unavailableReason()) return;  // each test skips with the reason
    if (auto why = unavailableReason()) {
      skip_ = *why;
      return;
    }
    if (auto why = PrivateMachine::desktopUnavailableReason()) {
      skip_ = *why;
      return;
    }
    if (failure_ = beforeEntering(); !failure_.empty()) return;
    auto entered = PrivateMachine::enter();
    if (!entered) {
      failure_ = entered.error().message();
      return;
    }
    machine_ = std::move(*entered);
  }
  void TearDown() override { machine_.reset(); }

  // The private machine; null when the tests skip or it could not be entered.
  PrivateMachine* machine() const { return machine_.get(); }
  const std::string& skipReason() const { return skip_; }
  const std::string& failure() const { return failure_; }

 protected:
  // What else the tests need of this machine: why they cannot run here, nullopt when they can.
  virtual std::optional<std::string> unavailableReason() { return std::nullopt; }
  // Done on the machine's own mounts just before entering: a failure's message, or "".
  virtual std::string beforeEntering() { return ""; }

 private:
  std::unique_ptr<PrivateMachine> machine_;
  std::string skip_, failure_;
};

}  // namespace torvane::lab
