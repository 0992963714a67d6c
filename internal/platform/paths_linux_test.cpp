#include "internal/platform/paths.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "internal/base/testing.hpp"

namespace torvane::platform {
namespace {

TEST(AgentDataPath, EntriesBelowTheProgramDataRoot) {
  struct Case {
    std::optional<std::string> programData;
    std::string root;
  };
  const Case cases[] = {
      {"/pd", "/pd/Torvane"},
      {"/pd/", "/pd/Torvane"},
      {std::nullopt, "/var/lib/Torvane"},
      {"", "/var/lib/Torvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programData.value_or("(unset)"));
    torvane::testing::ScopedEnv env("PROGRAMDATA", c.programData);
    EXPECT_EQ(agentDataPath(), c.root);
    EXPECT_EQ(agentDataPath(kStateFolder), c.root + "/state");
    EXPECT_EQ(agentDataPath(kConfigFileName), c.root + "/agent.yaml");
    EXPECT_EQ(agentLogPath("agent.log"), c.root + "/logs/agent.log");
  }
}

}  // namespace
}  // namespace torvane::platform
