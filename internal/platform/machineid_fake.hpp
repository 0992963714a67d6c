// A fixed machine identity for tests; an empty text makes that query fail.
#pragma once

#include <string>

#include "internal/platform/machineid.hpp"

namespace torvane::platform {

class FakeMachineIdentity final : public MachineIdentity {
 public:
  FakeMachineIdentity(std::string guid, std::string user) : guid_(std::move(guid)), user_(std::move(user)) {}
  Result<std::string> machineGUID() override {
    if (guid_.empty()) return fail("machine id unavailable");
    return guid_;
  }
  Result<std::string> processUserID() override {
    if (user_.empty()) return fail("user unavailable");
    return user_;
  }

 private:
  std::string guid_, user_;
};

}  // namespace torvane::platform
