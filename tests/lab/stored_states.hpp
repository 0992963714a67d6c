// The account states an agent of a lab stored, read as the agent reads them.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.hpp"
#include "internal/base/testing.hpp"
#include "internal/state/crypto.hpp"
#include "internal/state/state.hpp"

namespace torvane::lab {

// Every stored account state under programData, opened with the machine's key; one that
// does not open or parse is an error that names its folder. A state file that cannot be read
// (not written yet) is left out.
inline std::vector<Result<state::AgentState>> storedAccountStates(const std::string& programData) {
  ::torvane::testing::ScopedEnv env("PROGRAMDATA", programData);
  const std::string stateDir = programData + "/Torvane/state";
  std::vector<Result<state::AgentState>> out;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(stateDir + "/accounts", ec)) {
    auto raw = files::readFile((dir.path() / "state.json").string());
    if (!raw) continue;
    std::string plain = *raw;
    if (state::isStateEnvelope(*raw)) {
      auto opened = state::DecryptState(*raw, stateDir);
      if (!opened) {
        out.push_back(failf("{}: {}", dir.path().string(), opened.error().message()));
        continue;
      }
      plain = *opened;
    }
    auto s = state::parseAgentState(plain);
    if (s) {
      out.push_back(std::move(*s));
    } else {
      out.push_back(failf("{}: {}", dir.path().string(), s.error().message()));
    }
  }
  return out;
}

}  // namespace torvane::lab
