// A state folder in a scratch directory with the real machine data protection (its key in the
// same scratch directory), a fixed machine identity and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/files.hpp"
#include "internal/base/hooks.hpp"
#include "internal/base/text.hpp"
#include "internal/log/log.hpp"
#include "internal/platform/dataprotect.hpp"
#include "internal/platform/machineid_fake.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/statefile.hpp"

namespace torvane::state::testing {

inline constexpr std::string_view kTestMachineGUID = "3d1219c7c4c5404aaa1f6d2a48adfda4";

inline TimePoint at(std::string_view rfc3339) { return *text::parseRFC3339(rfc3339); }

class StateFixture : public ::testing::Test {
 protected:
  files::TempDir tmp{"torvane-state"};
  std::string stateDir = tmp.file("state");
  std::string keyDir = tmp.file("keys");
  TimePoint now = at("2026-10-12T22:01:39Z");
  std::shared_ptr<log::MemoryWriter> logLines = std::make_shared<log::MemoryWriter>();

  ScopedOverride<TimePoint()> nowOverride{nowHook, [this] { return now; }};
  ScopedOverride<std::shared_ptr<platform::DataProtector>()> protectorOverride{
      dataProtectorHook, [this] { return platform::newMachineDataProtector(keyDir); }};
  ScopedOverride<std::shared_ptr<platform::MachineIdentity>()> identityOverride{
      machineIdentityHook,
      [] { return std::make_shared<platform::FakeMachineIdentity>(std::string(kTestMachineGUID), "0"); }};

  void SetUp() override { SetLogger(std::make_shared<log::Logger>(log::kDebug, logLines)); }
  void TearDown() override { SetLogger(nullptr); }

  std::string read(const std::string& path) {
    auto data = files::readFile(path);
    return data ? *data : std::string("<missing>");
  }
};

}  // namespace torvane::state::testing
